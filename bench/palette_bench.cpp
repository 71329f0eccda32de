// The adaptive GIF palette (palette + indices) on a photograph: the file
// named by PIXMILL_BENCH_PHOTO (any format FFmpeg reads, taken as RGB), or
// else a 12-megapixel picture made in code. The PSNR of the result against
// the source is reported beside the time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "ops/palette.h"
#include "support/image_io.h"

namespace {

// Packed RGB, three bytes a pixel and no row padding, so rgb holds w * h * 3 bytes.
struct photo {
    int w = 0;
    int h = 0;
    bytes rgb;
};

// Loads or makes the picture on the first call and returns the same one afterwards, so both dither
// rows work on identical pixels. A named file that cannot be read falls through to the made
// picture.
const photo& bench_photo()
{
    static const photo p = [] {
        photo out;
        if (const char* path = getenv("PIXMILL_BENCH_PHOTO")) {
            const decoded_image d = ff_read_image(path);
            if (d.ok) {
                out.w = d.width;
                out.h = d.height;
                // Exactly width * height * 4 bytes are taken, one packed RGBA picture, before the
                // alpha is dropped.
                out.rgb =
                    rgba_to_rgb(bytes(d.rgba.begin(), d.rgba.begin() + static_cast<ptrdiff_t>(d.width) * d.height * 4));
                return out;
            }
        }
        out.w = 4000;
        out.h = 3000;
        out.rgb.resize(static_cast<size_t>(out.w) * out.h * 3);
        std::mt19937 rng(3);
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x) {
                unsigned char* q = &out.rgb[(static_cast<size_t>(y) * out.w + x) * 3];
                // Noise of -4..4, shared by the three channels; the clamps below stop it wrapping
                // round at black or white.
                const int n = static_cast<int>(rng() % 9) - 4;
                q[0] = static_cast<unsigned char>(std::clamp(x * 255 / out.w + n, 0, 255));
                q[1] = static_cast<unsigned char>(std::clamp(y * 255 / out.h - n, 0, 255));
                q[2] = static_cast<unsigned char>(std::clamp(((x / 7 + y / 5) % 200) + n, 0, 255));
            }
        return out;
    }();
    return p;
}

void BM_PaletteAdaptive(benchmark::State& state)
{
    const photo& p = bench_photo();
    const bool dither = state.range(0) != 0;
    std::vector<uint8_t> idx(static_cast<size_t>(p.w) * p.h);
    uint32_t pal[256];
    int used = 0;
    for (auto _ : state) {
        if (!palette_adaptive(p.rgb.data(), p.w, p.h, 3, dither, idx.data(), p.w, pal, &used, nullptr)) {
            state.SkipWithError("palette_adaptive failed");
            return;
        }
        benchmark::DoNotOptimize(idx.data());
    }
    // The error is measured after the loop, outside the timing, on the indices and palette left by
    // the last pass.
    double se = 0;
    for (size_t i = 0; i < idx.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            // Palette entries hold red in bits 16..23, green in 8..15 and blue in 0..7, so the
            // shift is 16, 8, 0 for c = 0, 1, 2: 0x102030 yields 16, 32, 48.
            const double d = static_cast<double>(p.rgb[i * 3 + c]) - ((pal[idx[i]] >> (16 - 8 * c)) & 0xFF);
            se += d * d;
        }
    // Peak power over mean squared error, taken over three samples a pixel. A mean squared error
    // of 65.025 is a thousandth of 255 squared and gives 30 dB.
    state.counters["psnr_db"] = 10.0 * std::log10(255.0 * 255.0 * 3.0 * static_cast<double>(idx.size()) / se);
    state.counters["megapixels"] = static_cast<double>(idx.size()) / 1e6;
    state.counters["colours"] = used;
}
// Registers two rows, dither off and on, which the function reads through state.range(0).
BENCHMARK(BM_PaletteAdaptive)->ArgName("dither")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
