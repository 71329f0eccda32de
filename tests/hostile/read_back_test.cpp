// The suite's own reader must accept what every writer makes, at a size
// whose ICO entries lie beyond the first kilobytes: a hostile case that
// succeeds is judged by it.
#include <gtest/gtest.h>

#include "hostile/hostile_case.h"
#include "support/fixtures.h"
#include "support/hostile_fixtures.h"

namespace {

class HostileReadBack : public testing::TestWithParam<const char*> {};

TEST_P(HostileReadBack, EveryWriterReadsBack)
{
    temp_dir dir;
    file_call call;
    call.in = dir.file("noise.png");
    ASSERT_TRUE(write_png(call.in, 130, 70, 4, noise_pixels(130, 70, 4, 3)));
    call.out = dir.file(std::string("out.") + GetParam());
    expectation e;
    e.what = outcome::must_succeed;
    if (std::string(GetParam()) != "ico") {
        e.width = 130;
        e.height = 70;
    }
    EXPECT_EQ(file_case(current_test_name(), call, e), "");
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileReadBack,
                         testing::Values("png", "jpg", "jpeg", "bmp", "tiff", "tif", "webp", "gif", "tga", "targa",
                                         "jxl", "heic", "heif", "avif", "ico"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
