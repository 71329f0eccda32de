// The GIF quantiser's nearest-entry rule written the plain way: every one of
// the 256 entries is compared and the lowest index wins a tie. The library
// searches faster and must agree with this exactly.
#pragma once

#include <climits>
#include <cstdint>

inline int gif_reference_nearest(const uint32_t palette[256], int r, int g, int b)
{
    int best = INT_MAX;
    int best_index = 0;
    for (int j = 0; j < 256; ++j) {
        const int dr = r - static_cast<int>((palette[j] >> 16) & 0xFF);
        const int dg = g - static_cast<int>((palette[j] >> 8) & 0xFF);
        const int db = b - static_cast<int>(palette[j] & 0xFF);
        const int d = 3 * dr * dr + 6 * dg * dg + db * db;
        if (d < best) {
            best = d;
            best_index = j;
        }
    }
    return best_index;
}
