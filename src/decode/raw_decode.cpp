// Camera RAW files, developed by LibRaw with its default processing into
// 8-bit RGB. LibRaw does all the work; this route orders the calls, checks
// their results and copies the finished picture once.
#include <cstring>

#include "core/error.h"
#include "core/handles.h"
#include "decode/engines.h"
#include "decode/raw_guard.h"

namespace {

// Bounded copy of a LibRaw text field into a 64-byte imgbuf field. LibRaw's
// own fields are 64 bytes too, but nothing is assumed about their NUL.
template <size_t N, size_t M>
void raw_copy_text(char (&dst)[N], const char (&src)[M])
{
    static_assert(N > 0);
    const size_t limit = (N - 1 < M) ? N - 1 : M;
    size_t n = 0;
    while (n < limit && src[n]) ++n;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

int raw_decode(const char* path, imgbuf* img)
{
    // raw_guard: a header LibRaw's identification would loop on never
    // reaches LibRaw.
    if (raw_file_would_hang(path, raw_use::identify)) {
        set_error("libraw: damaged header in '%s'", path);
        return 0;
    }
    // raw_guard: LibRaw's handlers print to standard error; these print
    // nothing and count data errors into `guard`, declared before the
    // handle so that it outlives it.
    raw_guard guard;
    libraw_ptr raw(libraw_init(0));
    if (!raw) {
        set_error("libraw_init failed");
        return 0;
    }
    raw_guard_install(raw.get(), &guard);

    if (libraw_open_file(raw.get(), path) != LIBRAW_SUCCESS) {
        set_error("libraw: cannot open '%s' (not a supported RAW?)", path);
        return 0;
    }
    // Make and model are kept even when a later step fails.
    raw_copy_text(img->make, raw->idata.make);
    raw_copy_text(img->model, raw->idata.model);

    // raw_guard: a raster that is not in the file is refused before LibRaw
    // decodes heap bytes into it; data errors are judged after unpacking,
    // so that a file LibRaw cannot unpack keeps its own message.
    guard.raster_missing = raw_raster_missing(raw.get(), path);
    if (guard.raster_missing) {
        set_error("libraw: data error in '%s'", path);
        return 0;
    }
    if (libraw_unpack(raw.get()) != LIBRAW_SUCCESS) {
        set_error("libraw: unpack failed for '%s'", path);
        return 0;
    }
    if (raw_guard_failed(guard)) {
        set_error("libraw: data error in '%s'", path);
        return 0;
    }
    // raw_guard: processing walks a directory identification may have
    // skipped.
    if (raw_file_would_hang(path, raw_use::develop)) {
        set_error("libraw: damaged header in '%s'", path);
        return 0;
    }
    // No parameter is changed: the copy below relies on LibRaw's default
    // output of 8 bits per sample.
    if (libraw_dcraw_process(raw.get()) != LIBRAW_SUCCESS) {
        set_error("libraw: process failed for '%s'", path);
        return 0;
    }
    if (raw_guard_failed(guard)) {  // raw_guard
        set_error("libraw: data error in '%s'", path);
        return 0;
    }
    int err = 0;
    // Declared after the handle so that it is released first.
    libraw_image_ptr image(libraw_dcraw_make_mem_image(raw.get(), &err));
    if (err != 0 || !image) {
        set_error("libraw: make_mem_image failed for '%s' (%d)", path, err);
        return 0;
    }
    if (image->colors != 3) {
        set_error("libraw: unexpected color count %d", static_cast<int>(image->colors));
        return 0;
    }
    const int64_t width = image->width;
    const int64_t height = image->height;
    unsigned char* pixels = pixel_block_alloc(width, height, 3);
    if (!pixels) {
        set_error("out of memory");
        return 0;
    }
    img->pixels = pixels;
    img->width = static_cast<int32_t>(width);
    img->height = static_cast<int32_t>(height);
    img->has_alpha = 0;
    memcpy(pixels, image->data, static_cast<size_t>(width * height * 3));

    image.reset();
    raw.reset();
    memcpy(img->engine, "libraw", sizeof "libraw");
    return 1;
}
