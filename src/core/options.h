// The options of one conversion, parsed from the caller's JSON text.
#pragma once

#include <cstdint>

#include "core/holders.h"

// What "icc" asks of the colour profile: absent keeps today's behaviour,
// keep writes the input's profile into every output that can hold one,
// srgb converts the pixels to sRGB and writes no foreign profile, drop
// writes none.
enum class icc_mode { absent, keep, srgb, drop };

// How a Radiance picture becomes 8-bit: the reader's fixed curve (the
// default), the format's radiance through the sRGB curve, or an exposure
// picked from the picture with its highlights compressed.
enum class hdr_mode { fixed, srgb, automatic };

// The ceiling on the pixels of every decoded picture, resize target and
// output unless the caller sets "max_pixels": 16384 x 16384.
inline constexpr int64_t k_default_max_pixels = int64_t{16384} * 16384;

struct convopts {
    int32_t quality = 85;                // 1..100 once parsed
    int32_t resize = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t keep_exif = 0;
    int32_t dpi = 0;
    malloc_ptr<char> color_profile;      // owned copy, or null
    int64_t max_pixels = k_default_max_pixels;  // 0: no ceiling beyond what the libraries can take
    icc_mode icc = icc_mode::absent;
    int32_t auto_orient = 0;
    bool adaptive_palette = false;  // "palette": "adaptive"
    int32_t dither = 0;
    hdr_mode hdr = hdr_mode::fixed;
    int32_t lossless = 0;
    int32_t progressive = 0;
    int32_t threads = 1;                 // batch workers as asked; pixmill_batch resolves 0, negatives and the ceiling
    int32_t fast = 0;                    // non-zero: JPEG inputs shrunk while decoding (formats/ffmpeg_fast.h)
};

// Whether a width x height picture stays within opts' pixel ceiling; if not,
// sets "picture too large: WxH exceeds N pixels (option max_pixels)".
[[nodiscard]] bool pixels_allowed(int64_t width, int64_t height, const convopts& opts);

// Fills opts (holding its defaults) from an options JSON object. Never
// fails: invalid JSON, a non-object root, unknown keys and wrongly typed
// values leave defaults (or 0) in place. text must be non-null.
void parse_options(const char* text, convopts* opts);
