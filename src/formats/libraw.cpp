// Camera RAW files through LibRaw (thread-safe libraw_r): developed with
// LibRaw's default processing into 8-bit RGB, or identified from their
// metadata alone for the probe. LibRaw does all the work; this engine orders
// the calls, checks their results and copies the finished picture once.
#include <cstring>

#include "core/error.h"
#include "formats/engines.h"
#include "formats/libraw_common.h"
#include "formats/raw_guard.h"

namespace {


// A LibRaw handle whose handlers print nothing (LibRaw's own print to
// standard error) and count data errors into guard, which must outlive it.
libraw_ptr raw_open_handle(raw_guard* guard)
{
    libraw_ptr raw(libraw_init(0));
    if (raw) raw_guard_install(raw.get(), guard);
    return raw;
}

// Bounded copy of a LibRaw text field into a 64-byte field. LibRaw's own
// fields are 64 bytes too, but nothing is assumed about their NUL.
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

bool raw_load(const char* path, const reader&, const convopts& opts, picture* pic, metadata* meta)
{
    // A header LibRaw's identification would loop on never reaches LibRaw.
    if (raw_file_would_hang(path, raw_use::identify)) {
        set_error("libraw: damaged header in '%s'", path);
        return false;
    }
    raw_guard guard;
    libraw_ptr raw = raw_open_handle(&guard);
    if (!raw) {
        set_error("libraw_init failed");
        return false;
    }
    if (libraw_open_file(raw.get(), path) != LIBRAW_SUCCESS) {
        set_error("libraw: cannot open '%s' (not a supported RAW?)", path);
        return false;
    }
    // Make and model are kept even when a later step fails.
    raw_copy_text(meta->make, raw->idata.make);
    raw_copy_text(meta->model, raw->idata.model);
    // Unpacking allocates the sensor's whole raster and processing the
    // developed picture, so both are held to the ceiling first.
    if (!pixels_allowed(raw->sizes.raw_width, raw->sizes.raw_height, opts) ||
        !pixels_allowed(raw->sizes.width, raw->sizes.height, opts))
        return false;

    // A raster that is not in the file is refused before LibRaw decodes heap
    // bytes into it; data errors are judged after unpacking, so that a file
    // LibRaw cannot unpack keeps its own message.
    guard.raster_missing = raw_raster_missing(raw.get(), path);
    if (guard.raster_missing) {
        set_error("libraw: data error in '%s'", path);
        return false;
    }
    if (libraw_unpack(raw.get()) != LIBRAW_SUCCESS) {
        set_error("libraw: unpack failed for '%s'", path);
        return false;
    }
    if (raw_guard_failed(guard)) {
        set_error("libraw: data error in '%s'", path);
        return false;
    }
    // Processing walks a directory that identification may have skipped.
    if (raw_file_would_hang(path, raw_use::develop)) {
        set_error("libraw: damaged header in '%s'", path);
        return false;
    }
    // No parameter is changed: the copy below relies on LibRaw's default
    // output of 8 bits per sample.
    if (libraw_dcraw_process(raw.get()) != LIBRAW_SUCCESS) {
        set_error("libraw: process failed for '%s'", path);
        return false;
    }
    if (raw_guard_failed(guard)) {
        set_error("libraw: data error in '%s'", path);
        return false;
    }
    int err = 0;
    // Declared after the handle so that it is released first.
    libraw_image_ptr image(libraw_dcraw_make_mem_image(raw.get(), &err));
    if (err != 0 || !image) {
        set_error("libraw: make_mem_image failed for '%s' (%d)", path, err);
        return false;
    }
    if (image->colors != 3) {
        set_error("libraw: unexpected color count %d", static_cast<int>(image->colors));
        return false;
    }
    if (!picture_alloc(pic, image->width, image->height, 3)) {
        set_error("out of memory");
        return false;
    }
    memcpy(pic->pixels.get(), image->data, pic->row_bytes() * static_cast<size_t>(pic->height));
    return true;
}

bool raw_identify(const char* path, const reader&, image_facts* facts)
{
    if (raw_file_would_hang(path, raw_use::identify)) {
        set_error("libraw: damaged header in '%s'", path);
        return false;
    }
    raw_guard guard;
    libraw_ptr raw = raw_open_handle(&guard);
    if (!raw || libraw_open_file(raw.get(), path) != LIBRAW_SUCCESS || raw->sizes.width == 0 ||
        raw->sizes.height == 0) {
        set_error("libraw: cannot identify '%s'", path);
        return false;
    }
    // Identification only: the sides as LibRaw holds them, orientation not
    // applied, and nothing unpacked.
    facts->width = raw->sizes.width;
    facts->height = raw->sizes.height;
    facts->channels = 3;
    facts->bit_depth = 14;
    facts->engine = "libraw";
    raw_copy_text(facts->make, raw->idata.make);
    raw_copy_text(facts->model, raw->idata.model);
    return true;
}

const char* raw_version() { return libraw_version(); }
