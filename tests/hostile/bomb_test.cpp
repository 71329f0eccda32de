// Small files that declare enormous pictures: each conversion is refused
// before the pixels are allocated, with a message that says so, or stays
// within the memory the pixel ceiling promises.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "hostile/hostile_case.h"
#include "support/fixtures.h"
#include "support/heif_fixture.h"
#include "support/hostile_fixtures.h"

namespace {

using bomb_maker = bytes (*)(const temp_dir& dir);

bytes make_rgbe(const temp_dir&) { return rgbe_bomb(); }
bytes make_tiff(const temp_dir&) { return tiff_bomb(); }
bytes make_png(const temp_dir&) { return png_bomb(30000, 30000); }

// A real 24x16 HEIC whose 'ispe' declares 30000x30000.
bytes make_heic(const temp_dir& dir)
{
    if (!heif_fixture_can_encode(heif_fixture_codec::hevc)) return {};
    const std::string p = dir.file("small.heic");
    if (!write_heif_fixture(p, heif_fixture_codec::hevc, 24, 16, 3, pattern_pixels(24, 16, 3))) return {};
    return heif_declared_size(read_file(p), 30000, 30000);
}

struct bomb_case {
    const char* name;
    bomb_maker make;
    const char* in_name;
    const char* out_ext;
    const char* options;
    // What the call must give: a refusal whose message starts with this, any
    // refusal when "", or (null) a refusal or a valid output within the
    // memory bound: 16000x16000 is within the default ceiling, and only the
    // writers that would need more memory than it promises refuse it.
    const char* refusal;
    bool pending;  // fails on today's code
};

void PrintTo(const bomb_case& c, std::ostream* os) { *os << c.name; }

constexpr bomb_case k_bombs[] = {
    {"rgbe_27000_width100_png", make_rgbe, "bomb.hdr", "png", R"({"width":100})", "picture too large: ", false},
    {"rgbe_27000_no_ceiling", make_rgbe, "bomb.hdr", "png", R"({"width":100,"max_pixels":0})",
     "picture too large for the scaler: ", false},
    {"tiff_16000_jxl", make_tiff, "bomb.tiff", "jxl", "", "picture too large: ", false},
    {"tiff_16000_avif", make_tiff, "bomb.tiff", "avif", "", "picture too large: ", false},
    {"tiff_16000_heic", make_tiff, "bomb.tiff", "heic", "", "picture too large: ", false},
    {"tiff_16000_webp", make_tiff, "bomb.tiff", "webp", "", nullptr, false},
    {"tiff_16000_png", make_tiff, "bomb.tiff", "png", "", nullptr, false},
    // FFmpeg's PNG decoder refuses a side this large itself, before pixmill
    // sees the size, with its usual message.
    {"png_30000_webp", make_png, "bomb.png", "webp", "", "", false},
    {"heic_canvas_30000_png", make_heic, "bomb.heic", "png", "", "picture too large: ", false},
};

class HostileBomb : public testing::TestWithParam<bomb_case> {};

TEST_P(HostileBomb, RefusedOrWithinTheMemoryBound)
{
    const bomb_case& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    temp_dir dir;
    // The cases that decode a whole 16000 x 16000 picture take gigabytes of
    // shadow memory under a sanitizer, several at once under ctest -j: they
    // prove the memory bound, which a sanitizer build cannot measure anyway.
    if (under_sanitizer() && strncmp(c.name, "tiff_16000", 10) == 0)
        GTEST_SKIP() << "a 16000 x 16000 decode under a sanitizer";
    const bytes data = c.make(dir);
    if (data.empty()) GTEST_SKIP() << "this build cannot make the fixture";
    const std::string in = dir.file(c.in_name);
    ASSERT_TRUE(write_file(in, data));
    file_call call;
    call.in = in;
    call.out = dir.file(std::string("out.") + c.out_ext);
    call.options = c.options;
    call.watch_dir = dir.path;
    expectation e;
    e.what = c.refusal ? outcome::must_fail : outcome::message_or_output;
    if (c.refusal) e.message_prefix = c.refusal;
    // Without a ceiling the picture itself may take what memory allows;
    // what is checked then is that the scaler refuses it rather than crash.
    if (strstr(c.options, "\"max_pixels\":0")) e.peak_limit_kib = int64_t{3} << 20;
    EXPECT_EQ(file_case(current_test_name(), call, e), "");
    if (c.refusal) {
        EXPECT_FALSE(file_exists(call.out)) << "a refused conversion leaves no output";
    }
}

TEST(HostileBombFixture, SizesAreTheAdvertisedOnes)
{
    EXPECT_EQ(rgbe_bomb().size(), 57u);
    EXPECT_EQ(tiff_bomb().size(), 186u);
    EXPECT_LT(png_bomb(30000, 30000).size(), 100u);
}

auto bomb_name = [](const testing::TestParamInfo<bomb_case>& i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Hostile, HostileBomb, testing::ValuesIn(cases_where_pending(k_bombs, false)), bomb_name);
INSTANTIATE_TEST_SUITE_P(HostilePending, HostileBomb, testing::ValuesIn(cases_where_pending(k_bombs, true)), bomb_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileBomb);

}  // namespace
