/*
 * These tests feed palette_adaptive synthetic pictures and judge the palette and indices it
 * returns. Most go through run, which gathers the outputs in a palette_result, and expand, which
 * turns the indices back into pixels to compare with the source. Pictures with few enough colours
 * must come back exactly; richer ones are held to an error limit, to nearest-entry mapping or to
 * local averages when dithered. Other tests cover the transparent entry, padded index rows and
 * refused shapes. The last one sends the result through FFmpeg's GIF encoder and reads the file
 * back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <ostream>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/av_holders.h"
#include "core/holders.h"
#include "ops/palette.h"
#include "support/fixtures.h"
#include "support/image_io.h"

namespace {

// The starting values of used and transparent are ones no test expects. As -1 is a real answer for
// transparent, meaning that there is no such entry, it starts at -2 so that an output left
// unwritten shows up.
struct palette_result {
    bool ok = false;
    std::vector<uint8_t> indices;
    uint32_t palette[256] = {};
    int used = -1;
    int transparent = -2;
};

// The index stride equals the width, so indices has no padding and pixel (x, y) is at y * w + x. A
// refusal is passed on in ok, which callers check before they use the rest.
palette_result run(const bytes& px, int w, int h, int channels, bool dither)
{
    palette_result r;
    r.indices.assign(static_cast<size_t>(w) * h, 0);
    r.ok = palette_adaptive(px.data(), w, h, channels, dither, r.indices.data(), w, r.palette, &r.used,
                            &r.transparent);
    return r;
}

// The picture the indices give, as packed pixels of `channels` bytes (alpha
// from the palette entry).
bytes expand(const palette_result& r, int w, int h, int channels)
{
    bytes out(static_cast<size_t>(w) * h * channels);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        // Entries are packed as alpha, red, green, blue from the top byte down: 0xFFFF0202 gives
        // red 255, green 2, blue 2 and alpha 255.
        const uint32_t e = r.palette[r.indices[i]];
        out[i * channels + 0] = static_cast<unsigned char>(e >> 16);
        out[i * channels + 1] = static_cast<unsigned char>(e >> 8);
        out[i * channels + 2] = static_cast<unsigned char>(e);
        if (channels == 4) out[i * channels + 3] = static_cast<unsigned char>(e >> 24);
    }
    return out;
}

// PSNR over the colour bytes of two pictures of `channels` bytes a pixel.
double psnr(const bytes& a, const bytes& b, int channels)
{
    // n counts colour bytes and not pixels, so se / n is the mean squared error per byte. Being
    // off by one in every byte gives 10 * log10(65025), about 48.1 dB.
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += channels)
        for (int c = 0; c < 3; ++c, ++n) {
            const double d = static_cast<double>(a[i + c]) - b[i + c];
            se += d * d;
        }
    // Equal pictures would divide by zero below; infinity passes any lower limit.
    if (se == 0) return INFINITY;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// Smooth colour fields, an edge and sensor-like noise: far more than 256
// colours, spread the way a photograph spreads them.
bytes photo_like(int w, int h, int channels, unsigned seed = 7)
{
    // The fill with 255 leaves the alpha byte opaque in four-channel pictures, since the loop
    // writes just the three colour bytes.
    bytes px(static_cast<size_t>(w) * h * channels, 255);
    // The fixed seed makes the picture repeatable. Three noise values are drawn per pixel whatever
    // the channel count, so the 3 and 4 channel forms have the same colours.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = static_cast<double>(x) / w;
            const double v = static_cast<double>(y) / h;
            double c[3] = {40 + 180 * u + 20 * std::sin(9 * v), 60 + 120 * v * v + 50 * std::sin(5 * u + 2 * v),
                           200 - 150 * u * v};
            // The disc's radius grows with the picture: at 640x480 the squared limit is 15360, a
            // radius of about 124 pixels.
            if ((x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < w * h / 20) {
                c[0] = 230 - 60 * v;  // a warm disc in front
                c[1] = 120 + 40 * u;
                c[2] = 40;
            }
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * channels];
            // Noise can push a value past either end, and without the clamp the cast would wrap
            // it, turning a bright pixel dark.
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<unsigned char>(std::clamp(std::lround(c[k] + noise(rng)), 0L, 255L));
        }
    return px;
}

// n distinct colours in runs of three pixels, like a flat logo; colour 0 is
// the pure red a logo must keep.
bytes logo_like(int w, int h, int n, int channels)
{
    bytes px(static_cast<size_t>(w) * h * channels, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int k = static_cast<int>(((static_cast<size_t>(y) * w + x) / 3) % n);
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * channels];
            if (k == 0) {
                p[0] = 255;
                p[1] = 2;
                p[2] = 2;
            } else {
                p[0] = static_cast<unsigned char>(k * 37);
                p[1] = static_cast<unsigned char>(k);
                p[2] = static_cast<unsigned char>(255 - k);
            }
        }
    return px;
}

size_t distinct_colours(const bytes& px, int channels)
{
    std::set<uint32_t> s;
    // Alpha is left out of the key, so pixels that differ in alpha alone count as one colour.
    for (size_t i = 0; i < px.size(); i += channels) s.insert((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
    return s.size();
}

struct exact_case {
    const char* name;
    int w;
    int h;
    int colours;
    int channels;
};

// Parameters print by name: their padding bytes are never set.
void PrintTo(const exact_case& c, std::ostream* os) { *os << c.name; }

class PaletteExact : public ::testing::TestWithParam<exact_case> {};

TEST_P(PaletteExact, FewColoursComeBackExactly)
{
    const exact_case& c = GetParam();
    const bytes px = logo_like(c.w, c.h, c.colours, c.channels);
    // Guards the test's own input: a picture too small for its colour count would make the checks
    // below meaningless.
    ASSERT_EQ(distinct_colours(px, c.channels), static_cast<size_t>(c.colours));
    // When each colour has its own entry there is no error to spread, so dithering must give the
    // same picture as plain mapping.
    for (bool dither : {false, true}) {
        const palette_result r = run(px, c.w, c.h, c.channels, dither);
        ASSERT_TRUE(r.ok) << error_text();
        EXPECT_EQ(r.used, c.colours);
        EXPECT_EQ(r.transparent, -1);
        EXPECT_EQ(expand(r, c.w, c.h, c.channels), px) << "dither " << dither;
        // The red of the first pixel is the first entry, unchanged.
        EXPECT_EQ(r.palette[0], 0xFFFF0202u);
        // The set drops duplicates, so its size shows that no colour takes up two entries.
        std::set<uint32_t> entries(r.palette, r.palette + r.used);
        EXPECT_EQ(entries.size(), static_cast<size_t>(c.colours));
        // Entries past used are opaque black, not left as they were.
        for (int i = r.used; i < 256; ++i) EXPECT_EQ(r.palette[i], 0xFF000000u) << i;
    }
}

// full256 sits exactly at the limit of the exact palette, and column checks a picture one pixel
// wide. The 1x700 column is long enough for 200 colours in runs of three, which take 600 pixels.
INSTANTIATE_TEST_SUITE_P(Sizes, PaletteExact,
                         ::testing::Values(exact_case{"one", 1, 1, 1, 3}, exact_case{"logo250", 97, 61, 250, 3},
                                           exact_case{"logo250rgba", 97, 61, 250, 4},
                                           exact_case{"full256", 80, 64, 256, 3},
                                           exact_case{"column", 1, 700, 200, 3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Palette, OneColourMoreIsReducedToNearbyColours)
{
    // With 257 colours at least two must share an entry, so an exact result is impossible.
    const bytes px = logo_like(97, 61, 257, 3);
    const palette_result r = run(px, 97, 61, 3, false);
    ASSERT_TRUE(r.ok) << error_text();
    EXPECT_LE(r.used, 256);
    EXPECT_GT(r.used, 200);
    // 50 dB allows a mean squared error of about 0.65 per colour byte. The lower limit on used
    // catches a reduction that gives up far more entries than it has to.
    EXPECT_GT(psnr(px, expand(r, 97, 61, 3), 3), 50.0);
}

TEST(Palette, PhotographicPictureKeepsItsLook)
{
    const int w = 640;
    const int h = 480;
    const bytes px = photo_like(w, h, 3);
    ASSERT_GT(distinct_colours(px, 3), 20000u);
    const palette_result plain = run(px, w, h, 3, false);
    ASSERT_TRUE(plain.ok) << error_text();
    EXPECT_EQ(plain.used, 256);
    EXPECT_GT(psnr(px, expand(plain, w, h, 3), 3), 36.0);
    const palette_result dithered = run(px, w, h, 3, true);
    ASSERT_TRUE(dithered.ok) << error_text();
    // The limit is a little lower than for plain mapping, since diffusing the error makes single
    // pixels less accurate in exchange for better averages.
    EXPECT_GT(psnr(px, expand(dithered, w, h, 3), 3), 35.5);
}

// A picture of one hue with fine grain spans few histogram cells but many
// colours: the palette still fills all 256 entries from its own colours.
TEST(Palette, NarrowColourRangeUsesEveryEntry)
{
    const int w = 400;
    const int h = 300;
    bytes px(static_cast<size_t>(w) * h * 3);
    std::mt19937 rng(9);
    std::normal_distribution<double> grain(0.0, 2.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            // The base runs from 150 to just under 158 and the grain has a deviation of 2, so
            // values stay far from 0 and 255 and need no clamp.
            const double base = 150 + 8.0 * x / w;
            p[0] = static_cast<unsigned char>(std::lround(base + grain(rng)));
            p[1] = static_cast<unsigned char>(std::lround(base + 1 + grain(rng)));
            p[2] = static_cast<unsigned char>(std::lround(base - 3 + grain(rng)));
        }
    ASSERT_GT(distinct_colours(px, 3), 2000u);
    const palette_result r = run(px, w, h, 3, false);
    ASSERT_TRUE(r.ok) << error_text();
    EXPECT_EQ(r.used, 256);
    // used alone could count repeated entries; the set shows that the 256 entries really differ.
    EXPECT_EQ(std::set<uint32_t>(r.palette, r.palette + 256).size(), 256u);
    // 51 dB is a mean squared error of about 0.52 per colour byte. Such a tight limit is fair
    // because the colours lie so close together.
    EXPECT_GT(psnr(px, expand(r, w, h, 3), 3), 51.0);
}

// Each pixel takes the entry nearest its own colour: checked against a scan
// of every entry in use (lowest index on ties).
TEST(Palette, PlainMappingIsTheNearestEntry)
{
    const int w = 300;
    const int h = 200;
    const bytes px = photo_like(w, h, 3, 11);
    const palette_result r = run(px, w, h, 3, false);
    ASSERT_TRUE(r.ok) << error_text();
    for (size_t i = 0; i < r.indices.size(); ++i) {
        int best = INT_MAX;
        int best_j = -1;
        for (int j = 0; j < r.used; ++j) {
            const int dr = px[i * 3] - static_cast<int>((r.palette[j] >> 16) & 0xFF);
            const int dg = px[i * 3 + 1] - static_cast<int>((r.palette[j] >> 8) & 0xFF);
            const int db = px[i * 3 + 2] - static_cast<int>(r.palette[j] & 0xFF);
            // The largest possible distance is 3 * 255 * 255 = 195075, well within an int.
            const int d = dr * dr + dg * dg + db * db;
            // The strict comparison keeps the first of several equally near entries, which gives
            // the lowest index on ties.
            if (d < best) {
                best = d;
                best_j = j;
            }
        }
        ASSERT_EQ(r.indices[i], best_j) << "pixel " << i;
    }
}

// Error diffusion trades per-pixel error for local averages that follow the
// source: over 8x8 blocks its mean colour must be closer than the plain
// mapping's, and every index must name an entry in use.
TEST(Palette, DitherFollowsLocalAverages)
{
    // Sides of 256 let x and y run through each byte value without wrapping, and they divide
    // evenly into 8x8 blocks, so the block loops stay inside the picture.
    const int w = 256;
    const int h = 256;
    // A smooth field with many colours and no noise, where plain mapping
    // bands.
    bytes px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<unsigned char>(x);
            p[1] = static_cast<unsigned char>(y);
            p[2] = static_cast<unsigned char>((x + y) / 2);
        }
    const palette_result plain = run(px, w, h, 3, false);
    const palette_result dithered = run(px, w, h, 3, true);
    ASSERT_TRUE(plain.ok && dithered.ok) << error_text();
    // Equal indices would mean that the dither flag had no effect.
    EXPECT_NE(plain.indices, dithered.indices);
    for (uint8_t i : dithered.indices) ASSERT_LT(i, dithered.used);

    auto block_error = [&](const palette_result& r) {
        const bytes out = expand(r, w, h, 3);
        double total = 0;
        for (int by = 0; by < h; by += 8)
            for (int bx = 0; bx < w; bx += 8)
                for (int c = 0; c < 3; ++c) {
                    // Differences are summed with their signs so that opposite errors cancel. If a
                    // source value of 100 is shown half as 96 and half as 104, the block's error
                    // is 0, while showing it as 96 throughout gives 4.
                    double d = 0;
                    for (int y = by; y < by + 8; ++y)
                        for (int x = bx; x < bx + 8; ++x) {
                            const size_t k = (static_cast<size_t>(y) * w + x) * 3 + c;
                            d += static_cast<double>(out[k]) - px[k];
                        }
                    // The absolute value is taken after averaging over the 64 pixels; taking it
                    // per pixel would measure the very error that dithering is allowed to add.
                    total += std::fabs(d / 64);
                }
        return total;
    };
    // Dithering must at least halve the summed block error, not merely lower it.
    EXPECT_LT(block_error(dithered), 0.5 * block_error(plain));
}

struct alpha_case {
    const char* name;
    bool photo;  // many colours: the reduced palette, else the exact one
    bool dither;
};

// Parameters print by name: their padding bytes are never set.
void PrintTo(const alpha_case& c, std::ostream* os) { *os << c.name; }

class PaletteAlpha : public ::testing::TestWithParam<alpha_case> {};

// Alpha below 128 is transparent, 128 and above opaque, in both palettes.
TEST_P(PaletteAlpha, ClearPixelsShareTheTransparentEntry)
{
    const alpha_case& c = GetParam();
    const int w = 160;
    const int h = 120;
    // The logo has 255 colours and not 256 because the transparent entry takes one place in the
    // palette.
    bytes px = c.photo ? photo_like(w, h, 4) : logo_like(w, h, 255, 4);
    // Tiles of 10x10 pixels along every third diagonal are clear, so transparent and opaque areas
    // meet all over the picture.
    auto clear = [&](int x, int y) { return (x / 10 + y / 10) % 3 == 0; };
    // Alpha varies within both groups, from 0 to 127 in clear tiles and from 128 to 255 elsewhere.
    // A test for exactly 0 or exactly 255 would sort many of these pixels wrongly.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[(static_cast<size_t>(y) * w + x) * 4 + 3] = clear(x, y)
                                                               ? static_cast<unsigned char>((x * 7 + y) % 128)
                                                               : static_cast<unsigned char>(128 + (x + y) % 128);
    const palette_result r = run(px, w, h, 4, c.dither);
    ASSERT_TRUE(r.ok) << error_text();
    ASSERT_EQ(r.transparent, 0);
    EXPECT_EQ(r.palette[0] >> 24, 0u);
    // The loop covers all the other entries, used or not, so entry 0 is the single transparent
    // one.
    for (int i = 1; i < 256; ++i) EXPECT_EQ(r.palette[i] >> 24, 0xFFu) << i;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t i = r.indices[static_cast<size_t>(y) * w + x];
            if (clear(x, y)) {
                ASSERT_EQ(i, 0) << x << "," << y;
            } else {
                // An opaque pixel must not get index 0 even if its colour is close to that
                // entry's, or it would vanish from the picture.
                ASSERT_TRUE(i > 0 && i < r.used) << x << "," << y;
            }
        }
    if (!c.photo) {
        // 255 opaque colours beside the transparent entry still fit exactly.
        EXPECT_EQ(r.used, 256);
        const bytes out = expand(r, w, h, 4);
        for (size_t k = 0; k < px.size(); k += 4) {
            // Clear pixels are skipped because the shared entry does not keep their colours. Three
            // bytes are compared, as the source alpha may be 128 while an opaque entry gives 255.
            if (px[k + 3] >= 128) {
                ASSERT_EQ(memcmp(&out[k], &px[k], 3), 0) << k / 4;
            }
        }
    } else {
        // The transparent entry counts towards used, which leaves 255 entries for the photo's
        // colours.
        EXPECT_EQ(r.used, 256);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PaletteAlpha,
                         ::testing::Values(alpha_case{"exact", false, false}, alpha_case{"reduced", true, false},
                                           alpha_case{"reduced_dithered", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Palette, OpaqueAlphaHasNoTransparentEntry)
{
    // Having an alpha channel is not enough to reserve an entry; without a clear pixel the 256
    // entries all go to colours.
    const bytes px = photo_like(90, 70, 4);  // alpha 255 everywhere
    const palette_result r = run(px, 90, 70, 4, false);
    ASSERT_TRUE(r.ok) << error_text();
    EXPECT_EQ(r.transparent, -1);
    EXPECT_EQ(r.used, 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(r.palette[i] >> 24, 0xFFu);
}

TEST(Palette, AllClearPictureHasOnlyTheTransparentEntry)
{
    bytes px(static_cast<size_t>(5) * 4 * 4, 0);
    // Writes the first byte of each pixel and leaves alpha at 0. The pixels thus differ in colour
    // and must still collapse into a single entry of value 0.
    for (size_t i = 0; i < px.size(); i += 4) px[i] = static_cast<unsigned char>(i);  // colours do not matter
    const palette_result r = run(px, 5, 4, 4, true);
    ASSERT_TRUE(r.ok) << error_text();
    EXPECT_EQ(r.used, 1);
    EXPECT_EQ(r.transparent, 0);
    EXPECT_EQ(r.palette[0], 0u);
    for (uint8_t i : r.indices) EXPECT_EQ(i, 0);
}

// Thin pictures of many colours take the reduced route; the index stride's
// padding is left alone.
TEST(Palette, ThinPicturesAndWideStride)
{
    for (auto [w, h] : {std::pair{1, 5000}, {5000, 1}, {2, 3}}) {
        const bytes px = photo_like(w, h, 3, 5);
        // Three spare bytes after each row make the stride differ from the width, so code that
        // steps by w would write into the padding or the wrong row.
        const ptrdiff_t stride = w + 3;
        std::vector<uint8_t> idx(static_cast<size_t>(stride) * h, 0xEE);
        uint32_t pal[256];
        int used = 0;
        int transparent = 0;
        for (bool dither : {false, true}) {
            ASSERT_TRUE(palette_adaptive(px.data(), w, h, 3, dither, idx.data(), stride, pal, &used, &transparent))
                << error_text();
            EXPECT_EQ(transparent, -1);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) ASSERT_LT(idx[static_cast<size_t>(y) * stride + x], used);
                // The marker bytes are set once before both runs, so a write to the padding by
                // either mapping would be seen.
                for (int x = w; x < stride; ++x) ASSERT_EQ(idx[static_cast<size_t>(y) * stride + x], 0xEE);
            }
        }
    }
}

// message is a fragment to look for in the error text, so a case can name the reason without
// giving the full wording.
struct refusal_case {
    const char* name;
    int32_t w;
    int32_t h;
    int channels;
    ptrdiff_t stride;
    const char* message;
};

// Parameters print by name: their padding bytes are never set.
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class PaletteRefuses : public ::testing::TestWithParam<refusal_case> {};

// Refused before any pixel is read: the buffers here are one pixel long.
TEST_P(PaletteRefuses, BadShapes)
{
    const refusal_case& c = GetParam();
    const unsigned char px[4] = {1, 2, 3, 4};
    uint8_t idx[1] = {0};
    uint32_t pal[256];
    // Clears older errors first, so the text checked below must come from this call.
    clear_error();
    EXPECT_FALSE(palette_adaptive(px, c.w, c.h, c.channels, false, idx, c.stride, pal, nullptr, nullptr));
    EXPECT_NE(std::string(error_text()).find(c.message), std::string::npos) << error_text();
}

// The two overflow cases reach different limits. INT32_MAX squared times 4 is about 1.8e19 pixel
// bytes, beyond a 64-bit PTRDIFF_MAX. The other picture needs about 1.3e10 pixel bytes, which
// fits, but its huge stride times INT32_MAX rows does not. short_stride is one below the width,
// the nearest value that must fail.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PaletteRefuses,
    ::testing::Values(refusal_case{"zero_width", 0, 5, 3, 5, "palette: bad size 0x5"},
                      refusal_case{"negative_height", 5, -1, 3, 5, "palette: bad size 5x-1"},
                      refusal_case{"two_channels", 1, 1, 2, 1, "palette: 2 channels"},
                      refusal_case{"short_stride", 10, 1, 3, 9, "palette: index stride 9 below width 10"},
                      refusal_case{"pixel_bytes_overflow", INT32_MAX, INT32_MAX, 4, INT32_MAX, "too large"},
                      refusal_case{"index_bytes_overflow", 2, INT32_MAX, 3, PTRDIFF_MAX / 2, "too large"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The palette as FFmpeg's GIF encoder takes it: indices and entries in a PAL8
// frame, written to a file and decoded again.
bool write_gif(const std::string& path, const palette_result& r, int w, int h)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
    const AVOutputFormat* ofmt = av_guess_format("gif", nullptr, nullptr);
    if (!codec || !ofmt) return false;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, ofmt, nullptr, nullptr) < 0) return false;
    output_ctx_ptr oc(raw);
    // The file: prefix keeps FFmpeg from taking a colon in the path as the end of a protocol name.
    if (avio_open(&oc->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE) < 0) return false;
    codec_ctx_ptr enc(avcodec_alloc_context3(codec));
    if (!enc) return false;
    enc->width = w;
    enc->height = h;
    enc->pix_fmt = AV_PIX_FMT_PAL8;
    enc->time_base = AVRational{1, 10};
    // The encoder is opened before its parameters are copied to the stream, so the muxer sees the
    // settings the encoder ended up with.
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) return false;
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, enc.get()) < 0) return false;
    st->time_base = enc->time_base;
    if (avformat_write_header(oc.get(), nullptr) < 0) return false;
    frame_ptr f(av_frame_alloc());
    if (!f) return false;
    f->format = AV_PIX_FMT_PAL8;
    f->width = w;
    f->height = h;
    f->pts = 0;
    if (av_frame_get_buffer(f.get(), 0) < 0) return false;
    // Rows are copied one at a time because FFmpeg may pad them, making linesize larger than w.
    for (int y = 0; y < h; ++y) memcpy(f->data[0] + y * f->linesize[0], &r.indices[static_cast<size_t>(y) * w], w);
    // A PAL8 frame keeps its palette in data[1] as 256 native-endian 32-bit ARGB values, the same
    // layout as r.palette, so it can be copied whole.
    memcpy(f->data[1], r.palette, 256 * sizeof(uint32_t));
    packet_ptr pkt(av_packet_alloc());
    // The null frame tells the encoder that no more input follows, so the loop below can drain
    // every packet it still holds.
    if (!pkt || avcodec_send_frame(enc.get(), f.get()) < 0 || avcodec_send_frame(enc.get(), nullptr) < 0)
        return false;
    while (avcodec_receive_packet(enc.get(), pkt.get()) == 0) {
        // Writing the header may replace the stream's time base, so packet times are converted
        // from the encoder's at this point.
        av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
        pkt->stream_index = st->index;
        if (av_interleaved_write_frame(oc.get(), pkt.get()) < 0) return false;
    }
    if (av_write_trailer(oc.get()) < 0) return false;
    // Closing flushes buffered data, so a late write error still makes the function fail.
    return avio_closep(&oc->pb) == 0;
}

TEST(Palette, GifFileReadsBackAsThePalettedPicture)
{
    temp_dir dir;
    for (bool photo : {false, true}) {
        const int w = 120;
        const int h = 90;
        bytes px = photo ? photo_like(w, h, 4) : logo_like(w, h, 250, 4);
        // The clear 10x10 corner forces a transparent entry into both palettes. With it the logo
        // needs at most 251 entries and stays exact.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (x < 10 && y < 10) px[(static_cast<size_t>(y) * w + x) * 4 + 3] = 0;
        const palette_result r = run(px, w, h, 4, photo);
        ASSERT_TRUE(r.ok) << error_text();
        const std::string path = dir.file(photo ? "photo.gif" : "logo.gif");
        ASSERT_TRUE(write_gif(path, r, w, h));
        const decoded_image back = ff_read_image(path);
        ASSERT_TRUE(back.ok);
        ASSERT_EQ(back.width, w);
        ASSERT_EQ(back.height, h);
        const bytes want = expand(r, w, h, 4);
        for (size_t k = 0; k < want.size(); k += 4) {
            ASSERT_EQ(back.rgba[k + 3], want[k + 3]) << "pixel " << k / 4;
            // A transparent pixel has no visible colour to compare, so its alpha alone is checked.
            if (want[k + 3] != 0) {
                ASSERT_EQ(memcmp(&back.rgba[k], &want[k], 3), 0) << "pixel " << k / 4;
            }
        }
        // The photo has lost colours to the reduction, so it can be compared with the expanded
        // palette but not with its source.
        if (photo) continue;
        // The logo keeps the source's own colours through the file.
        for (size_t k = 0; k < px.size(); k += 4) {
            if (px[k + 3] != 0) {
                ASSERT_EQ(memcmp(&back.rgba[k], &px[k], 3), 0) << "pixel " << k / 4;
            }
        }
    }
}

}  // namespace
