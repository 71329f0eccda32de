// The options of one conversion, parsed from the caller's JSON text.
#pragma once

#include <cstdint>

#include "core/holders.h"

struct convopts {
    int32_t quality = 85;                // 1..100 once parsed
    int32_t resize = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t keep_exif = 0;
    int32_t dpi = 0;
    malloc_ptr<char> color_profile;      // owned copy, or null
};

// Fills opts (holding its defaults) from an options JSON object. Never
// fails: invalid JSON, a non-object root, unknown keys and wrongly typed
// values leave defaults (or 0) in place. text must be non-null.
void parse_options(const char* text, convopts* opts);
