/*
 * Allocates and frees the blocks behind a decoded picture and sets up or clears a conversion's
 * options. Blocks are released with free(), so whatever is stored in these records must come from
 * malloc.
 */
#include "core/imgbuf.h"

#include <cstdlib>
#include <cstring>

void imgbuf_release(imgbuf* img)
{
    free(img->pixels);
    free(img->exif);
    free(img->icc);
    img->pixels = nullptr;
    img->exif = nullptr;
    img->icc = nullptr;
}

unsigned char* pixel_block_alloc(int64_t width, int64_t height, int channels)
{
    if (width <= 0 || height <= 0 || channels <= 0) return nullptr;
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(height);
    const uint64_t c = static_cast<uint64_t>(channels);
    // Dividing keeps the checks themselves from wrapping, and taking the slack off the limit first
    // leaves room for it in the malloc size.
    if (w > SIZE_MAX / h || w * h > (SIZE_MAX - k_pixel_slack) / c) return nullptr;
    const size_t bytes = static_cast<size_t>(w * h * c);
    auto* block = static_cast<unsigned char*>(malloc(bytes + k_pixel_slack));
    if (block) memset(block + bytes, 0, k_pixel_slack);
    return block;
}

int imgbuf_real_alpha(const imgbuf* img)
{
    if (!img->has_alpha || !img->pixels || img->width <= 0 || img->height <= 0) return 0;
    const size_t count = static_cast<size_t>(img->width) * static_cast<size_t>(img->height);
    const unsigned char* a = img->pixels + 3;
    for (size_t i = 0; i < count; ++i, a += 4)
        if (*a != 255) return 1;
    return 0;
}

void convopts_defaults(convopts* opts)
{
    // Overwrites color_profile without freeing it, so options that already own a profile need
    // convopts_release first.
    memset(opts, 0, sizeof *opts);
    opts->quality = 85;
}

void convopts_release(convopts* opts)
{
    free(opts->color_profile);
    opts->color_profile = nullptr;
}
