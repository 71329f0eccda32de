#pragma once

#include "core/imgbuf.h"

// Decodes path into the zeroed img through the engine its extension routes
// to. 1 on success with pixels, sides, has_alpha and engine set; 0 with a
// message (or an empty slot) on failure. img may still hold blocks after a
// failure: the caller releases them.
[[nodiscard]] int decode_any(const char* path, imgbuf* img);
