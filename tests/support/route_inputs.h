// The inputs of every reading route, made in code, shared by the tests that
// convert each route into every writer.
#pragma once

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/writer_table.h"

// Not square, so a swapped width and height shows; LibRaw needs 22 rows.
inline constexpr int k_width = 30;
inline constexpr int k_height = 22;

struct input_case {
    const char* name;
    const char* file;    // its extension picks the route
    const char* engine;  // the decoder that must read it
    int channels;        // 4: partial transparency
    bool (*make)(const std::string& path);
    needs need;
};

// One input per route: PNG (RGB and RGBA) and JPEG through FFmpeg, DNG
// through LibRaw, HEIC and AVIF (RGBA) through libheif, Radiance through
// pixmill's own reader. Built on first use.
const std::vector<input_case>& route_inputs();
