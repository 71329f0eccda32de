// Pictures for encoder tests: records built in code and files read back
// with FFmpeg's own decoders.
#pragma once

#include <string>

#include "support/ff_fixture.h"
#include "support/fixtures.h"

// A picture decoded from a file: the decoder's own pixel format and the
// pixels converted to packed RGBA.
struct decoded_image {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::string pix_fmt;
    std::string codec;
    bytes rgba;
};

decoded_image ff_read_image(const std::string& path);

// Mean and largest absolute difference over all bytes (sizes must match).
double mean_abs_diff(const bytes& a, const bytes& b);
int max_abs_diff(const bytes& a, const bytes& b);
