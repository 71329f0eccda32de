// Option values at and past the edges on a small picture: every call gives
// a message or a valid output, within the memory bound; values the options
// table defines (clamped quality, sides that are not positive) must give
// the output it promises.
#include <gtest/gtest.h>

#include <ostream>

#include "hostile/hostile_case.h"
#include "support/fixtures.h"

namespace {

// One row of the table: a call on the small picture and what may come of it. The name becomes part
// of the test's name, so it has to be unique and made of letters, digits and underscores.
struct option_case {
    const char* name;
    const char* options;
    const char* out_ext;
    // With message_or_output both endings are allowed, so those rows leave the size at 0 and no
    // size is asked for.
    outcome what;
    int width;  // expected output size when > 0
    int height;
    // Sorts the row into one of the two instantiations at the end of the file and is also handed
    // to the guard in the test body.
    bool pending;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// option_case; without it a failing row would be printed as raw bytes.
void PrintTo(const option_case& c, std::ostream* os) { *os << c.name; }

// The input is 40x30.
constexpr option_case k_options[] = {
    {"width_int_max", R"({"width":2147483647})", "png", outcome::message_or_output, 0, 0, false},
    {"height_int_max", R"({"height":2147483647})", "png", outcome::message_or_output, 0, 0, false},
    {"both_int_max", R"({"width":2147483647,"height":2147483647})", "jpg", outcome::message_or_output, 0, 0, false},
    {"width_saturated", R"({"width":99999999999999})", "png", outcome::message_or_output, 0, 0, false},
    {"width_minus_one", R"({"width":-1})", "png", outcome::must_succeed, 40, 30, false},
    {"height_minus_one", R"({"height":-1})", "png", outcome::must_succeed, 40, 30, false},
    {"both_int_min", R"({"width":-2147483648,"height":-2147483648})", "png", outcome::must_succeed, 40, 30, false},
    {"width_16500_webp", R"({"width":16500})", "webp", outcome::message_or_output, 0, 0, false},
    {"width_16500_jxl", R"({"width":16500})", "jxl", outcome::message_or_output, 0, 0, false},
    {"width_1_height_16500", R"({"width":1,"height":16500})", "gif", outcome::message_or_output, 0, 0, false},
    {"quality_zero", R"({"quality":0})", "jpg", outcome::must_succeed, 40, 30, false},
    {"quality_minus", R"({"quality":-2147483648})", "webp", outcome::must_succeed, 40, 30, false},
    {"quality_101", R"({"quality":101})", "jxl", outcome::must_succeed, 40, 30, false},
    {"quality_int_max", R"({"quality":2147483647})", "avif", outcome::must_succeed, 40, 30, false},
    {"quality_huge_real", R"({"quality":1e300})", "heic", outcome::must_succeed, 40, 30, false},
    {"dpi_int_max_png", R"({"dpi":2147483647})", "png", outcome::must_succeed, 40, 30, false},
    {"dpi_int_max_tiff", R"({"dpi":2147483647})", "tiff", outcome::must_succeed, 40, 30, false},
    {"dpi_negative_png", R"({"dpi":-5})", "png", outcome::must_succeed, 40, 30, false},
    {"dpi_negative_tiff", R"({"dpi":-2147483648})", "tiff", outcome::must_succeed, 40, 30, false},
};

class HostileOptions : public testing::TestWithParam<option_case> {};

TEST_P(HostileOptions, MessageOrValidOutput)
{
    const option_case& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    temp_dir dir;
    file_call call;
    call.in = dir.file("small.png");
    // The size here and the 40 and 30 in the must_succeed rows belong together: an option such as
    // width -1 is expected to leave the picture at its own size, so changing one means changing
    // the other.
    ASSERT_TRUE(write_png(call.in, 40, 30, 3, pattern_pixels(40, 30, 3)));
    // The output's format is chosen through the extension alone; the options text doesn't name
    // one.
    call.out = dir.file(std::string("out.") + c.out_ext);
    call.options = c.options;
    call.watch_dir = dir.path;
    expectation e;
    e.what = c.what;
    e.width = c.width;
    e.height = c.height;
    // file_case returns its findings as text, and an empty text means none, so a failure prints
    // the reason itself.
    EXPECT_EQ(file_case(current_test_name(), call, e), "");
}

auto option_name = [](const testing::TestParamInfo<option_case>& i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Hostile, HostileOptions, testing::ValuesIn(cases_where_pending(k_options, false)), option_name);
INSTANTIATE_TEST_SUITE_P(HostilePending, HostileOptions, testing::ValuesIn(cases_where_pending(k_options, true)), option_name);
// Each row has pending false at present. Should no instantiation yield a row, GoogleTest would
// otherwise add a failing test for the suite.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileOptions);

}  // namespace
