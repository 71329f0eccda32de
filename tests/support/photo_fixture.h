// Photograph-like pictures made in code, for the tests that compare two
// routes on real-sized pictures: what a camera frame has and a flat test
// pattern lacks.
#pragma once

#include <cstdint>
#include <string>

#include "support/fixtures.h"

// width x height packed RGB: a sky-like vertical gradient and a soft
// vignette, fractal texture at four scales (from 3 to 90 pixels, the
// "foliage"), a few hard-edged discs and bars, and per-pixel grain of a
// few levels. Deterministic for a seed.
bytes photo_pixels(int width, int height, uint32_t seed = 1);

// photo_pixels written as a JPEG by stb (4:2:0 at quality 90 and below).
bool write_photo_jpeg(const std::string& path, int width, int height, int quality = 90, uint32_t seed = 1);
