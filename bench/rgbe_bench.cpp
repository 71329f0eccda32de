// Decoding a large RGBE picture, run-length and flat, end to end from disk.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "formats/registry.h"
#include "support/fixtures.h"
// The bench target links only the shared fixture file; the RGBE maker is
// compiled into this translation unit.
#include "support/rgbe_fixture.h"

namespace {

constexpr int k_width = 4096;
constexpr int k_height = 2048;

// A smooth scene over about twenty stops with a little noise, so that the
// run-length planes hold both runs and literals and many exponents occur.
bytes scene_rgbe()
{
    bytes rgbe(static_cast<size_t>(k_width) * k_height * 4);
    unsigned noise = 12345;
    for (int y = 0; y < k_height; ++y)
        for (int x = 0; x < k_width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const double base = std::exp2(20.0 * x / k_width - 12.0) * (1.0 + 0.5 * y / k_height);
            const double rgb[3] = {base, base * 0.8, base * (0.5 + ((noise >> 16) & 7) / 16.0)};
            const double top = std::fmax(rgb[0], std::fmax(rgb[1], rgb[2]));
            int e = 0;
            const double scale = std::frexp(top, &e) * 256.0 / top;
            unsigned char* p = &rgbe[(static_cast<size_t>(y) * k_width + x) * 4];
            for (int k = 0; k < 3; ++k) p[k] = static_cast<unsigned char>(rgb[k] * scale);
            p[3] = static_cast<unsigned char>(e + 128);
        }
    return rgbe;
}

struct bench_files {
    temp_dir dir;
    std::string rle = dir.file("scene_rle.hdr");
    std::string flat = dir.file("scene_flat.hdr");
    bench_files()
    {
        const bytes rgbe = scene_rgbe();
        const auto lines = rgbe_standard_lines(k_width, k_height);
        if (!write_file(rle, rgbe_file(lines, rgbe, k_width, k_height, rgbe_coding::rle)) ||
            !write_file(flat, rgbe_file(lines, rgbe, k_width, k_height, rgbe_coding::flat)))
            abort();
    }
};

const bench_files& files()
{
    static const bench_files f;
    return f;
}

void decode_loop(benchmark::State& state, const std::string& path)
{
    for (auto _ : state) {
        picture img;
        metadata meta;
        if (!decode_file(path.c_str(), &img, &meta)) {
            state.SkipWithError("rgbe decode failed");
            return;
        }
        benchmark::DoNotOptimize(img.pixels);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{k_width} * k_height);
}

void BM_rgbe_decode_rle(benchmark::State& state) { decode_loop(state, files().rle); }
void BM_rgbe_decode_flat(benchmark::State& state) { decode_loop(state, files().flat); }

BENCHMARK(BM_rgbe_decode_rle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgbe_decode_flat)->Unit(benchmark::kMillisecond);

}  // namespace
