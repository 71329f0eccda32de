#include "ops/palette.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/error.h"

namespace {

struct free_deleter {
    void operator()(void* p) const { free(p); }
};
template <typename T>
using block_ptr = std::unique_ptr<T, free_deleter>;

// n elements of T from malloc (zeroed with calloc), or null when the size
// overflows or memory runs out.
template <typename T>
T* block_alloc(size_t n, bool zeroed = false)
{
    if (n == 0) n = 1;
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(zeroed ? calloc(n, sizeof(T)) : malloc(n * sizeof(T)));
}

constexpr int k_alpha_cut = 128;
constexpr uint32_t k_opaque = 0xFF000000u;

inline uint32_t pal8_entry(int r, int g, int b)
{
    return k_opaque | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(b);
}

// The picture as the functions below see it.
struct picture {
    const unsigned char* pixels;
    int32_t w;
    int32_t h;
    int channels;
    size_t row_bytes;
    uint8_t* indices;
    ptrdiff_t index_stride;
    int transparent;  // the transparent entry's index, -1 when none
};

inline bool is_clear(const picture& pic, const unsigned char* p)
{
    return pic.channels == 4 && p[3] < k_alpha_cut;
}

bool any_clear(const picture& pic)
{
    if (pic.channels != 4) return false;
    for (int32_t y = 0; y < pic.h; ++y) {
        const unsigned char* p = pic.pixels + static_cast<size_t>(y) * pic.row_bytes;
        for (int32_t x = 0; x < pic.w; ++x, p += 4)
            if (p[3] < k_alpha_cut) return true;
    }
    return false;
}

// ---- Few colours: the palette is the picture's own set ----

// Open addressing over 24-bit colours; a slot holds colour | k_used, so an
// empty slot (0) never equals a key.
constexpr uint32_t k_used = 0x1000000u;
constexpr int k_set_bits = 10;  // 1024 slots for at most 256 keys
constexpr uint32_t k_set_mask = (1u << k_set_bits) - 1;

struct colour_set {
    uint32_t key[1u << k_set_bits];
    uint8_t index[1u << k_set_bits];
};

inline uint32_t colour_slot(uint32_t rgb) { return (rgb * 2654435761u) >> (32 - k_set_bits); }

// Writes every pixel's palette index: transparent pixels take the
// transparent entry, opaque ones lookup(rgb, pixel), asked once per run of
// one colour. False as soon as a lookup returns a negative index.
template <typename Lookup>
[[nodiscard]] bool map_pixels(const picture& pic, Lookup lookup)
{
    uint32_t last_rgb = UINT32_MAX;
    int last_index = 0;
    for (int32_t y = 0; y < pic.h; ++y) {
        const unsigned char* p = pic.pixels + static_cast<size_t>(y) * pic.row_bytes;
        uint8_t* out = pic.indices + y * pic.index_stride;
        for (int32_t x = 0; x < pic.w; ++x, p += pic.channels) {
            if (is_clear(pic, p)) {
                out[x] = static_cast<uint8_t>(pic.transparent);
                continue;
            }
            const uint32_t rgb = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
            if (rgb != last_rgb) {
                last_index = lookup(rgb, p);
                if (last_index < 0) return false;
                last_rgb = rgb;
            }
            out[x] = static_cast<uint8_t>(last_index);
        }
    }
    return true;
}

// Maps every pixel to the index of its colour when the opaque colours fit in
// the entries left beside the transparent one; false as soon as they do not.
bool exact_map(const picture& pic, uint32_t palette[256], int* used)
{
    block_ptr<colour_set> set(block_alloc<colour_set>(1, true));
    if (!set) return false;  // the caller reports memory only after the reduction fails too
    int n = pic.transparent >= 0 ? 1 : 0;
    const bool fits = map_pixels(pic, [&](uint32_t rgb, const unsigned char*) {
        uint32_t s = colour_slot(rgb);
        while (set->key[s] != 0 && set->key[s] != (rgb | k_used)) s = (s + 1) & k_set_mask;
        if (set->key[s] == 0) {
            if (n == 256) return -1;
            set->key[s] = rgb | k_used;
            set->index[s] = static_cast<uint8_t>(n);
            palette[n++] = k_opaque | rgb;
        }
        return static_cast<int>(set->index[s]);
    });
    if (!fits) return false;
    *used = n;
    return true;
}

// ---- Many colours: histogram, cuts, k-means ----

// The histogram keeps 6 bits per channel: 262144 cells, each with its
// pixel count and exact colour sums, so a cell's mean is the true mean of
// its pixels.
constexpr int k_hist_bits = 6;
constexpr int k_hist_shift = 8 - k_hist_bits;
constexpr int k_hist_side = 1 << k_hist_bits;
constexpr size_t k_hist_cells = size_t{1} << (3 * k_hist_bits);
constexpr int k_fine_span = 1 << (3 * k_hist_shift);  // colours in one cell

// With few cells in use the cells would bound the palette (a flat wall may
// fill 150), so then every distinct colour becomes a bin of its own.
constexpr uint32_t k_fine_cells = 4096;

struct hist_cell {
    uint64_t n;
    uint64_t sum[3];
};

// A non-empty cell, or one colour: its mean colour, weight and the low
// corner of its cell in colour values (0..255), along which boxes are cut.
struct colour_bin {
    float mean[3];
    float weight;
    uint8_t coord[3];
};

// A box of bins, bins[begin, end), and its sum of squared errors about its
// mean.
struct colour_box {
    uint32_t begin;
    uint32_t end;
    double sse;
    double mean[3];
};

inline size_t hist_index(const unsigned char* p)
{
    return (static_cast<size_t>(p[0] >> k_hist_shift) << (2 * k_hist_bits)) |
           (static_cast<size_t>(p[1] >> k_hist_shift) << k_hist_bits) | static_cast<size_t>(p[2] >> k_hist_shift);
}

// A colour's place among the k_fine_span colours of its cell.
inline size_t fine_index(const unsigned char* p)
{
    constexpr int low = (1 << k_hist_shift) - 1;
    return (static_cast<size_t>(p[0] & low) << (2 * k_hist_shift)) | (static_cast<size_t>(p[1] & low) << k_hist_shift) |
           static_cast<size_t>(p[2] & low);
}

inline void cell_corner(size_t cell, uint8_t coord[3])
{
    coord[0] = static_cast<uint8_t>((cell >> (2 * k_hist_bits)) << k_hist_shift);
    coord[1] = static_cast<uint8_t>(((cell >> k_hist_bits) & (k_hist_side - 1)) << k_hist_shift);
    coord[2] = static_cast<uint8_t>((cell & (k_hist_side - 1)) << k_hist_shift);
}

// Every distinct opaque colour as a bin, when the picture uses at most
// k_fine_cells cells (cells holds their count). The cells' n fields say
// which are in use; their first sum is overwritten with the cell's place
// among the fine counters.
[[nodiscard]] colour_bin* bins_collect_fine(const picture& pic, hist_cell* hist, uint32_t cells, uint32_t* count)
{
    block_ptr<uint64_t> fine(block_alloc<uint64_t>(static_cast<size_t>(cells) * k_fine_span, true));
    if (!fine) return nullptr;
    uint64_t next = 0;
    for (size_t i = 0; i < k_hist_cells; ++i)
        if (hist[i].n != 0) {
            hist[i].sum[0] = next;
            next += k_fine_span;
        }
    for (int32_t y = 0; y < pic.h; ++y) {
        const unsigned char* p = pic.pixels + static_cast<size_t>(y) * pic.row_bytes;
        for (int32_t x = 0; x < pic.w; ++x, p += pic.channels) {
            if (is_clear(pic, p)) continue;
            ++fine.get()[hist[hist_index(p)].sum[0] + fine_index(p)];
        }
    }
    uint32_t n = 0;
    for (size_t i = 0; i < static_cast<size_t>(cells) * k_fine_span; ++i) n += fine.get()[i] != 0;
    colour_bin* bins = block_alloc<colour_bin>(n);
    if (!bins) return nullptr;
    uint32_t k = 0;
    for (size_t i = 0; i < k_hist_cells; ++i) {
        if (hist[i].n == 0) continue;
        uint8_t corner[3];
        cell_corner(i, corner);
        const uint64_t* counts = fine.get() + hist[i].sum[0];
        for (int j = 0; j < k_fine_span; ++j) {
            if (counts[j] == 0) continue;
            const int low = (1 << k_hist_shift) - 1;
            const int off[3] = {(j >> (2 * k_hist_shift)) & low, (j >> k_hist_shift) & low, j & low};
            colour_bin& b = bins[k++];
            for (int c = 0; c < 3; ++c) {
                b.coord[c] = static_cast<uint8_t>(corner[c] + off[c]);
                b.mean[c] = b.coord[c];
            }
            b.weight = static_cast<float>(counts[j]);
        }
    }
    *count = n;
    return bins;
}

// The non-empty cells of the picture's opaque pixels, or its distinct
// colours when they are few; *count of them.
[[nodiscard]] colour_bin* bins_collect(const picture& pic, uint32_t* count)
{
    block_ptr<hist_cell> hist(block_alloc<hist_cell>(k_hist_cells, true));
    if (!hist) return nullptr;
    for (int32_t y = 0; y < pic.h; ++y) {
        const unsigned char* p = pic.pixels + static_cast<size_t>(y) * pic.row_bytes;
        for (int32_t x = 0; x < pic.w; ++x, p += pic.channels) {
            if (is_clear(pic, p)) continue;
            hist_cell& c = hist.get()[hist_index(p)];
            ++c.n;
            c.sum[0] += p[0];
            c.sum[1] += p[1];
            c.sum[2] += p[2];
        }
    }
    uint32_t n = 0;
    for (size_t i = 0; i < k_hist_cells; ++i) n += hist.get()[i].n != 0;
    if (n <= k_fine_cells) return bins_collect_fine(pic, hist.get(), n, count);
    colour_bin* bins = block_alloc<colour_bin>(n);
    if (!bins) return nullptr;
    uint32_t k = 0;
    for (size_t i = 0; i < k_hist_cells; ++i) {
        const hist_cell& c = hist.get()[i];
        if (c.n == 0) continue;
        const double inv = 1.0 / static_cast<double>(c.n);
        colour_bin& b = bins[k++];
        for (int ch = 0; ch < 3; ++ch) b.mean[ch] = static_cast<float>(static_cast<double>(c.sum[ch]) * inv);
        b.weight = static_cast<float>(c.n);
        cell_corner(i, b.coord);
    }
    *count = n;
    return bins;
}

void box_measure(const colour_bin* bins, colour_box* box)
{
    double w = 0;
    double s[3] = {0, 0, 0};
    double q = 0;
    for (uint32_t i = box->begin; i < box->end; ++i) {
        const colour_bin& b = bins[i];
        w += b.weight;
        for (int c = 0; c < 3; ++c) {
            s[c] += static_cast<double>(b.weight) * b.mean[c];
            q += static_cast<double>(b.weight) * b.mean[c] * b.mean[c];
        }
    }
    for (int c = 0; c < 3; ++c) box->mean[c] = s[c] / w;
    box->sse = q - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) / w;
    if (box->end - box->begin < 2) box->sse = 0;  // cannot be cut further
}

// Cuts the box across its axis of largest variance at the plane that
// minimises the two halves' summed squared error. The bins are ordered
// along that axis by a counting sort on their corner coordinate, and the
// cut falls only between different coordinates, so each half is again a
// box of whole cells. False when the box cannot be cut.
bool box_cut(colour_bin* bins, colour_bin* scratch, colour_box* box, colour_box* second)
{
    const uint32_t begin = box->begin;
    const uint32_t end = box->end;
    // Only an axis along which the bins' coordinates differ can be cut; two
    // distinct bins differ in at least one.
    double var[3] = {0, 0, 0};
    int lo[3] = {256, 256, 256};
    int hi[3] = {-1, -1, -1};
    for (uint32_t i = begin; i < end; ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = bins[i].mean[c] - box->mean[c];
            var[c] += bins[i].weight * d * d;
            lo[c] = std::min<int>(lo[c], bins[i].coord[c]);
            hi[c] = std::max<int>(hi[c], bins[i].coord[c]);
        }
    int axis = -1;
    for (int c = 0; c < 3; ++c)
        if (hi[c] > lo[c] && (axis < 0 || var[c] > var[axis])) axis = c;
    if (axis < 0) {
        box->sse = 0;
        return false;
    }

    uint32_t start[257] = {};
    for (uint32_t i = begin; i < end; ++i) ++start[bins[i].coord[axis] + 1];
    for (int v = 0; v < 256; ++v) start[v + 1] += start[v];
    uint32_t fill[256];
    memcpy(fill, start, sizeof fill);
    for (uint32_t i = begin; i < end; ++i) scratch[fill[bins[i].coord[axis]]++] = bins[i];
    memcpy(bins + begin, scratch, sizeof(colour_bin) * (end - begin));

    double total_w = 0;
    double total_s[3] = {0, 0, 0};
    for (uint32_t i = begin; i < end; ++i) {
        total_w += bins[i].weight;
        for (int c = 0; c < 3; ++c) total_s[c] += static_cast<double>(bins[i].weight) * bins[i].mean[c];
    }
    // Minimising the halves' squared error is maximising
    // |sum_L|^2 / w_L + |sum_R|^2 / w_R.
    double best = -1;
    uint32_t best_at = 0;
    double w = 0;
    double s[3] = {0, 0, 0};
    for (uint32_t i = begin; i + 1 < end; ++i) {
        w += bins[i].weight;
        for (int c = 0; c < 3; ++c) s[c] += static_cast<double>(bins[i].weight) * bins[i].mean[c];
        if (bins[i].coord[axis] == bins[i + 1].coord[axis]) continue;
        const double rw = total_w - w;
        const double r0 = total_s[0] - s[0];
        const double r1 = total_s[1] - s[1];
        const double r2 = total_s[2] - s[2];
        const double score = (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) / w + (r0 * r0 + r1 * r1 + r2 * r2) / rw;
        if (score > best) {
            best = score;
            best_at = i + 1;
        }
    }
    if (best_at == 0) {  // not reached: the coordinates differ along the axis
        box->sse = 0;
        return false;
    }
    *second = {best_at, end, 0, {0, 0, 0}};
    box->end = best_at;
    box_measure(bins, box);
    box_measure(bins, second);
    return true;
}

// ---- Nearest entry ----

// The colour cube is cut into 32 x 32 x 32 cells of 8 x 8 x 8 values. A
// cell lists, once it is first met, the entries that can be nearest to
// some colour in it: no colour of the cell is farther from its nearest
// entry than the smallest "farthest distance" over all entries, so an
// entry whose nearest point of the cell lies beyond that never wins. The
// list is ordered by that nearest-point distance, so the search stops at
// the first entry that cannot come closer than the best so far.
constexpr int k_cell_bits = 3;
constexpr int k_grid_bits = 8 - k_cell_bits;
constexpr int k_cell_span = 1 << k_cell_bits;
constexpr size_t k_grid_cells = size_t{1} << (3 * k_grid_bits);

struct entry_ref {
    int gap;      // squared distance from the cell to the entry, a lower bound
    uint8_t index;
};

// Unused slots of the colour arrays hold this value on every axis: far
// enough that such a slot is never listed and never sets the bound, small
// enough that its squares stay well inside an int.
constexpr int k_far_away = 4096;

// Recent answers by colour, direct-mapped: where the palette crowds into a
// few cells (a picture of one hue) their lists grow long, while such a
// picture repeats few colours.
constexpr int k_cache_bits = 14;

struct nearest_map {
    int n;                     // distinct opaque colours
    int32_t rgb[3][256];       // per axis, so that a cell's distances vectorise
    uint8_t index[256];        // the lowest palette index holding each colour
    int32_t* offset;           // per cell into pool, -1 until met
    uint16_t* count;
    entry_ref* pool;
    size_t pool_used;
    size_t pool_size;
    uint32_t* cache_key;       // colour | k_used, 0 when empty
    uint8_t* cache_index;
};

struct nearest_holder {
    nearest_map m{};
    ~nearest_holder()
    {
        free(m.offset);
        free(m.count);
        free(m.pool);
        free(m.cache_key);
        free(m.cache_index);
    }
};

[[nodiscard]] bool nearest_init(nearest_map* m, const uint32_t palette[256], int first, int used)
{
    m->n = 0;
    for (int i = first; i < used; ++i) {
        bool seen = false;
        for (int j = first; j < i && !seen; ++j) seen = palette[j] == palette[i];
        if (seen) continue;
        m->rgb[0][m->n] = static_cast<int32_t>((palette[i] >> 16) & 0xFF);
        m->rgb[1][m->n] = static_cast<int32_t>((palette[i] >> 8) & 0xFF);
        m->rgb[2][m->n] = static_cast<int32_t>(palette[i] & 0xFF);
        m->index[m->n] = static_cast<uint8_t>(i);
        ++m->n;
    }
    for (int k = m->n; k < 256; ++k)
        for (int c = 0; c < 3; ++c) m->rgb[c][k] = k_far_away;
    m->offset = block_alloc<int32_t>(k_grid_cells);
    m->count = block_alloc<uint16_t>(k_grid_cells);
    m->pool_size = size_t{1} << 14;
    m->pool = block_alloc<entry_ref>(m->pool_size);
    m->pool_used = 0;
    m->cache_key = block_alloc<uint32_t>(size_t{1} << k_cache_bits, true);
    m->cache_index = block_alloc<uint8_t>(size_t{1} << k_cache_bits);
    if (!m->offset || !m->count || !m->pool || !m->cache_key || !m->cache_index) return false;
    memset(m->offset, 0xFF, k_grid_cells * sizeof(int32_t));
    return true;
}

[[nodiscard]] bool cell_build(nearest_map* m, size_t cell)
{
    if (m->pool_size - m->pool_used < static_cast<size_t>(m->n)) {
        const size_t size = m->pool_size * 2;
        entry_ref* grown = static_cast<entry_ref*>(realloc(m->pool, size * sizeof(entry_ref)));
        if (!grown) return false;
        m->pool = grown;
        m->pool_size = size;
    }
    const int lo[3] = {static_cast<int>((cell >> (2 * k_grid_bits)) << k_cell_bits),
                       static_cast<int>(((cell >> k_grid_bits) & ((1 << k_grid_bits) - 1)) << k_cell_bits),
                       static_cast<int>((cell & ((1 << k_grid_bits) - 1)) << k_cell_bits)};
    // Over all 256 slots, unused ones included, so that the loop has a fixed
    // length and no branches.
    int32_t gap[256];
    int32_t far[256];
    for (int k = 0; k < 256; ++k) {
        int32_t g2 = 0;
        int32_t f2 = 0;
        for (int c = 0; c < 3; ++c) {
            const int32_t v = m->rgb[c][k];
            const int32_t below = lo[c] - v;
            const int32_t above = v - (lo[c] + k_cell_span - 1);
            const int32_t g = std::max(std::max(below, above), 0);
            const int32_t f = std::max(v - lo[c], lo[c] + k_cell_span - 1 - v);
            g2 += g * g;
            f2 += f * f;
        }
        gap[k] = g2;
        far[k] = f2;
    }
    int32_t bound = INT32_MAX;
    for (int k = 0; k < 256; ++k) bound = std::min(bound, far[k]);
    entry_ref* list = m->pool + m->pool_used;
    int count = 0;
    // Insertion in gap order; the lists are short.
    for (int k = 0; k < m->n; ++k) {
        if (gap[k] > bound) continue;
        int at = count++;
        for (; at > 0 && list[at - 1].gap > gap[k]; --at) list[at] = list[at - 1];
        list[at] = {gap[k], static_cast<uint8_t>(k)};
    }
    m->offset[cell] = static_cast<int32_t>(m->pool_used);
    m->count[cell] = static_cast<uint16_t>(count);
    m->pool_used += static_cast<size_t>(count);
    return true;
}

// The palette index nearest to (r, g, b), the lowest on ties; -1 when
// memory runs out.
inline int nearest_find(nearest_map* m, int r, int g, int b)
{
    const uint32_t rgb = (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(b);
    const uint32_t slot = (rgb * 2654435761u) >> (32 - k_cache_bits);
    if (m->cache_key[slot] == (rgb | k_used)) return m->cache_index[slot];
    const size_t cell = (static_cast<size_t>(r >> k_cell_bits) << (2 * k_grid_bits)) |
                        (static_cast<size_t>(g >> k_cell_bits) << k_grid_bits) | static_cast<size_t>(b >> k_cell_bits);
    if (m->offset[cell] < 0 && !cell_build(m, cell)) return -1;
    const entry_ref* list = m->pool + m->offset[cell];
    const int count = m->count[cell];
    int best = INT_MAX;
    int best_k = 0;
    for (int i = 0; i < count && list[i].gap <= best; ++i) {
        const int k = list[i].index;
        const int dr = r - m->rgb[0][k];
        const int dg = g - m->rgb[1][k];
        const int db = b - m->rgb[2][k];
        const int d = dr * dr + dg * dg + db * db;
        if (d < best || (d == best && list[i].index < best_k)) {
            best = d;
            best_k = list[i].index;
        }
    }
    m->cache_key[slot] = rgb | k_used;
    m->cache_index[slot] = m->index[best_k];
    return m->index[best_k];
}

// Lloyd passes over the bins, each bin going to the centre nearest its mean
// rounded to whole values, found through a nearest map of the rounded
// centres. A centre that loses all its bins keeps its place.
[[nodiscard]] bool centres_refine(const colour_bin* bins, uint32_t count, float centre[][3], int n, int passes)
{
    for (int pass = 0; pass < passes; ++pass) {
        uint32_t rounded[256];
        for (int j = 0; j < n; ++j) {
            int v[3];
            for (int c = 0; c < 3; ++c) v[c] = std::clamp(static_cast<int>(centre[j][c] + 0.5f), 0, 255);
            rounded[j] = pal8_entry(v[0], v[1], v[2]);
        }
        nearest_holder nearest;
        if (!nearest_init(&nearest.m, rounded, 0, n)) return false;
        double w[256] = {};
        double s[256][3] = {};
        for (uint32_t i = 0; i < count; ++i) {
            const colour_bin& b = bins[i];
            const int j = nearest_find(&nearest.m, static_cast<int>(b.mean[0] + 0.5f),
                                       static_cast<int>(b.mean[1] + 0.5f), static_cast<int>(b.mean[2] + 0.5f));
            if (j < 0) return false;
            w[j] += b.weight;
            for (int c = 0; c < 3; ++c) s[j][c] += static_cast<double>(b.weight) * b.mean[c];
        }
        for (int j = 0; j < n; ++j)
            if (w[j] > 0)
                for (int c = 0; c < 3; ++c) centre[j][c] = static_cast<float>(s[j][c] / w[j]);
    }
    return true;
}

constexpr int k_refine_passes = 4;

// The reduced palette's opaque entries into palette[first ...]; *used
// counts every entry in use.
[[nodiscard]] bool reduce_palette(const picture& pic, int first, uint32_t palette[256], int* used)
{
    uint32_t count = 0;
    block_ptr<colour_bin> bins(bins_collect(pic, &count));
    if (!bins) return false;
    block_ptr<colour_bin> scratch(block_alloc<colour_bin>(count));
    if (!scratch) return false;

    const int target = 256 - first;
    colour_box boxes[256];
    int n = 1;
    boxes[0] = {0, count, 0, {0, 0, 0}};
    box_measure(bins.get(), &boxes[0]);
    while (n < target) {
        int pick = -1;
        for (int i = 0; i < n; ++i)
            if (boxes[i].sse > 0 && (pick < 0 || boxes[i].sse > boxes[pick].sse)) pick = i;
        if (pick < 0) break;
        if (box_cut(bins.get(), scratch.get(), &boxes[pick], &boxes[n])) ++n;
    }
    scratch.reset();

    float centre[256][3];
    for (int j = 0; j < n; ++j)
        for (int c = 0; c < 3; ++c) centre[j][c] = static_cast<float>(boxes[j].mean[c]);
    if (!centres_refine(bins.get(), count, centre, n, k_refine_passes)) return false;

    for (int j = 0; j < n; ++j) {
        int v[3];
        for (int c = 0; c < 3; ++c) v[c] = std::clamp(static_cast<int>(centre[j][c] + 0.5f), 0, 255);
        palette[first + j] = pal8_entry(v[0], v[1], v[2]);
    }
    *used = first + n;
    return true;
}

[[nodiscard]] bool map_plain(const picture& pic, nearest_map* m)
{
    return map_pixels(pic, [m](uint32_t, const unsigned char* p) { return nearest_find(m, p[0], p[1], p[2]); });
}

// Floyd-Steinberg error diffusion, rows alternately left to right and right
// to left, carrying 7/8 of each error: the full error also carries a
// photograph's own grain along, which costs 2 to 3 dB of PSNR on camera
// pictures, while 7/8 still spreads gradients smoothly.
// Errors are kept in 128ths (the weights 7, 3, 5, 1 of 16, times 7 of 8); a
// transparent pixel neither takes nor passes on error.
constexpr int k_carry_shift = 7;
constexpr int32_t k_carry[4] = {7 * 7, 3 * 7, 5 * 7, 1 * 7};  // ahead, behind below, below, ahead below

[[nodiscard]] bool map_dithered(const picture& pic, const uint32_t palette[256], nearest_map* m)
{
    const size_t span = static_cast<size_t>(pic.w) + 2;
    block_ptr<int32_t> rows(block_alloc<int32_t>(span * 3 * 2, true));
    if (!rows) return false;
    int32_t* cur = rows.get();
    int32_t* next = rows.get() + span * 3;
    for (int32_t y = 0; y < pic.h; ++y) {
        const unsigned char* row = pic.pixels + static_cast<size_t>(y) * pic.row_bytes;
        uint8_t* out = pic.indices + y * pic.index_stride;
        const bool forward = (y & 1) == 0;
        const int step = forward ? 1 : -1;
        memset(next, 0, span * 3 * sizeof(int32_t));
        for (int32_t i = 0; i < pic.w; ++i) {
            const int32_t x = forward ? i : pic.w - 1 - i;
            const unsigned char* p = row + static_cast<size_t>(x) * pic.channels;
            if (is_clear(pic, p)) {
                out[x] = static_cast<uint8_t>(pic.transparent);
                continue;
            }
            // Column x lives at x + 1, so both neighbours exist at the edges.
            int32_t* e = cur + static_cast<size_t>(x + 1) * 3;
            int v[3];
            // Rounded to nearest, halves up, for either sign (C++20 shifts are
            // arithmetic).
            for (int c = 0; c < 3; ++c)
                v[c] = std::clamp(p[c] + ((e[c] + (1 << (k_carry_shift - 1))) >> k_carry_shift), 0, 255);
            const int index = nearest_find(m, v[0], v[1], v[2]);
            if (index < 0) return false;
            out[x] = static_cast<uint8_t>(index);
            const uint32_t q = palette[index];
            const int got[3] = {static_cast<int>((q >> 16) & 0xFF), static_cast<int>((q >> 8) & 0xFF),
                                static_cast<int>(q & 0xFF)};
            int32_t* ahead = e + step * 3;
            int32_t* below = next + static_cast<size_t>(x + 1) * 3;
            for (int c = 0; c < 3; ++c) {
                const int32_t err = v[c] - got[c];
                ahead[c] += err * k_carry[0];
                below[c - step * 3] += err * k_carry[1];
                below[c] += err * k_carry[2];
                below[c + step * 3] += err * k_carry[3];
            }
        }
        std::swap(cur, next);
    }
    return true;
}

}  // namespace

bool palette_adaptive(const unsigned char* pixels, int32_t w, int32_t h, int channels, bool dither, uint8_t* indices,
                      ptrdiff_t index_stride, uint32_t palette[256], int* colours_used, int* transparent_index)
{
    if (w < 1 || h < 1) {
        set_error("palette: bad size %dx%d", w, h);
        return false;
    }
    if (channels != 3 && channels != 4) {
        set_error("palette: %d channels, expected 3 or 4", channels);
        return false;
    }
    if (index_stride < w) {
        set_error("palette: index stride %td below width %d", index_stride, w);
        return false;
    }
    int64_t pixel_bytes = 0;
    int64_t index_bytes = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(w) * h, channels, &pixel_bytes) ||
        static_cast<uint64_t>(pixel_bytes) > PTRDIFF_MAX ||
        __builtin_mul_overflow(static_cast<int64_t>(h - 1), static_cast<int64_t>(index_stride), &index_bytes) ||
        index_bytes > PTRDIFF_MAX - w) {
        set_error("palette: picture of %dx%d is too large", w, h);
        return false;
    }

    picture pic{pixels, w, h, channels, static_cast<size_t>(w) * channels, indices, index_stride, -1};
    if (any_clear(pic)) pic.transparent = 0;
    const int first = pic.transparent >= 0 ? 1 : 0;
    for (int i = 0; i < 256; ++i) palette[i] = k_opaque;

    int used = 0;
    if (!exact_map(pic, palette, &used)) {
        for (int i = 0; i < 256; ++i) palette[i] = k_opaque;
        if (!reduce_palette(pic, first, palette, &used)) {
            set_error("out of memory");
            return false;
        }
        nearest_holder nearest;
        if (!nearest_init(&nearest.m, palette, first, used) ||
            !(dither ? map_dithered(pic, palette, &nearest.m) : map_plain(pic, &nearest.m))) {
            set_error("out of memory");
            return false;
        }
    }
    if (pic.transparent >= 0) palette[pic.transparent] = 0;
    if (colours_used) *colours_used = used;
    if (transparent_index) *transparent_index = pic.transparent;
    return true;
}
