#pragma once

#include <cstdint>

#include "core/picture.h"

// Whether libswscale can take a width x height plane of `channels` bytes
// per pixel: it computes offsets in int, so a plane of 2^31 bytes or more
// would be read out of bounds. If not, sets "picture too large for the
// scaler: WxH".
[[nodiscard]] bool sws_can_take(int64_t width, int64_t height, int channels);

// Scales pic in place to width x height with bicubic filtering. A side of 0
// or less follows the aspect ratio; both 0 or less, or the current size,
// change nothing. On failure returns false with a message and pic unchanged.
[[nodiscard]] bool picture_resize(picture* pic, int32_t width, int32_t height);

// Scales src to exactly width x height (both positive) into *out, leaving
// src alone. false with a message on failure.
[[nodiscard]] bool picture_scaled(const picture& src, int32_t width, int32_t height, picture* out);

// The sides picture_resize would produce for a w0 x h0 picture.
void resize_target(int32_t w0, int32_t h0, int32_t* width, int32_t* height);
