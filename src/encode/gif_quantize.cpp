#include "encode/gif_quantize.h"

#include <algorithm>
#include <climits>

namespace {

// Regions narrower than this in the sampled range analysis count as flat.
constexpr int k_flat_range = 8;
// The range analysis reads every fourth column of every fourth row.
constexpr int k_sample_step = 4;

int64_t region_area(const gif_region& r)
{
    return static_cast<int64_t>(r.x1 - r.x0) * (r.y1 - r.y0);
}

// The channel (0 R, 1 G, 2 B) with the largest sampled range, the earlier
// channel on ties, and that range.
void region_widest_channel(const imgbuf* img, const gif_region& r, int* channel, int* range)
{
    const int bpp = imgbuf_channels(img);
    const size_t row = static_cast<size_t>(img->width) * bpp;
    int lo[3] = {255, 255, 255};
    int hi[3] = {0, 0, 0};
    for (int32_t y = r.y0; y < r.y1; y += k_sample_step) {
        const unsigned char* p = img->pixels + static_cast<size_t>(y) * row;
        for (int32_t x = r.x0; x < r.x1; x += k_sample_step) {
            const unsigned char* px = p + static_cast<size_t>(x) * bpp;
            for (int c = 0; c < 3; ++c) {
                lo[c] = std::min<int>(lo[c], px[c]);
                hi[c] = std::max<int>(hi[c], px[c]);
            }
        }
    }
    *channel = 0;
    *range = hi[0] - lo[0];
    for (int c = 1; c < 3; ++c)
        if (hi[c] - lo[c] > *range) {
            *channel = c;
            *range = hi[c] - lo[c];
        }
}

// A distinct palette colour with the lowest index that holds it.
struct gif_candidate {
    int r;
    int g;
    int b;
    int index;
};

}  // namespace

int gif_subdivide(const imgbuf* img, gif_region regions[k_gif_max_regions])
{
    int count = 1;
    regions[0] = {0, img->width, 0, img->height};
    int cur = 0;
    for (;;) {
        gif_region& r = regions[cur];
        if (r.x1 - r.x0 <= 1 && r.y1 - r.y0 <= 1) break;
        int channel = 0;
        int range = 0;
        region_widest_channel(img, r, &channel, &range);
        if (range < k_flat_range) break;
        if (channel == 0) {
            const int32_t mid = r.x0 + (r.x1 - r.x0) / 2;
            if (!(r.x0 < mid && mid < r.x1)) break;
            regions[count++] = {mid, r.x1, r.y0, r.y1};
            r.x1 = mid;
        } else {
            const int32_t mid = r.y0 + (r.y1 - r.y0) / 2;
            if (!(r.y0 < mid && mid < r.y1)) break;
            regions[count++] = {r.x0, r.x1, mid, r.y1};
            r.y1 = mid;
        }
        if (count == k_gif_max_regions) break;
        cur = 0;
        int64_t best = region_area(regions[0]);
        for (int i = 1; i < count; ++i)
            if (region_area(regions[i]) > best) {
                best = region_area(regions[i]);
                cur = i;
            }
    }
    return count;
}

void gif_palette(const imgbuf* img, const gif_region* regions, int count, uint32_t palette[256])
{
    const int bpp = imgbuf_channels(img);
    const size_t row = static_cast<size_t>(img->width) * bpp;
    for (int i = 0; i < count; ++i) {
        const gif_region& r = regions[i];
        uint64_t sum[3] = {0, 0, 0};
        for (int32_t y = r.y0; y < r.y1; ++y) {
            const unsigned char* p = img->pixels + static_cast<size_t>(y) * row + static_cast<size_t>(r.x0) * bpp;
            for (int32_t x = r.x0; x < r.x1; ++x, p += bpp) {
                sum[0] += p[0];
                sum[1] += p[1];
                sum[2] += p[2];
            }
        }
        const uint64_t n = static_cast<uint64_t>(region_area(r));
        palette[i] = gif_pal8_entry(static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n),
                                    static_cast<int>(sum[2] / n));
    }
    for (int i = count; i < 256; ++i) palette[i] = palette[0];
}

// The nearest entry is searched among the distinct palette colours sorted by
// green, walking outwards from the pixel's green: once 6dG^2 alone exceeds
// the best distance, no entry further out can reach or tie it. A repeated
// colour can never beat its lowest index on a tie, so dropping repeats and
// breaking ties by index gives exactly the entry of a scan of all 256.
void gif_map(const imgbuf* img, const uint32_t palette[256], uint8_t* indices, ptrdiff_t index_stride)
{
    gif_candidate cand[256];
    int n = 0;
    for (int i = 0; i < 256; ++i) {
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j) seen = palette[j] == palette[i];
        if (seen) continue;
        cand[n++] = {static_cast<int>((palette[i] >> 16) & 0xFF), static_cast<int>((palette[i] >> 8) & 0xFF),
                     static_cast<int>(palette[i] & 0xFF), i};
    }
    std::sort(cand, cand + n, [](const gif_candidate& a, const gif_candidate& b) {
        return a.g != b.g ? a.g < b.g : a.index < b.index;
    });
    // first[g]: the first candidate whose green is at least g.
    int first[257];
    for (int g = 0, k = 0; g <= 256; ++g) {
        while (k < n && cand[k].g < g) ++k;
        first[g] = k;
    }

    const int bpp = imgbuf_channels(img);
    const unsigned char* p = img->pixels;
    int last_rgb = -1;
    int last_index = 0;
    for (int32_t y = 0; y < img->height; ++y) {
        uint8_t* out = indices + y * index_stride;
        for (int32_t x = 0; x < img->width; ++x, p += bpp) {
            const int r = p[0];
            const int g = p[1];
            const int b = p[2];
            const int rgb = (r << 16) | (g << 8) | b;
            if (rgb != last_rgb) {
                int best = INT_MAX;
                int best_index = 256;
                auto consider = [&](const gif_candidate& c) {
                    const int dr = r - c.r;
                    const int dg = g - c.g;
                    const int db = b - c.b;
                    const int d = 3 * dr * dr + 6 * dg * dg + db * db;
                    if (d < best || (d == best && c.index < best_index)) {
                        best = d;
                        best_index = c.index;
                    }
                };
                int hi = first[g];
                int lo = hi - 1;
                while (hi < n || lo >= 0) {
                    if (hi < n) {
                        const int dg = cand[hi].g - g;
                        if (6 * dg * dg > best) hi = n;
                        else consider(cand[hi++]);
                    }
                    if (lo >= 0) {
                        const int dg = g - cand[lo].g;
                        if (6 * dg * dg > best) lo = -1;
                        else consider(cand[lo--]);
                    }
                }
                last_rgb = rgb;
                last_index = best_index;
            }
            out[x] = static_cast<uint8_t>(last_index);
        }
    }
}

void gif_quantize(const imgbuf* img, uint8_t* indices, ptrdiff_t index_stride, uint32_t palette[256],
                  int* region_count)
{
    gif_region regions[k_gif_max_regions];
    const int count = gif_subdivide(img, regions);
    gif_palette(img, regions, count, palette);
    gif_map(img, palette, indices, index_stride);
    if (region_count) *region_count = count;
}
