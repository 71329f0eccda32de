// The two records that cross from decoding to resizing to encoding: the
// picture (pixels only) and its metadata. Both own their blocks and are
// move-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/holders.h"

// libswscale's SIMD loads read up to 16 bytes past the end of a packed source
// picture; every pixel block therefore carries this much zeroed slack after
// its meaningful bytes.
inline constexpr size_t k_pixel_slack = 64;

// Releases a pixel block (any block from malloc): inside a reuse scope a
// large one is kept for this thread's next picture, otherwise it is freed.
void pixel_free(void* block);

struct pixel_deleter {
    void operator()(unsigned char* p) const { pixel_free(p); }
};
using pixel_ptr = std::unique_ptr<unsigned char, pixel_deleter>;

struct picture {
    pixel_ptr pixels;  // width*height*channels bytes, rows packed, top row first
    int32_t width = 0;
    int32_t height = 0;
    int channels = 3;                  // 3: RGB, 4: RGBA

    bool has_alpha() const { return channels == 4; }
    size_t row_bytes() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
};

// An owned byte block and its length.
struct byte_block {
    malloc_ptr<unsigned char> data;
    size_t len = 0;

    explicit operator bool() const { return data != nullptr; }
};

inline constexpr size_t k_meta_text_size = 64;

struct metadata {
    byte_block exif;                     // one whole JPEG APP1 segment, FF E1 first
    byte_block icc;                      // bare ICC profile bytes
    // A colour description by code points (ISO/IEC 23091-2), as HEIF files
    // carry it instead of a profile; 0 when there is none.
    int nclx_primaries = 0;
    int nclx_transfer = 0;
    // The EXIF orientation of the stored pixels, 1..8; 0 when the file
    // gives none (or the reader already turned the picture upright).
    int orientation = 0;
    // The profile's description ("Display P3"), or "" without one.
    char color_profile[k_meta_text_size] = {};
    const char* engine = "";             // the reader's engine name, a constant text
    char make[k_meta_text_size] = {};
    char model[k_meta_text_size] = {};
};

// A block of at least n bytes for pixels, aligned to 64 bytes, released
// with pixel_free() or free(). Blocks of several megabytes are aligned to
// 2 MiB and offered to the kernel for huge pages, which cuts the page faults
// of writing a whole picture. Inside a reuse scope a block this thread kept
// is handed out again when it fits. Its bytes are not cleared. null when
// memory runs out.
[[nodiscard]] unsigned char* pixel_memory(size_t n);

// While one lives on a thread (a batch worker, for its whole job), the
// thread keeps up to two large pixel blocks it releases and hands them to
// its next pictures: the pages of one file's pictures are not given back to
// the kernel only to be faulted in again for the next. The last scope to end
// frees what is kept.
struct pixel_reuse_scope {
    pixel_reuse_scope();
    ~pixel_reuse_scope();
    pixel_reuse_scope(const pixel_reuse_scope&) = delete;
    pixel_reuse_scope& operator=(const pixel_reuse_scope&) = delete;
};

// A block of width*height*channels bytes plus zeroed slack, or null when
// the size overflows or memory runs out. Sides must be positive.
[[nodiscard]] unsigned char* pixel_block_alloc(int64_t width, int64_t height, int channels);

// Allocates pic's pixels for the given sides and channels. false (pic
// untouched, no message) when the size overflows or memory runs out.
[[nodiscard]] bool picture_alloc(picture* pic, int64_t width, int64_t height, int channels);

// Whether some pixel's alpha byte (at `offset` within `step`-byte pixels)
// is not 255. Rows are stepped by `stride` bytes, which may be negative.
[[nodiscard]] bool rows_have_alpha(const unsigned char* plane, ptrdiff_t stride, int32_t width, int32_t height,
                                   int step, int offset);

// Copies height rows of row_bytes each from a strided source into packed
// rows at dst.
void rows_pack(const unsigned char* src, ptrdiff_t src_stride, unsigned char* dst, size_t row_bytes,
               int32_t height);

// Copies 4-byte RGBA rows from a strided source into packed 3-byte RGB rows
// (dst_stride bytes apart), dropping the fourth byte.
void rows_pack_rgb(const unsigned char* src, ptrdiff_t src_stride, unsigned char* dst, ptrdiff_t dst_stride,
                   int32_t width, int32_t height);

// Turns an RGBA picture into RGB in place, keeping R, G, B of every pixel;
// the block keeps its size, with zeroed slack after the packed rows.
void picture_drop_alpha(picture* pic);

// Whether the picture carries alpha and some pixel is not fully opaque.
[[nodiscard]] bool picture_real_alpha(const picture& pic);
