#include "ops/gif_quantize.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/holders.h"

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
void region_widest_channel(const picture* img, const gif_region& r, int* channel, int* range)
{
    const int bpp = img->channels;
    const size_t row = static_cast<size_t>(img->width) * bpp;
    int lo[3] = {255, 255, 255};
    int hi[3] = {0, 0, 0};
    for (int32_t y = r.y0; y < r.y1; y += k_sample_step) {
        const unsigned char* p = img->pixels.get() + static_cast<size_t>(y) * row;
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

// A distinct palette colour with the lowest index that holds it, in
// palette order.
struct gif_candidate {
    int r;
    int g;
    int b;
    int index;
};

}  // namespace

int gif_subdivide(const picture* img, gif_region regions[k_gif_max_regions])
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

void gif_palette(const picture* img, const gif_region* regions, int count, uint32_t palette[256])
{
    const int bpp = img->channels;
    const size_t row = static_cast<size_t>(img->width) * bpp;
    for (int i = 0; i < count; ++i) {
        const gif_region& r = regions[i];
        uint64_t sum[3] = {0, 0, 0};
        for (int32_t y = r.y0; y < r.y1; ++y) {
            const unsigned char* p = img->pixels.get() + static_cast<size_t>(y) * row + static_cast<size_t>(r.x0) * bpp;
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

namespace {

// The colour cube is cut into 32 x 32 x 32 cells of 8 x 8 x 8 values. For
// each cell in use, the distinct palette colours that can be nearest to some
// colour of the cell are listed once: the nearest entry of any colour lies
// within the smallest "farthest distance" over all entries, so an entry
// whose nearest point of the cell is farther than that can never win or
// tie. Lists keep palette order and repeats of a colour are dropped (a
// repeat never beats its lowest index on a tie), so a strict comparison
// along the list yields exactly the entry of a scan of all 256.
constexpr int k_cell_bits = 3;
constexpr int k_side_bits = 8 - k_cell_bits;
constexpr int k_cells_per_side = 1 << k_side_bits;
constexpr int k_side_mask = k_cells_per_side - 1;
constexpr int k_cells = k_cells_per_side * k_cells_per_side * k_cells_per_side;
constexpr int k_weight[3] = {3, 6, 1};

struct gif_cells {
    int32_t offset[k_cells];  // into pool, -1 until the cell is first used
    uint16_t count[k_cells];
    uint8_t pool[];           // k_cells * 256 at most; pages touched as used
};

int axis_gap(int v, int lo, int hi) { return v < lo ? lo - v : v > hi ? v - hi : 0; }

int axis_far(int v, int lo, int hi) { return std::max(v - lo, hi - v); }

void cell_build(gif_cells* cells, int32_t* used, int cell, const gif_candidate* cand, int n)
{
    const int lo[3] = {((cell >> (2 * k_side_bits)) & k_side_mask) << k_cell_bits,
                       ((cell >> k_side_bits) & k_side_mask) << k_cell_bits, (cell & k_side_mask) << k_cell_bits};
    int bound = INT_MAX;
    for (int k = 0; k < n; ++k) {
        const int v[3] = {cand[k].r, cand[k].g, cand[k].b};
        int far = 0;
        for (int c = 0; c < 3; ++c) {
            const int f = axis_far(v[c], lo[c], lo[c] + (1 << k_cell_bits) - 1);
            far += k_weight[c] * f * f;
        }
        bound = std::min(bound, far);
    }
    uint8_t* list = cells->pool + *used;
    int m = 0;
    for (int k = 0; k < n; ++k) {
        const int v[3] = {cand[k].r, cand[k].g, cand[k].b};
        int near = 0;
        for (int c = 0; c < 3; ++c) {
            const int g = axis_gap(v[c], lo[c], lo[c] + (1 << k_cell_bits) - 1);
            near += k_weight[c] * g * g;
        }
        if (near <= bound) list[m++] = static_cast<uint8_t>(k);
    }
    cells->offset[cell] = *used;
    cells->count[cell] = static_cast<uint16_t>(m);
    *used += m;
}

}  // namespace

int gif_map(const picture* img, const uint32_t palette[256], uint8_t* indices, ptrdiff_t index_stride)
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
    malloc_ptr<gif_cells> cells(
        static_cast<gif_cells*>(malloc(sizeof(gif_cells) + static_cast<size_t>(k_cells) * n)));
    if (!cells) return 0;
    memset(cells->offset, 0xFF, sizeof cells->offset);
    int32_t used = 0;

    const int bpp = img->channels;
    const unsigned char* p = img->pixels.get();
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
                const int cell = ((r >> k_cell_bits) << (2 * k_side_bits)) | ((g >> k_cell_bits) << k_side_bits) |
                                 (b >> k_cell_bits);
                if (cells->offset[cell] < 0) cell_build(cells.get(), &used, cell, cand, n);
                const uint8_t* list = cells->pool + cells->offset[cell];
                int best = INT_MAX;
                int best_index = 0;
                for (int k = 0, m = cells->count[cell]; k < m; ++k) {
                    const gif_candidate& c = cand[list[k]];
                    const int dr = r - c.r;
                    const int dg = g - c.g;
                    const int db = b - c.b;
                    const int d = 3 * dr * dr + 6 * dg * dg + db * db;
                    if (d < best) {
                        best = d;
                        best_index = c.index;
                    }
                }
                last_rgb = rgb;
                last_index = best_index;
            }
            out[x] = static_cast<uint8_t>(last_index);
        }
    }
    return 1;
}

int gif_quantize(const picture* img, uint8_t* indices, ptrdiff_t index_stride, uint32_t palette[256],
                 int* region_count)
{
    gif_region regions[k_gif_max_regions];
    const int count = gif_subdivide(img, regions);
    gif_palette(img, regions, count, palette);
    if (!gif_map(img, palette, indices, index_stride)) return 0;
    if (region_count) *region_count = count;
    return 1;
}
