// Owning holders for libheif's objects and its once-per-process set-up,
// shared by the libheif engine and the tests that make HEIF files.
#pragma once

#include <libheif/heif.h>

#include <memory>

struct heif_ctx_deleter {
    void operator()(heif_context* p) const { heif_context_free(p); }
};
struct heif_handle_deleter {
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
};
struct heif_image_deleter {
    void operator()(heif_image* p) const { heif_image_release(p); }
};
struct heif_encoder_deleter {
    void operator()(heif_encoder* p) const { heif_encoder_release(p); }
};
struct heif_nclx_deleter {
    void operator()(heif_color_profile_nclx* p) const { heif_nclx_color_profile_free(p); }
};
using heif_ctx_ptr = std::unique_ptr<heif_context, heif_ctx_deleter>;
using heif_handle_ptr = std::unique_ptr<heif_image_handle, heif_handle_deleter>;
using heif_image_ptr = std::unique_ptr<heif_image, heif_image_deleter>;
using heif_encoder_ptr = std::unique_ptr<heif_encoder, heif_encoder_deleter>;
using heif_nclx_ptr = std::unique_ptr<heif_color_profile_nclx, heif_nclx_deleter>;

// Initialises libheif once per process (thread-safe). The matching deinit is
// never called, because other threads may still be using libheif.
void heif_setup();
