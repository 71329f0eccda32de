/*
 * Tests the GIF quantizer in its steps and as a whole. gif_subdivide cuts the picture into
 * rectangles by position, not by colour; gif_palette turns the mean colour of each rectangle into
 * an entry; gif_map gives every pixel the index of its nearest entry. gif_quantize is checked for
 * the combined result: palette, indices and count. Regions are half-open and their order matters,
 * because region i supplies entry i.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "ops/gif_quantize.h"
#include "support/gif_reference.h"
#include "support/image_io.h"
#include "support/test_picture.h"

namespace {

struct rgb {
    unsigned char r, g, b;
};

// A picture whose pixel (x, y) is colour(x, y); channels 3 or 4 (alpha 0).
template <typename F>
bytes colour_pixels(int w, int h, int channels, F colour)
{
    bytes px(static_cast<size_t>(w) * h * channels, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const rgb c = colour(x, y);
            // Rows are packed without padding: with 5 columns and 3 channels, pixel (2, 1) starts
            // at byte (5 + 2) * 3 = 21.
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * channels];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    return px;
}

// Keeps the order in which gif_subdivide returned the regions; the buffer must have room for
// k_gif_max_regions.
std::vector<gif_region> subdivide(const picture& img)
{
    gif_region r[k_gif_max_regions];
    const int n = gif_subdivide(&img, r);
    return std::vector<gif_region>(r, r + n);
}

// Compares position by position, so the same rectangles in another order count as different.
bool same(const std::vector<gif_region>& a, const std::vector<gif_region>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x0 != b[i].x0 || a[i].x1 != b[i].x1 || a[i].y0 != b[i].y0 || a[i].y1 != b[i].y1) return false;
    return true;
}

TEST(GifQuantize, OneColourGivesOneRegionEverywhere)
{
    for (int channels : {3, 4}) {
        for (auto [w, h] : {std::pair{1, 1}, {37, 23}, {1, 300}}) {
            bytes px = colour_pixels(w, h, channels, [](int, int) { return rgb{10, 20, 30}; });
            if (channels == 4)  // alpha only widens the stride
                for (size_t i = 3; i < px.size(); i += 4) px[i] = static_cast<unsigned char>(i);
            picture in = make_picture(w, h, channels, px);
            // Prefilled with 99 so that an index left unwritten can't pass for the expected 0.
            std::vector<uint8_t> idx(static_cast<size_t>(w) * h, 99);
            uint32_t pal[256];
            int count = 0;
            ASSERT_EQ(gif_quantize(&in, idx.data(), w, pal, &count), 1);
            EXPECT_EQ(count, 1);
            // All 256 entries are checked: with one region, the 255 spare ones repeat its colour,
            // 10, 20, 30 in hex behind an alpha of FF.
            for (uint32_t e : pal) EXPECT_EQ(e, 0xFF0A141Eu);
            for (uint8_t i : idx) EXPECT_EQ(i, 0);
        }
    }
}

TEST(GifQuantize, FirstCutFollowsTheWidestChannel)
{
    struct cut_case {
        const char* name;
        rgb first;   // left or top half
        rgb second;  // right or bottom half
        bool split_columns;
    };
    // A widest red range cuts between columns, green or blue between rows, and red wins a tie with
    // green. Each half has a single colour, so one cut ends the work with exactly two regions.
    const cut_case cases[] = {
        {"red", {0, 50, 50}, {100, 50, 50}, true},
        {"green", {50, 0, 50}, {50, 100, 50}, false},
        {"blue", {50, 50, 0}, {50, 50, 100}, false},
        {"red ties green", {0, 0, 50}, {100, 100, 50}, true},
        {"green ties blue", {50, 0, 0}, {50, 100, 100}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes px = colour_pixels(8, 8, 3, [&](int x, int y) {
            return (c.split_columns ? x : y) < 4 ? c.first : c.second;
        });
        picture in = make_picture(8, 8, 3, px);
        const std::vector<gif_region> want =
            c.split_columns ? std::vector<gif_region>{{0, 4, 0, 8}, {4, 8, 0, 8}}
                            : std::vector<gif_region>{{0, 8, 0, 4}, {0, 8, 4, 8}};
        EXPECT_TRUE(same(subdivide(in), want));

        std::vector<uint8_t> idx(64);
        uint32_t pal[256];
        // A null count is allowed when the caller does not need the number of regions.
        ASSERT_EQ(gif_quantize(&in, idx.data(), 8, pal, nullptr), 1);
        EXPECT_EQ(pal[0], gif_pal8_entry(c.first.r, c.first.g, c.first.b));
        EXPECT_EQ(pal[1], gif_pal8_entry(c.second.r, c.second.g, c.second.b));
        // Spare entries copy entry 0. Pixels of the first colour still get index 0 below, because
        // equal distances go to the lowest index.
        for (int i = 2; i < 256; ++i) EXPECT_EQ(pal[i], pal[0]);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) EXPECT_EQ(idx[y * 8 + x], (c.split_columns ? x : y) < 4 ? 0 : 1);
    }
}

TEST(GifQuantize, StopRules)
{
    // A sampled range of 7 is flat; only every fourth column and row is seen.
    const bytes narrow = colour_pixels(16, 16, 3, [](int x, int) { return rgb{static_cast<unsigned char>(x / 2), 9, 9}; });
    // White sits only where neither coordinate is a multiple of four, so the samples see nothing
    // but black and the region counts as flat.
    const bytes hidden = colour_pixels(16, 16, 3, [](int x, int y) {
        return x % 4 && y % 4 ? rgb{255, 255, 255} : rgb{0, 0, 0};
    });
    // A region one column wide whose red varies most cannot be cut: stop,
    // although the column's green would allow a horizontal cut.
    const bytes column = colour_pixels(1, 40, 3, [](int, int y) {
        return rgb{static_cast<unsigned char>(y * 6), static_cast<unsigned char>(y * 5), 0};
    });
    picture a = make_picture(16, 16, 3, narrow), b = make_picture(16, 16, 3, hidden), c = make_picture(1, 40, 3, column);
    EXPECT_EQ(subdivide(a).size(), 1u);
    EXPECT_EQ(subdivide(b).size(), 1u);
    EXPECT_EQ(subdivide(c).size(), 1u);

    // Four stripes four columns wide: after three cuts the largest regions
    // tie and the earliest, a single stripe, is flat, which ends everything.
    const unsigned char reds[4] = {0, 60, 120, 180};
    const bytes stripes = colour_pixels(16, 4, 3, [&](int x, int) { return rgb{reds[x / 4], 7, 7}; });
    picture s = make_picture(16, 4, 3, stripes);
    // The order shows how cuts are stored: the first half keeps its place and the second goes to
    // the end. 0-16 becomes 0-8 and 8-16; cutting 0-8 appends 4-8, then cutting 8-16 appends
    // 12-16.
    EXPECT_TRUE(same(subdivide(s), {{0, 4, 0, 4}, {8, 12, 0, 4}, {4, 8, 0, 4}, {12, 16, 0, 4}}));
}

TEST(GifQuantize, ManyColoursStayWithin256TilingRegions)
{
    // A fixed seed repeats the same pictures on every run.
    std::mt19937 rng(7);
    // The sizes include strips one or seven pixels across and a picture of 6 pixels, which has
    // fewer than 256 to share out.
    for (auto [w, h] : {std::pair{300, 200}, {1001, 7}, {7, 1001}, {2, 3}, {640, 1}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        bytes px(static_cast<size_t>(w) * h * 3);
        for (auto& v : px) v = static_cast<unsigned char>(rng());
        picture in = make_picture(w, h, 3, px);
        const std::vector<gif_region> regions = subdivide(in);
        ASSERT_GE(regions.size(), 1u);
        ASSERT_LE(regions.size(), 256u);
        // Counts how many regions hold each pixel. A count of 1 everywhere rules out both gaps and
        // overlaps.
        std::vector<int> cover(static_cast<size_t>(w) * h, 0);
        for (const auto& r : regions) {
            // Must come before the counting loop, which would write outside cover for a region
            // beyond the picture.
            ASSERT_TRUE(0 <= r.x0 && r.x0 < r.x1 && r.x1 <= w && 0 <= r.y0 && r.y0 < r.y1 && r.y1 <= h);
            for (int y = r.y0; y < r.y1; ++y)
                for (int x = r.x0; x < r.x1; ++x) ++cover[static_cast<size_t>(y) * w + x];
        }
        for (int n : cover) ASSERT_EQ(n, 1);
    }
}

TEST(GifQuantize, MeansUse64BitSumsAndTruncate)
{
    // 4200 x 4200 x 255 exceeds 32 bits.
    const int side = 4200;
    // The red sum is 4498200000. Kept in 32 bits it would wrap to 203232704, and the mean would
    // come out as 11 instead of 255.
    const bytes white = colour_pixels(side, side, 3, [](int, int) { return rgb{255, 254, 253}; });
    picture big = make_picture(side, side, 3, white);
    gif_region whole{0, side, 0, side};
    uint32_t pal[256];
    gif_palette(&big, &whole, 1, pal);
    EXPECT_EQ(pal[0], gif_pal8_entry(255, 254, 253));

    // The channel sums are 2, 4 and 6 over three pixels. Rounding to nearest would turn the first
    // mean into 1; truncating gives 0.
    const bytes px = {1, 2, 3, 1, 2, 3, 0, 0, 0};  // means 2/3, 4/3, 6/3
    picture small = make_picture(3, 1, 3, px);
    gif_region row{0, 3, 0, 1};
    gif_palette(&small, &row, 1, pal);
    EXPECT_EQ(pal[0], gif_pal8_entry(0, 1, 2));
}

TEST(GifQuantize, PaletteIsPal8Layout)
{
    const uint32_t e = gif_pal8_entry(0x11, 0x22, 0x33);
    EXPECT_EQ(e, 0xFF112233u);
    unsigned char b[4];
    // The integer value is the same on any machine, but its bytes in memory are not, so the B, G,
    // R, A order is checked only on little-endian ones.
    memcpy(b, &e, 4);
    if constexpr (std::endian::native == std::endian::little) {
        EXPECT_EQ(b[0], 0x33);
        EXPECT_EQ(b[1], 0x22);
        EXPECT_EQ(b[2], 0x11);
        EXPECT_EQ(b[3], 0xFF);
    }
}

// The fast search gives exactly the entry of the full scan, ties included.
TEST(GifQuantize, NearestEntryMatchesTheFullScan)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Narrow value ranges make equal distances and repeated entries common.
        const int spread = round % 2 ? 256 : 6;
        const int base = round % 2 ? 0 : 120;
        auto value = [&] { return static_cast<int>(base + rng() % spread); };
        uint32_t pal[256];
        const int distinct = 1 + static_cast<int>(rng() % 256);
        // Entries from distinct on copy one of the first distinct entries, which are already set
        // by then, so repeated colours appear at higher indices.
        for (int i = 0; i < 256; ++i)
            pal[i] = i < distinct ? gif_pal8_entry(value(), value(), value()) : pal[rng() % distinct];
        const int w = 61, h = 17;
        bytes px(static_cast<size_t>(w) * h * 3);
        // Every fourth round takes the pixels from the palette's narrow range as well; the others
        // spread them over 0 to 255, often far from any entry.
        for (auto& v : px) v = static_cast<unsigned char>(round % 4 == 0 ? value() : static_cast<int>(rng() % 256));
        picture in = make_picture(w, h, 3, px);
        std::vector<uint8_t> idx(static_cast<size_t>(w) * h);
        ASSERT_EQ(gif_map(&in, pal, idx.data(), w), 1);
        for (size_t i = 0; i < idx.size(); ++i)
            ASSERT_EQ(idx[i], gif_reference_nearest(pal, px[3 * i], px[3 * i + 1], px[3 * i + 2])) << i;
    }
}

TEST(GifQuantize, TiesGoToTheLowestIndex)
{
    uint32_t pal[256];
    // Black is far from the pixel, so only the three entries set next compete. Each differs from
    // it by 1 in red alone, and the lowest of their indices, 3, must win.
    for (auto& e : pal) e = gif_pal8_entry(0, 0, 0);
    pal[3] = gif_pal8_entry(99, 100, 100);
    pal[5] = gif_pal8_entry(101, 100, 100);
    pal[7] = gif_pal8_entry(99, 100, 100);
    const bytes px = {100, 100, 100};
    picture in = make_picture(1, 1, 3, px);
    uint8_t idx = 0;
    ASSERT_EQ(gif_map(&in, pal, &idx, 1), 1);
    EXPECT_EQ(idx, 3);
}

TEST(GifQuantize, IndicesFollowTheStride)
{
    // Halving 5 columns cuts at x = 2, exactly where the colour changes, so both means are pure
    // colours.
    const bytes px = colour_pixels(5, 3, 3, [](int x, int) { return x < 2 ? rgb{0, 0, 0} : rgb{200, 0, 0}; });
    picture in = make_picture(5, 3, 3, px);
    std::vector<uint8_t> idx(3 * 32, 0xEE);
    uint32_t pal[256];
    ASSERT_EQ(gif_quantize(&in, idx.data(), 32, pal, nullptr), 1);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 32; ++x) {
            if (x >= 5) {
                EXPECT_EQ(idx[y * 32 + x], 0xEE);  // padding untouched
                continue;
            }
            // Looks the colour up through the index, so the test does not depend on which entry
            // holds which colour.
            EXPECT_EQ(pal[idx[y * 32 + x]], x < 2 ? gif_pal8_entry(0, 0, 0) : gif_pal8_entry(200, 0, 0));
        }
}

}  // namespace
