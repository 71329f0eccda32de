// The one conversion pipeline, decode -> resize -> encode, used by
// pixmill_file and by every batch worker.
#pragma once

#include <cstdint>

#include "core/options.h"

// What a finished conversion wrote.
struct conversion {
    int64_t bytes = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Converts in_path to out_path through the writer for ext (compared
// exactly, as the caller passes it). true with *result filled; false with a
// message, or an empty slot when memory ran out where no engine could say so.
[[nodiscard]] bool convert_file(const char* in_path, const char* out_path, const char* ext, const convopts& opts,
                                conversion* result);
