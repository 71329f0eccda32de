// HEIC, HEIF and AVIF files: libheif decodes the primary image straight to
// 8-bit interleaved RGBA; this route drops the alpha byte when every pixel is
// opaque and packs the rows.
#include <cstring>

#include "core/error.h"
#include "core/handles.h"
#include "core/heif_util.h"
#include "decode/engines.h"

namespace {

// True when some pixel's fourth byte is not 255; stops at the first one.
bool heif_plane_has_alpha(const uint8_t* plane, int stride, int width, int height)
{
    for (int r = 0; r < height; ++r) {
        const uint8_t* a = plane + static_cast<ptrdiff_t>(r) * stride + 3;
        for (int c = 0; c < width; ++c, a += 4)
            if (*a != 255) return true;
    }
    return false;
}

}  // namespace

int heif_decode(const char* path, imgbuf* img)
{
    heif_init_once();

    // Declared in acquisition order, so released image, handle, context.
    heif_ctx_ptr ctx(heif_context_alloc());
    if (!ctx) {
        set_error("heif_context_alloc failed");
        return 0;
    }
    heif_error err = heif_context_read_from_file(ctx.get(), path, nullptr);
    if (err.code != heif_error_Ok) {
        set_error("heif read failed for '%s': %s", path, heif_message(err.message));
        return 0;
    }
    heif_image_handle* raw_handle = nullptr;
    err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
    heif_handle_ptr handle(raw_handle);
    if (err.code != heif_error_Ok || !handle) {
        set_error("heif: no primary image in '%s'", path);
        return 0;
    }
    const int handle_w = heif_image_handle_get_width(handle.get());
    const int handle_h = heif_image_handle_get_height(handle.get());
    if (handle_w < 1 || handle_h < 1) {
        set_error("heif: bad dimensions %dx%d", handle_w, handle_h);
        return 0;
    }
    heif_image* raw_image = nullptr;
    err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                            heif_chroma_interleaved_RGBA, nullptr);
    heif_image_ptr image(raw_image);
    if (err.code != heif_error_Ok || !image) {
        set_error("heif decode failed for '%s': %s", path, heif_message(err.message));
        return 0;
    }
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane) {
        set_error("heif: no interleaved plane");
        return 0;
    }
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    // The plane's own sizes replace the handle's from here on, and nothing
    // above guarantees them: sides below 1 are refused. The plane holds
    // 4-byte RGBA pixels, so a stride below 4 x W (stride / W of 3 or less)
    // cannot hold a row and would be read past its end; it is refused rather
    // than copied.
    if (w < 1 || h < 1 || static_cast<int64_t>(stride) < int64_t{4} * w) {
        set_error("heif: bad plane size %dx%d (stride %d)", w, h, stride);
        return 0;
    }
    // stride / W > 3 holds here, so the alpha bytes are always examined.
    const bool alpha = heif_plane_has_alpha(plane, stride, w, h);
    const int bpp = alpha ? 4 : 3;

    unsigned char* pixels = pixel_block_alloc(w, h, bpp);
    if (!pixels) {
        set_error("out of memory");
        return 0;
    }
    img->pixels = pixels;
    img->width = w;
    img->height = h;
    img->has_alpha = alpha ? 1 : 0;

    const size_t row_bytes = static_cast<size_t>(w) * static_cast<size_t>(bpp);
    for (int r = 0; r < h; ++r) {
        const uint8_t* src = plane + static_cast<ptrdiff_t>(r) * stride;
        unsigned char* dst = pixels + static_cast<size_t>(r) * row_bytes;
        if (alpha) {
            memcpy(dst, src, row_bytes);
        } else {
            for (int c = 0; c < w; ++c, src += 4, dst += 3) {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            }
        }
    }

    image.reset();
    handle.reset();
    ctx.reset();
    memcpy(img->engine, "libheif", sizeof "libheif");
    return 1;
}
