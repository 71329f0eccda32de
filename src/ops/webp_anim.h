// The first frame of an animated WebP, read through libwebp's own demuxer
// and animation decoder (FFmpeg 5.1's WebP decoder refuses animations).
#pragma once

#include <cstddef>
#include <cstdint>

// True when the bytes start a WebP file whose header announces an animation;
// false for a still WebP, anything else, or too few bytes to tell.
[[nodiscard]] bool webp_is_animated(const unsigned char* data, size_t len);

// Decodes the first frame of a whole WebP file (animated or still) as the
// animation decoder composites it onto the canvas: canvas-sized, rows
// packed, top row first, not premultiplied. The block comes from
// alloc(width, height, channels), which must give at least width * height *
// channels bytes or null; channels is 4 (RGBA) when some pixel of the frame
// is not fully opaque, else 3 (RGB). On success the block is handed over in
// *pixels with its sizes; on failure (message set: damaged or truncated
// file, canvas over k_webp_max_pixels, out of memory) nothing is allocated
// and the outputs are left alone.
inline constexpr int64_t k_webp_max_pixels = int64_t{1} << 28;
[[nodiscard]] bool webp_first_frame(const unsigned char* data, size_t len,
                                    unsigned char* (*alloc)(int64_t w, int64_t h, int channels),
                                    unsigned char** pixels, int32_t* w, int32_t* h, int* channels);
