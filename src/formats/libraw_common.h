// Owning holders for LibRaw's objects, shared by the LibRaw engine and the
// tests that compare against LibRaw's own output.
#pragma once

#include <libraw/libraw.h>

#include <memory>

struct libraw_deleter {
    void operator()(libraw_data_t* p) const { libraw_close(p); }
};
struct libraw_image_deleter {
    void operator()(libraw_processed_image_t* p) const { libraw_dcraw_clear_mem(p); }
};
using libraw_ptr = std::unique_ptr<libraw_data_t, libraw_deleter>;
using libraw_image_ptr = std::unique_ptr<libraw_processed_image_t, libraw_image_deleter>;
