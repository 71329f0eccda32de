// Encoding speed: a camera-sized JPEG to a 1024-wide WebP, and the GIF
// quantiser on a 12-megapixel picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/picture.h"
#include "core/resize.h"
#include "formats/registry.h"
#include "ops/gif_quantize.h"
#include "pixmill.h"
#include "support/fixtures.h"
#include "support/gif_reference.h"

namespace {

// Smooth gradients with a little noise, like a photograph.
bytes photo_pixels(int w, int h)
{
    // The cast comes first so that the whole product is worked out as size_t. At 6000 x 4000 the
    // buffer is 72,000,000 bytes of packed RGB, with no padding between rows.
    bytes px(static_cast<size_t>(w) * h * 3);
    // A fixed seed gives the same pixels on every run, so timings from different runs compare the
    // same picture.
    std::mt19937 rng(3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            // The remainder 0..8 less 4 gives noise of -4..4. One draw serves all three channels.
            const int n = static_cast<int>(rng() % 9) - 4;
            // Without the clamp, x = 0 with n = -4 would give -4, which wraps to 252 as an
            // unsigned char and puts a bright speck in a dark edge.
            p[0] = static_cast<unsigned char>(std::clamp(x * 255 / w + n, 0, 255));
            p[1] = static_cast<unsigned char>(std::clamp(y * 255 / h - n, 0, 255));
            p[2] = static_cast<unsigned char>(std::clamp(((x / 7 + y / 5) % 200) + n, 0, 255));
        }
    return px;
}

// Holds a decoded picture that the benchmarks keep as their unchanging source. The single copy
// relies on picture rows being packed just as photo_pixels packs them.
struct photo_image {
    picture img;
    photo_image(int w, int h)
    {
        const bytes px = photo_pixels(w, h);
        if (!picture_alloc(&img, w, h, 3)) abort();
        memcpy(img.pixels.get(), px.data(), px.size());
    }
};

void BM_Jpeg24MpToWebp1024(benchmark::State& state)
{
    temp_dir dir;
    const std::string in = dir.file("camera.jpg");
    const std::string out = dir.file("small.webp");
    // The input is made once, before the loop, so writing the JPEG is not part of the measured
    // time.
    if (!write_jpeg(in, 6000, 4000, 3, photo_pixels(6000, 4000), 90)) {
        state.SkipWithError("cannot write the input");
        return;
    }
    for (auto _ : state) {
        const char* result = nullptr;
        if (!pixmill_file(in.c_str(), out.c_str(), "{\"quality\":80,\"width\":1024}", &result)) {
            // SkipWithError only marks the row as failed; the loop has to be left by hand.
            state.SkipWithError(pixmill_last_error());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}
// Wall-clock time is reported because work done on other threads would not show in the main
// thread's CPU time.
BENCHMARK(BM_Jpeg24MpToWebp1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writing half alone: resize a decoded 24-megapixel record and write it.
void BM_Resize24MpAndWriteWebp1024(benchmark::State& state)
{
    temp_dir dir;
    const std::string out = dir.file("small.webp");
    const photo_image src(6000, 4000);
    const size_t n = static_cast<size_t>(6000) * 4000 * 3;
    convopts opts;
    opts.quality = 80;
    const metadata meta;
    for (auto _ : state) {
        // The resize works in place, so each pass needs a fresh full-size copy. Allocating and
        // filling its 72,000,000 bytes happens with the clock stopped.
        state.PauseTiming();
        picture work;
        if (!picture_alloc(&work, 6000, 4000, 3)) abort();
        memcpy(work.pixels.get(), src.img.pixels.get(), n);
        state.ResumeTiming();
        int64_t bytes_out = 0;
        const bool ok = picture_resize(&work, 1024, 0) &&
                        encode_file(work, meta, out.c_str(), "webp", opts, &bytes_out);
        if (!ok) {
            state.SkipWithError("resize or encode failed");
            return;
        }
    }
}
BENCHMARK(BM_Resize24MpAndWriteWebp1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GifQuantize12Mp(benchmark::State& state)
{
    const photo_image src(4000, 3000);
    // One index byte per pixel, allocated once outside the timing. Rows are packed, so the stride
    // passed below equals the width, 4000.
    std::vector<uint8_t> idx(static_cast<size_t>(4000) * 3000);
    uint32_t pal[256];
    for (auto _ : state) {
        int count = 0;
        benchmark::DoNotOptimize(gif_quantize(&src.img, idx.data(), 4000, pal, &count));
        benchmark::DoNotOptimize(idx.data());
    }
}
BENCHMARK(BM_GifQuantize12Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain nearest-entry scan over all 256 entries, for comparison with
// the search inside gif_quantize.
void BM_GifFullScan12Mp(benchmark::State& state)
{
    const photo_image src(4000, 3000);
    std::vector<uint8_t> idx(static_cast<size_t>(4000) * 3000);
    uint32_t pal[256];
    // The palette is built once before the loop, which leaves only the scan to be timed.
    if (!gif_quantize(&src.img, idx.data(), 4000, pal, nullptr)) {
        state.SkipWithError("out of memory");
        return;
    }
    for (auto _ : state) {
        const unsigned char* p = src.img.pixels.get();
        for (size_t i = 0; i < idx.size(); ++i, p += 3)
            idx[i] = static_cast<uint8_t>(gif_reference_nearest(pal, p[0], p[1], p[2]));
        benchmark::DoNotOptimize(idx.data());
    }
}
// Each pass compares 12,000,000 pixels with 256 entries, about 3.07 billion comparisons, so the
// iteration count is fixed at two instead of being chosen by the library.
BENCHMARK(BM_GifFullScan12Mp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
