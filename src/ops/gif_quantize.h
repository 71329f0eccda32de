// The 256-colour reduction behind GIF output: the picture plane is cut into
// at most 256 rectangles, each rectangle's mean colour becomes a palette
// entry, and every pixel takes the nearest entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/picture.h"

inline constexpr int k_gif_max_regions = 256;

// Columns x0 <= x < x1, rows y0 <= y < y1.
struct gif_region {
    int32_t x0;
    int32_t x1;
    int32_t y0;
    int32_t y1;
};

// Cuts img (positive sides) into regions; returns their count, 1..256.
int gif_subdivide(const picture* img, gif_region regions[k_gif_max_regions]);

// Entry i is the mean colour of region i (64-bit sums, truncated), entries
// past count repeat region 0; alpha 255. Layout of AV_PIX_FMT_PAL8:
// 0xAARRGGBB as a native 32-bit value.
void gif_palette(const picture* img, const gif_region* regions, int count, uint32_t palette[256]);

// For each pixel the entry that minimises 3dR^2 + 6dG^2 + dB^2 over all 256
// entries, the lowest index on ties. Row r of the indices starts at
// indices + r * index_stride. 0 when memory runs out.
[[nodiscard]] int gif_map(const picture* img, const uint32_t palette[256], uint8_t* indices, ptrdiff_t index_stride);

// gif_subdivide, gif_palette and gif_map in one; region_count may be null.
// 0 when memory runs out.
[[nodiscard]] int gif_quantize(const picture* img, uint8_t* indices, ptrdiff_t index_stride, uint32_t palette[256],
                  int* region_count);

inline uint32_t gif_pal8_entry(int r, int g, int b)
{
    return 0xFF000000u | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
           static_cast<uint32_t>(b);
}
