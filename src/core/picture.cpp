#include "core/picture.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t k_huge = size_t{2} << 20;
constexpr size_t k_huge_from = size_t{8} << 20;
// Smaller blocks come back from malloc's own free lists cheaply.
constexpr size_t k_reuse_from = size_t{1} << 20;

struct kept_block {
    void* p = nullptr;
    size_t size = 0;
};

// The blocks a thread keeps inside its reuse scopes, newest last.
struct block_keep {
    int depth = 0;
    kept_block kept[2];

    void clear()
    {
        for (kept_block& k : kept) {
            free(k.p);
            k = kept_block{};
        }
    }
    ~block_keep() { clear(); }
};

thread_local block_keep t_keep;

// A kept block for a request of n bytes: large enough, aligned as a fresh
// block of that size would be, and not more than twice the size, so that a
// small picture does not sit in a large block while a later large one
// allocates afresh.
unsigned char* take_kept(size_t n)
{
    if (t_keep.depth == 0 || n < k_reuse_from) return nullptr;
    const uintptr_t align = n >= k_huge_from ? k_huge : 64;
    for (kept_block& k : t_keep.kept) {
        if (!k.p || k.size < n || k.size / 2 > n || reinterpret_cast<uintptr_t>(k.p) % align != 0) continue;
        void* p = k.p;
        k = kept_block{};
        return static_cast<unsigned char*>(p);
    }
    return nullptr;
}

}  // namespace

pixel_reuse_scope::pixel_reuse_scope() { ++t_keep.depth; }

pixel_reuse_scope::~pixel_reuse_scope()
{
    if (--t_keep.depth == 0) t_keep.clear();
}

void pixel_free(void* block)
{
    if (!block) return;
    const size_t size = malloc_usable_size(block);
    if (t_keep.depth == 0 || size < k_reuse_from) {
        free(block);
        return;
    }
    // The older of two kept blocks makes room.
    free(t_keep.kept[0].p);
    t_keep.kept[0] = t_keep.kept[1];
    t_keep.kept[1] = kept_block{block, size};
}

unsigned char* pixel_memory(size_t n)
{
    if (unsigned char* kept = take_kept(n)) return kept;
    void* p = nullptr;
    if (posix_memalign(&p, n < k_huge_from ? 64 : k_huge, n) != 0) return nullptr;
    if (n >= k_huge_from) (void)madvise(p, n & ~(k_huge - 1), MADV_HUGEPAGE);
    return static_cast<unsigned char*>(p);
}

unsigned char* pixel_block_alloc(int64_t width, int64_t height, int channels)
{
    if (width <= 0 || height <= 0 || channels <= 0) return nullptr;
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(height);
    const uint64_t c = static_cast<uint64_t>(channels);
    if (w > SIZE_MAX / h || w * h > (SIZE_MAX - k_pixel_slack) / c) return nullptr;
    const size_t bytes = static_cast<size_t>(w * h * c);
    unsigned char* block = pixel_memory(bytes + k_pixel_slack);
    if (block) memset(block + bytes, 0, k_pixel_slack);
    return block;
}

bool picture_alloc(picture* pic, int64_t width, int64_t height, int channels)
{
    if (width > INT32_MAX || height > INT32_MAX) return false;
    unsigned char* block = pixel_block_alloc(width, height, channels);
    if (!block) return false;
    pic->pixels.reset(block);
    pic->width = static_cast<int32_t>(width);
    pic->height = static_cast<int32_t>(height);
    pic->channels = channels;
    return true;
}

bool rows_have_alpha(const unsigned char* plane, ptrdiff_t stride, int32_t width, int32_t height, int step,
                     int offset)
{
    for (int32_t r = 0; r < height; ++r) {
        const unsigned char* a = plane + static_cast<ptrdiff_t>(r) * stride + offset;
        for (int32_t c = 0; c < width; ++c, a += step)
            if (*a != 255) return true;
    }
    return false;
}

void rows_pack(const unsigned char* src, ptrdiff_t src_stride, unsigned char* dst, size_t row_bytes,
               int32_t height)
{
    for (int32_t r = 0; r < height; ++r, src += src_stride, dst += row_bytes) memcpy(dst, src, row_bytes);
}

void rows_pack_rgb(const unsigned char* src, ptrdiff_t src_stride, unsigned char* dst, ptrdiff_t dst_stride,
                   int32_t width, int32_t height)
{
    for (int32_t r = 0; r < height; ++r, src += src_stride, dst += dst_stride) {
        const unsigned char* s = src;
        unsigned char* d = dst;
        for (int32_t c = 0; c < width; ++c, s += 4, d += 3) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
}

bool picture_real_alpha(const picture& pic)
{
    if (!pic.has_alpha() || !pic.pixels || pic.width <= 0 || pic.height <= 0) return false;
    return rows_have_alpha(pic.pixels.get(), static_cast<ptrdiff_t>(pic.row_bytes()), pic.width, pic.height, 4, 3);
}

void picture_drop_alpha(picture* pic)
{
    if (!pic->has_alpha()) return;
    unsigned char* p = pic->pixels.get();
    const size_t count = static_cast<size_t>(pic->width) * static_cast<size_t>(pic->height);
    // Each pixel moves to a lower or equal offset, so a forward pass never
    // overwrites a pixel it has yet to read.
    for (size_t i = 0; i < count; ++i) {
        p[3 * i] = p[4 * i];
        p[3 * i + 1] = p[4 * i + 1];
        p[3 * i + 2] = p[4 * i + 2];
    }
    memset(p + 3 * count, 0, count + k_pixel_slack);
    pic->channels = 3;
}
