// Animated WebP files made in code with libwebp's own animation encoder.
#pragma once

#include <vector>

#include "support/fixtures.h"

// An animated lossless WebP of the given RGBA frames, 100 ms each. RGB
// under zero alpha is kept, so the first frame decodes to exactly its source
// wherever it is visible. Empty when libwebp refuses.
bytes animated_webp(int w, int h, const std::vector<bytes>& frames);
