// WebP inputs: FFmpeg 5.1 decodes still WebP files but no animated one, so
// an animated file's first frame comes from libwebp's own animation
// decoder; everything else goes the FFmpeg way.
#include <webp/decode.h>

#include "core/error.h"
#include "core/file_io.h"
#include "formats/engines.h"
#include "ops/webp_anim.h"

namespace {

// A WebP file larger than this is no still picture pixmill reads whole;
// FFmpeg's route handles it.
constexpr size_t k_webp_read_max = 256u * 1024 * 1024;

}  // namespace

bool webp_load(const char* path, const reader& row, const convopts& opts, picture* pic, metadata* meta)
{
    byte_block file;
    if (!file_read_whole(path, 12, k_webp_read_max, &file) || !webp_is_animated(file.data.get(), file.len))
        return ff_load(path, row, opts, pic, meta);
    int canvas_w = 0;
    int canvas_h = 0;
    if (WebPGetInfo(file.data.get(), file.len, &canvas_w, &canvas_h) && !pixels_allowed(canvas_w, canvas_h, opts))
        return false;
    unsigned char* pixels = nullptr;
    int32_t w = 0;
    int32_t h = 0;
    int channels = 0;
    if (!webp_first_frame(file.data.get(), file.len, pixel_block_alloc, &pixels, &w, &h, &channels)) {
        if (error_is_empty()) set_error("no decodable frame in '%s'", path);
        return false;
    }
    pic->pixels.reset(pixels);
    pic->width = w;
    pic->height = h;
    pic->channels = channels;
    meta->engine = "libwebp";
    if (row.after_load) row.after_load(path, meta);
    return true;
}
