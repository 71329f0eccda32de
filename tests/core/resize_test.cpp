/*
 * Checks resizing from the size rule up to the pixels. resize_target fills in a missing side from
 * the source's aspect ratio, and picture_resize applies the same rule and replaces the picture's
 * block, size and rows. The remaining tests cover requests that change nothing, alpha, row packing
 * and a failed allocation.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/error.h"
#include "core/resize.h"
#include "support/image_io.h"
#include "support/test_picture.h"

namespace {

// Source size, requested size and expected size; a requested side of 0 or less means it was not
// given.
struct aspect_case {
    int w0, h0, want_w, want_h, w, h;
};

// With one side given the other follows the ratio: 4000x3000 at width 800 gives 800 * 3000 / 4000
// = 600. A side never falls below 1, so 10000x3 at width 1 gives height 1. With both sides given
// the ratio is ignored, as in 640x480 to 100x100.
constexpr aspect_case k_aspect[] = {
    {4000, 3000, 800, 0, 800, 600},   {1000, 333, 100, 0, 100, 33},  {1000, 1, 10, 0, 10, 1},
    {3000, 4000, 0, 400, 300, 400},   {10000, 3, 1, -1, 1, 1},       {640, 480, 100, 100, 100, 100},
    {3, 5, 3000, 0, 3000, 5000},      {1, 1000, 0, 10, 1, 10},
};

TEST(Resize, AspectRule)
{
    for (const auto& c : k_aspect) {
        // resize_target reads the request from these variables and overwrites them with the
        // result, so each case needs its own copies.
        int32_t w = c.want_w, h = c.want_h;
        resize_target(c.w0, c.h0, &w, &h);
        EXPECT_EQ(w, c.w) << c.w0 << "x" << c.h0;
        EXPECT_EQ(h, c.h) << c.w0 << "x" << c.h0;
    }
}

TEST(Resize, WorkedExamplesScaleThePixels)
{
    for (const auto& c : k_aspect) {
        SCOPED_TRACE(std::to_string(c.w0) + "x" + std::to_string(c.h0));
        picture in = make_picture(c.w0, c.h0, 3, pattern_pixels(c.w0, c.h0, 3));
        clear_error();
        ASSERT_EQ(picture_resize(&in, c.want_w, c.want_h), true) << error_text();
        EXPECT_EQ(in.width, c.w);
        EXPECT_EQ(in.height, c.h);
        EXPECT_FALSE(in.has_alpha());
        // The block comes from pixel_block_alloc: zeroed slack behind the rows.
        const size_t n = static_cast<size_t>(c.w) * c.h * 3;
        for (size_t i = 0; i < k_pixel_slack; ++i) ASSERT_EQ(in.pixels.get()[n + i], 0);
    }
}

TEST(Resize, NothingToDoChangesNothing)
{
    struct noop_case {
        int w, h;
    };
    // Neither side given, or a result equal to the source: 40 wide with no height works out to
    // 40x30 again.
    const noop_case cases[] = {{0, 0}, {-1, -7}, {0, -3}, {40, 30}, {40, 0}, {0, 30}};
    for (const auto& c : cases) {
        picture in = make_picture(40, 30, 4, pattern_pixels(40, 30, 4, 9));
        unsigned char* before = in.pixels.get();
        EXPECT_EQ(picture_resize(&in, c.w, c.h), true);
        // The same address shows that the block was not even replaced by an equal copy.
        EXPECT_EQ(in.pixels.get(), before);
        EXPECT_EQ(in.width, 40);
        EXPECT_EQ(in.height, 30);
    }
}

TEST(Resize, RgbaStaysRgbaAndItsAlphaIsScaled)
{
    bytes px = pattern_pixels(16, 16, 4);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) px[(y * 16 + x) * 4 + 3] = x < 8 ? 0 : 255;
    picture in = make_picture(16, 16, 4, px);
    ASSERT_EQ(picture_resize(&in, 37, 5), true) << error_text();
    EXPECT_TRUE(in.has_alpha());
    ASSERT_EQ(in.width, 37);
    ASSERT_EQ(in.height, 5);
    for (int y = 0; y < 5; ++y) {
        const unsigned char* row = in.pixels.get() + y * 37 * 4;
        EXPECT_LE(row[3], 8);                    // left edge transparent
        EXPECT_GE(row[36 * 4 + 3], 247);         // right edge opaque
        // The centre of column 18 maps to 18.5 * 16 / 37 = 8 in the source, exactly the border
        // between transparent and opaque columns.
        const int mid = row[18 * 4 + 3];         // the edge is blended
        EXPECT_GT(mid, 8);
        EXPECT_LT(mid, 247);
    }
}

// Widths whose frame rows carry padding: every packed row holds its own
// source row's colour, nothing from the padding or a neighbour.
TEST(Resize, RowsArePackedWhenFrameRowsArePadded)
{
    for (int channels : {3, 4}) {
        for (auto [w0, w] : {std::pair{33, 65}, {7, 13}, {100, 31}, {1, 3}}) {
            SCOPED_TRACE(std::to_string(channels) + " " + std::to_string(w0) + "->" + std::to_string(w));
            const int h = 9;
            bytes px(static_cast<size_t>(w0) * h * channels);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w0; ++x)
                    for (int c = 0; c < channels; ++c)
                        px[(static_cast<size_t>(y) * w0 + x) * channels + c] =
                            static_cast<unsigned char>(c == 3 ? 255 - y * 10 : 20 + y * 25 + c * 3);
            picture in = make_picture(w0, h, channels, px);
            ASSERT_EQ(picture_resize(&in, w, h), true) << error_text();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < channels; ++c) {
                        const int got = in.pixels.get()[(static_cast<size_t>(y) * w + x) * channels + c];
                        const int want = c == 3 ? 255 - y * 10 : 20 + y * 25 + c * 3;
                        ASSERT_NEAR(got, want, 2) << "row " << y << " col " << x << " ch " << c;
                    }
        }
    }
}

TEST(Resize, FailureLeavesTheRecordAsItWas)
{
    picture in = make_picture(8, 6, 3, pattern_pixels(8, 6, 3));
    unsigned char* before = in.pixels.get();
    // A copy of the pixels is needed because an unchanged address would not reveal overwritten
    // contents.
    const bytes old(before, before + 8 * 6 * 3);
    clear_error();
    // This would need 60000 * 60000 * 3 = 10.8 billion bytes, and the frame allocation refuses it.
    EXPECT_EQ(picture_resize(&in, 60000, 60000), false);
    EXPECT_STREQ(error_text(), "av_frame_get_buffer failed");
    EXPECT_EQ(in.pixels.get(), before);
    EXPECT_EQ(in.width, 8);
    EXPECT_EQ(in.height, 6);
    EXPECT_EQ(bytes(in.pixels.get(), in.pixels.get() + old.size()), old);
}

}  // namespace
