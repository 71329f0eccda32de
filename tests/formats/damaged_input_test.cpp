// Damaged files on every decoding route: cut short at many points or with
// bytes overwritten, each either decodes to a consistent record or fails
// with a message. Run under the sanitizers, this is where reads past a
// buffer or use of unset memory would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "core/error.h"
#include "core/picture.h"
#include "formats/registry.h"
#include "support/dng_fixture.h"
#include "support/fixtures.h"
#include "support/heif_fixture.h"
#include "support/rgbe_fixture.h"

namespace {

// A valid file of the route, as bytes; empty when this build cannot make it.
using maker = bytes (*)(const temp_dir& dir);

bytes png_file(const temp_dir& dir)
{
    const std::string p = dir.file("src.png");
    return write_png(p, 23, 17, 4, pattern_pixels(23, 17, 4, 90)) ? read_file(p) : bytes{};
}

bytes jpeg_file(const temp_dir& dir)
{
    const std::string p = dir.file("src.jpg");
    return write_jpeg(p, 23, 17, 3, pattern_pixels(23, 17, 3)) ? read_file(p) : bytes{};
}

bytes dng_file(const temp_dir& dir)
{
    const std::string p = dir.file("src.dng");
    return write_dng(p) ? read_file(p) : bytes{};
}

bytes heic_file(const temp_dir& dir)
{
    const std::string p = dir.file("src.heic");
    if (!heif_fixture_can_encode(heif_fixture_codec::hevc)) return {};
    return write_heif_fixture(p, heif_fixture_codec::hevc, 24, 16, 4, pattern_pixels(24, 16, 4, 60)) ? read_file(p)
                                                                                                      : bytes{};
}

bytes avif_file(const temp_dir& dir)
{
    const std::string p = dir.file("src.avif");
    if (!heif_fixture_can_encode(heif_fixture_codec::av1)) return {};
    return write_heif_fixture(p, heif_fixture_codec::av1, 24, 16, 3, pattern_pixels(24, 16, 3)) ? read_file(p)
                                                                                                 : bytes{};
}

bytes rgbe_rle(const temp_dir&)
{
    const int w = 40, h = 5;  // wide enough for run-length scanlines
    bytes px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i % 4 == 3 ? 128 + i % 3 : i * 7);
    return rgbe_file(rgbe_standard_lines(w, h), px, w, h, rgbe_coding::rle);
}

struct route_case {
    const char* name;
    const char* ext;
    maker make;
};

const route_case k_routes[] = {
    {"png", "png", png_file},   {"jpeg", "jpg", jpeg_file}, {"dng", "dng", dng_file},
    {"heic", "heic", heic_file}, {"avif", "avif", avif_file}, {"rgbe", "hdr", rgbe_rle},
};

// One decode of `data` written under the route's extension: a success must
// give a whole record, a failure a message (or the route's empty slot
// fallback, which decode_file's callers fill in) and no pixels promised.
void decode_checked(const temp_dir& dir, const char* ext, const bytes& data, const std::string& what)
{
    const std::string path = dir.file(std::string("damaged.") + ext);
    ASSERT_TRUE(write_file(path, data));
    picture img;
    metadata meta;
    clear_error();
    const int ok = decode_file(path.c_str(), &img, &meta);
    if (ok) {
        EXPECT_NE(img.pixels.get(), nullptr) << what;
        EXPECT_GT(img.width, 0) << what;
        EXPECT_GT(img.height, 0) << what;
        // Every pixel byte is readable (the sanitizers check the reads).
        const size_t n = static_cast<size_t>(img.width) * img.height * (img.has_alpha() ? 4 : 3);
        unsigned sum = 0;
        for (size_t i = 0; i < n; ++i) sum += img.pixels.get()[i];
        (void)sum;
    } else {
        EXPECT_NE(error_text(), std::string()) << what;
    }
}

void PrintTo(const route_case& c, std::ostream* os) { *os << c.name; }

class DamagedInput : public testing::TestWithParam<route_case> {};

TEST_P(DamagedInput, CutShortAnywhere)
{
    temp_dir dir;
    const bytes good = GetParam().make(dir);
    if (good.empty()) GTEST_SKIP() << "this build cannot write a " << GetParam().name << " fixture";
    // Every length up to 64 bytes, then about forty more spread to the end.
    std::vector<size_t> cuts;
    for (size_t n = 0; n <= 64 && n < good.size(); ++n) cuts.push_back(n);
    for (size_t n = 65; n < good.size(); n += std::max<size_t>(1, good.size() / 40)) cuts.push_back(n);
    cuts.push_back(good.size() - 1);
    for (size_t n : cuts)
        decode_checked(dir, GetParam().ext, bytes(good.begin(), good.begin() + static_cast<long>(n)),
                       "cut at " + std::to_string(n));
}

TEST_P(DamagedInput, BytesOverwritten)
{
    temp_dir dir;
    const bytes good = GetParam().make(dir);
    if (good.empty()) GTEST_SKIP() << "this build cannot write a " << GetParam().name << " fixture";
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        bytes bad = good;
        const int changes = 1 + round % 8;
        for (int c = 0; c < changes; ++c) {
            const size_t at = rng() % bad.size();
            // Alternate small and extreme values: lengths and sizes are where
            // parsers go wrong.
            bad[at] = static_cast<unsigned char>(c % 2 ? rng() : (rng() % 2 ? 0xff : 0x00));
        }
        decode_checked(dir, GetParam().ext, bad, "round " + std::to_string(round));
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, DamagedInput, testing::ValuesIn(k_routes),
                         [](const testing::TestParamInfo<route_case>& i) { return std::string(i.param.name); });

}  // namespace
