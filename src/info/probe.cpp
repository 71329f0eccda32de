// pixmill_probe: describes one file. RAW and HEIF files are only identified
// from their metadata; every other file is decoded in full and dropped.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/ffmpeg_util.h"
#include "core/handles.h"
#include "core/heif_util.h"
#include "core/imgbuf.h"
#include "core/json_text.h"
#include "core/routing.h"
#include "decode/decode.h"
#include "decode/raw_guard.h"
#include "pixmill.h"

namespace {

constexpr size_t k_probe_text_size = 4096;

// One buffer per route and thread, so that a host holding a RAW description
// can probe a PNG without losing it. The longest description (every text at
// its bound, fully escaped) stays far below the size, so the cut is only a
// guard. Plain arrays: nothing to do at thread exit.
thread_local char g_probe_full[k_probe_text_size];
thread_local char g_probe_heif[k_probe_text_size];
thread_local char g_probe_raw[k_probe_text_size];

// What one route found; texts point at buffers that outlive the document.
struct probe_fields {
    const char* format;
    int64_t width;
    int64_t height;
    int64_t channels;
    int64_t bit_depth;
    int64_t exif_present;
    const char* color_profile;
    int64_t size_bytes;
    const char* engine;
    const char* make;
    const char* model;
};

// The whole 64-bit size: a file of 2 GiB or more is reported as it is.
int64_t probe_file_size(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Writes the eleven keys into buf. 0 when the document cannot be made or
// written (memory, a text that is not UTF-8): buf and result_out are then
// untouched, and no message is set.
[[nodiscard]] int probe_store(const probe_fields& f, char* buf, const char** result_out)
{
    json_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return 0;
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* root = yyjson_mut_obj(d);
    if (!root) return 0;
    yyjson_mut_doc_set_root(d, root);
    // A description with a key missing would be a wrong answer, so any
    // failed addition fails the whole probe.
    bool ok = yyjson_mut_obj_add_strcpy(d, root, "format", f.format) &&
              yyjson_mut_obj_add_int(d, root, "width", f.width) &&
              yyjson_mut_obj_add_int(d, root, "height", f.height) &&
              yyjson_mut_obj_add_int(d, root, "channels", f.channels) &&
              yyjson_mut_obj_add_int(d, root, "bit_depth", f.bit_depth) &&
              yyjson_mut_obj_add_int(d, root, "exif_present", f.exif_present) &&
              yyjson_mut_obj_add_strcpy(d, root, "color_profile", f.color_profile) &&
              yyjson_mut_obj_add_int(d, root, "size_bytes", f.size_bytes) &&
              yyjson_mut_obj_add_strcpy(d, root, "engine", f.engine) &&
              yyjson_mut_obj_add_strcpy(d, root, "make", f.make) &&
              yyjson_mut_obj_add_strcpy(d, root, "model", f.model);
    if (!ok) return 0;
    size_t len = 0;
    malloc_ptr<char> text(json_doc_write(d, &len));
    if (!text) return 0;
    if (len > k_probe_text_size - 1) len = k_probe_text_size - 1;
    memcpy(buf, text.get(), len);
    buf[len] = '\0';
    buf[k_probe_text_size - 1] = '\0';
    if (result_out) *result_out = buf;
    return 1;
}

// LibRaw reports corrupt data and failed allocations on stderr unless the
// handle has its own handlers; pixmill prints nothing.
void probe_raw_quiet_data(void*, const char*, const int) {}
void probe_raw_quiet_memory(void*, const char*, const char*) {}

[[nodiscard]] int probe_raw(const char* path, const char* ext, int64_t size,
                            const char** result_out)
{
    // raw_guard: a header LibRaw's identification would loop on never
    // reaches LibRaw.
    if (raw_file_would_hang(path, raw_use::identify)) {
        set_error("libraw: damaged header in '%s'", path);
        return 0;
    }
    libraw_ptr raw(libraw_init(0));
    char make[64] = {};
    char model[64] = {};
    if (!raw) {
        set_error("libraw: cannot identify '%s'", path);
        return 0;
    }
    libraw_set_dataerror_handler(raw.get(), probe_raw_quiet_data, nullptr);
    libraw_set_memerror_handler(raw.get(), probe_raw_quiet_memory, nullptr);
    if (libraw_open_file(raw.get(), path) != LIBRAW_SUCCESS) {
        raw.reset();
        set_error("libraw: cannot identify '%s'", path);
        return 0;
    }
    // Identification only: the sides as LibRaw holds them, orientation not
    // applied, and nothing unpacked.
    const unsigned width = raw->sizes.width;
    const unsigned height = raw->sizes.height;
    snprintf(make, sizeof make, "%s", raw->idata.make);
    snprintf(model, sizeof model, "%s", raw->idata.model);
    raw.reset();
    if (width == 0 || height == 0) {
        set_error("libraw: cannot identify '%s'", path);
        return 0;
    }
    const probe_fields f{ext, width, height, 3, 14, 0, "", size, "libraw", make, model};
    return probe_store(f, g_probe_raw, result_out);
}

[[nodiscard]] int probe_heif(const char* path, const char* ext, int64_t size,
                             const char** result_out)
{
    heif_init_once();
    heif_ctx_ptr ctx(heif_context_alloc());
    if (!ctx) {
        set_error("heif: cannot identify '%s'", path);
        return 0;
    }
    if (heif_context_read_from_file(ctx.get(), path, nullptr).code != heif_error_Ok) {
        set_error("heif: cannot identify '%s'", path);
        return 0;
    }
    heif_image_handle* raw_handle = nullptr;
    heif_error err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
    heif_handle_ptr handle(raw_handle);
    if (err.code != heif_error_Ok || !handle) {
        set_error("heif: cannot identify '%s'", path);
        return 0;
    }
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    handle.reset();
    ctx.reset();
    if (width == 0 || height == 0) {
        set_error("heif: cannot identify '%s'", path);
        return 0;
    }
    const probe_fields f{ext, width, height, 3, 8, 0, "", size, "libheif", "", ""};
    return probe_store(f, g_probe_heif, result_out);
}

[[nodiscard]] int probe_full(const char* path, const char* ext, int64_t size,
                             const char** result_out)
{
    imgbuf img;
    memset(&img, 0, sizeof img);
    if (!decode_any(path, &img)) {
        imgbuf_release(&img);
        if (error_is_empty()) set_error("probe failed");
        return 0;
    }
    const probe_fields f{ext,
                         img.width,
                         img.height,
                         img.has_alpha ? 4 : 3,
                         8,
                         img.has_exif ? 1 : 0,
                         img.color_profile,
                         size,
                         img.engine[0] ? img.engine : "ffmpeg",
                         img.make,
                         img.model};
    const int ok = probe_store(f, g_probe_full, result_out);
    imgbuf_release(&img);
    return ok;
}

}  // namespace

extern "C" int32_t pixmill_probe(const char* in_path, const char** result_out) noexcept
{
    clear_error();
    if (!in_path || !*in_path) {
        set_error("in must be non-empty");
        return 0;
    }
    ffmpeg_quiet_once();
    const int64_t size = probe_file_size(in_path);
    char ext[k_ext_size];
    path_lower_ext(in_path, ext);

    if (strcmp(ext, "heic") == 0 || strcmp(ext, "heif") == 0)
        return probe_heif(in_path, ext, size, result_out);
    const char* engine = decode_engine_for_ext(ext);
    if (strcmp(engine, k_engine_raw) == 0) return probe_raw(in_path, ext, size, result_out);
    if (strcmp(engine, k_engine_heif) == 0) return probe_heif(in_path, ext, size, result_out);
    return probe_full(in_path, ext, size, result_out);
}
