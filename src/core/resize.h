#pragma once

#include "core/imgbuf.h"

// Scales img in place to width x height with bicubic filtering. A side of 0
// or less follows the aspect ratio; both 0 or less, or the current size,
// change nothing. On failure returns 0 with a message and img unchanged.
[[nodiscard]] int imgbuf_resize(imgbuf* img, int32_t width, int32_t height);

// The sides imgbuf_resize would produce for a w0 x h0 picture.
void resize_target(int32_t w0, int32_t h0, int32_t* width, int32_t* height);
