// The options of one conversion, parsed from the caller's JSON text.
#pragma once

#include <cstdint>

#include "core/holders.h"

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
    int32_t fast = 0;                    // non-zero: JPEG inputs shrunk while decoding (formats/ffmpeg_fast.h)
};

// Whether a width x height picture stays within opts' pixel ceiling; if not,
// sets "picture too large: WxH exceeds N pixels (option max_pixels)".
[[nodiscard]] bool pixels_allowed(int64_t width, int64_t height, const convopts& opts);

// Fills opts (holding its defaults) from an options JSON object. Never
// fails: invalid JSON, a non-object root, unknown keys and wrongly typed
// values leave defaults (or 0) in place. text must be non-null.
void parse_options(const char* text, convopts* opts);
