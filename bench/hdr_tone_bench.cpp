// The RGBE tone choices over a 4096 x 2048 picture already in memory: the
// plain sRGB curve, the log-average scan and the automatic curve.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ops/hdr_tone.h"

namespace {

// The sides are plain int, so code that sizes or indexes a buffer widens one factor to size_t
// before multiplying.
constexpr int k_w = 4096;
constexpr int k_h = 2048;

// Smooth radiance over six decades with a little noise, as RGBE.
const std::vector<unsigned char>& bench_rgbe()
{
    // Built on the first call and then shared by the three benchmarks. Each fetches it before its
    // loop, so making the picture is never timed.
    static const std::vector<unsigned char> q = [] {
        std::vector<unsigned char> out(static_cast<size_t>(k_w) * k_h * 4);
        std::mt19937 rng(5);
        for (int y = 0; y < k_h; ++y)
            for (int x = 0; x < k_w; ++x) {
                // The power of ten runs from -3 at the left edge to just under 3 at the right, and
                // noise multiplies the level by 1 to 1.09375.
                const double level = std::pow(10.0, -3.0 + 6.0 * x / k_w) * (1.0 + 0.1 * (rng() % 16) / 16.0);
                int e = 0;
                // frexp splits level into a fraction in [0.5, 1) and a power of two. Level 1.0
                // gives e = 1 and scale 128, so on the top row the pixel is stored as 128, 64, 89
                // with exponent byte 129.
                std::frexp(level, &e);
                unsigned char* p = &out[(static_cast<size_t>(y) * k_w + x) * 4];
                const double scale = std::ldexp(256.0, -e);
                p[0] = static_cast<unsigned char>(std::fmin(255.0, level * scale));
                p[1] = static_cast<unsigned char>(std::fmin(255.0, level * scale * (0.5 + 0.5 * y / k_h)));
                p[2] = static_cast<unsigned char>(std::fmin(255.0, level * scale * 0.7));
                // Levels here give e from -9 to 11, so the biased byte stays within 119..139.
                p[3] = static_cast<unsigned char>(e + 128);
            }
        return out;
    }();
    return q;
}

void BM_RgbeSrgb(benchmark::State& state)
{
    const auto& q = bench_rgbe();
    std::vector<unsigned char> out(static_cast<size_t>(k_w) * k_h * 3);
    for (auto _ : state) {
        for (size_t y = 0; y < k_h; ++y) rgbe_scanline_srgb(&q[y * k_w * 4], k_w, &out[y * k_w * 3]);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RgbeSrgb)->Unit(benchmark::kMillisecond);

void BM_RgbeAuto(benchmark::State& state)
{
    const auto& q = bench_rgbe();
    std::vector<unsigned char> out(static_cast<size_t>(k_w) * k_h * 3);
    for (auto _ : state) {
        // The exposure depends on the whole picture, so it must be known before the first row is
        // converted. Both passes are timed.
        const double exposure = rgbe_auto_exposure(q.data(), static_cast<size_t>(k_w) * k_h);
        for (size_t y = 0; y < k_h; ++y) rgbe_scanline_auto(&q[y * k_w * 4], k_w, exposure, &out[y * k_w * 3]);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RgbeAuto)->Unit(benchmark::kMillisecond);

void BM_RgbeAutoExposureOnly(benchmark::State& state)
{
    const auto& q = bench_rgbe();
    // The scan on its own; set against BM_RgbeAuto, it shows how much of that time the curve
    // takes. DoNotOptimize keeps the otherwise unused result alive.
    for (auto _ : state) benchmark::DoNotOptimize(rgbe_auto_exposure(q.data(), static_cast<size_t>(k_w) * k_h));
}
BENCHMARK(BM_RgbeAutoExposureOnly)->Unit(benchmark::kMillisecond);

}  // namespace
