// The decoded picture and the options of one conversion: the two records
// that cross from decoding to resizing to encoding.
#pragma once

#include <cstddef>
#include <cstdint>

struct imgbuf {
    unsigned char* pixels;  // width*height*(3|4) bytes, rows packed, top row first
    int32_t width;
    int32_t height;
    int32_t has_alpha;      // 0: RGB, non-zero: RGBA
    int32_t has_exif;
    unsigned char* exif;    // one whole JPEG APP1 segment, FF E1 first
    int32_t exif_len;
    unsigned char* icc;     // bare ICC profile bytes
    int32_t icc_len;
    char color_profile[64];
    char engine[16];        // "ffmpeg", "libraw", "libheif" or "rgbe"
    char make[64];
    char model[64];
};

struct convopts {
    int32_t quality;        // 1..100 once parsed
    int32_t resize;
    int32_t width;
    int32_t height;
    int32_t keep_exif;
    int32_t dpi;
    char* color_profile;    // owned copy from malloc, or null
};

inline int imgbuf_channels(const imgbuf* img) { return img->has_alpha ? 4 : 3; }

// Releases pixels, exif and icc (each may be null) and nulls them.
void imgbuf_release(imgbuf* img);

// libswscale's SIMD loads read up to 16 bytes past the end of a packed source
// picture; every pixel block therefore carries this much zeroed slack after
// its meaningful bytes. The block is still released with free().
inline constexpr size_t k_pixel_slack = 64;

// width*height*channels bytes plus zeroed slack, or null when the size
// overflows or memory runs out. Sides must be positive.
[[nodiscard]] unsigned char* pixel_block_alloc(int64_t width, int64_t height, int channels);

// 1 when has_alpha is set and some pixel's fourth byte is not 255.
[[nodiscard]] int imgbuf_real_alpha(const imgbuf* img);

void convopts_defaults(convopts* opts);
void convopts_release(convopts* opts);
