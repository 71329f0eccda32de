/*
 * Builds a synthetic RGB photograph in memory and hands it to the JPEG writer when a file is
 * wanted. Noise lattices and discs are prepared first, then each pixel sums gradient, texture and
 * tint before discs, bars, vignette and grain are applied. One generator feeds the lattices, the
 * discs and the grain in turn, so adding or reordering a draw changes what comes after it for the
 * same seed.
 */
#include "support/photo_fixture.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A small deterministic generator (xorshift32), so that the picture is the
// same on every machine.
struct rng {
    // Must not be 0: the shifts and xors would then return 0 for ever.
    uint32_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // Keeps the top 24 bits, which a float holds exactly, so the result cannot round up to 1.
    float unit() { return static_cast<float>(next() >> 8) / 16777216.0f; }  // [0, 1)
};

// Value noise on a lattice of `cell` pixels, smoothly interpolated: one
// octave of the texture, in [-1, 1).
struct noise_octave {
    int cell;
    int cols;
    std::vector<float> lattice;

    // Two extra columns and rows because at() also reads the next lattice point: with width 30 and
    // cell 8, x = 29 lies in cell 3 and needs columns 3 and 4 of the 5.
    noise_octave(int width, int height, int c, rng* r) : cell(c), cols(width / c + 2)
    {
        lattice.resize(static_cast<size_t>(cols) * (height / c + 2));
        for (float& v : lattice) v = r->unit() * 2.0f - 1.0f;
    }
    float at(int x, int y) const
    {
        const int cx = x / cell, cy = y / cell;
        float fx = static_cast<float>(x % cell) / cell, fy = static_cast<float>(y % cell) / cell;
        // Eases the fraction so that its slope is 0 at both ends; plain linear weights would leave
        // visible creases along the lattice lines.
        fx = fx * fx * (3 - 2 * fx);
        fy = fy * fy * (3 - 2 * fy);
        const float* row0 = &lattice[static_cast<size_t>(cy) * cols + cx];
        const float* row1 = row0 + cols;
        const float top = row0[0] + (row0[1] - row0[0]) * fx;
        const float bottom = row1[0] + (row1[1] - row1[0]) * fx;
        return top + (bottom - top) * fy;
    }
};

}  // namespace

bytes photo_pixels(int width, int height, uint32_t seed)
{
    // The + 1 makes seed 0 start from state 1 instead of the stuck state 0.
    rng r{seed * 2654435761u + 1};
    struct octave_weight {
        int cell;
        float amplitude;
    };
    constexpr octave_weight k_octaves[] = {{90, 38}, {24, 22}, {8, 14}, {3, 9}};
    std::vector<noise_octave> luma;
    std::vector<noise_octave> tint;
    for (const octave_weight& o : k_octaves) luma.emplace_back(width, height, o.cell, &r);
    for (int i = 0; i < 2; ++i) tint.emplace_back(width, height, 120, &r);

    struct disc {
        float x, y, radius;
        unsigned char rgb[3];
    };
    std::vector<disc> discs;
    for (int i = 0; i < 12; ++i) {
        // Braced initialisers run left to right, which fixes the order of the three draws. The
        // radius is 2% to 10% of the shorter side.
        disc d{r.unit() * width, r.unit() * height, (0.02f + 0.08f * r.unit()) * std::min(width, height), {}};
        for (unsigned char& c : d.rgb) c = static_cast<unsigned char>(30 + r.next() % 200);
        discs.push_back(d);
    }

    bytes px(static_cast<size_t>(width) * height * 3);
    const float cx = width / 2.0f, cy = height / 2.0f;
    const float corner = cx * cx + cy * cy;
    for (int y = 0; y < height; ++y) {
        const float v = static_cast<float>(y) / height;
        for (int x = 0; x < width; ++x) {
            float texture = 0;
            for (size_t o = 0; o < luma.size(); ++o) texture += k_octaves[o].amplitude * luma[o].at(x, y);
            // Sky above, warm ground below, texture growing towards the ground.
            float rgb[3] = {70 + 120 * v, 110 + 60 * v, 210 - 140 * v};
            const float weight = 0.4f + 0.6f * v;
            const float t0 = 25 * tint[0].at(x, y), t1 = 25 * tint[1].at(x, y);
            rgb[0] += weight * texture + t0;
            rgb[1] += weight * texture * 1.1f + t1;
            rgb[2] += weight * texture * 0.8f - t0;
            // Hard edges: discs and two thin bars.
            for (const disc& d : discs) {
                const float dx = x - d.x, dy = y - d.y;
                if (dx * dx + dy * dy < d.radius * d.radius)
                    for (int c = 0; c < 3; ++c) rgb[c] = 0.35f * rgb[c] + 0.65f * d.rgb[c];
            }
            // Integer division gives the bars their width: columns 77 to 83 repeat every 371
            // pixels, rows 95 to 99 every 355.
            if ((x / 7) % 53 == 11 || (y / 5) % 71 == 19)
                for (float& c : rgb) c *= 0.45f;
            const float dx = x - cx, dy = y - cy;
            const float vignette = 1.0f - 0.35f * (dx * dx + dy * dy) / corner;
            unsigned char* p = &px[(static_cast<size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) {
                const float grain = static_cast<float>(static_cast<int>(r.next() % 9) - 4);
                // Clamped before the cast, since converting an out-of-range float to unsigned char
                // is undefined.
                p[c] = static_cast<unsigned char>(std::clamp(rgb[c] * vignette + grain, 0.0f, 255.0f));
            }
        }
    }
    return px;
}

bool write_photo_jpeg(const std::string& path, int width, int height, int quality, uint32_t seed)
{
    return write_jpeg(path, width, height, 3, photo_pixels(width, height, seed), quality);
}
