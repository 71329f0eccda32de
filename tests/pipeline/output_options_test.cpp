// The options that change what a conversion writes: the GIF palette, the
// Radiance tone curves, lossless coding, and animated WebP inputs. Outputs
// are read back with FFmpeg's own decoders or libheif.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "pixmill.h"
#include "support/ff_fixture.h"
#include "support/fixtures.h"
#include "support/heif_fixture.h"
#include "support/image_io.h"
#include "support/rgbe_fixture.h"
#include "support/webp_fixture.h"

namespace {

bool convert(const std::string& in, const std::string& out, const std::string& options)
{
    const char* result = nullptr;
    return pixmill_file(in.c_str(), out.c_str(), options.c_str(), &result) == 1;
}

// A logo-like picture of exactly `colours` distinct colours in blocks.
bytes few_colours(int w, int h, int colours)
{
    bytes px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int c = ((y / 4) * (w / 4) + x / 4) % colours;
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<unsigned char>(c == 0 ? 255 : (c * 37) % 256);
            p[1] = static_cast<unsigned char>(c == 0 ? 2 : (c * 91) % 256);
            p[2] = static_cast<unsigned char>(c == 0 ? 2 : (c * 53 + 7) % 256);
        }
    return px;
}

// "palette":"adaptive": a picture of at most 256 colours comes back exactly
// (the default palette, cut from the picture plane, does not keep them).
TEST(GifPalette, AdaptiveKeepsEveryColourOfALogo)
{
    temp_dir dir;
    constexpr int w = 64, h = 64;
    const bytes px = few_colours(w, h, 250);
    const std::string src = dir.file("logo.png");
    ASSERT_TRUE(write_png(src, w, h, 3, px));
    const std::string adaptive = dir.file("a.gif");
    const std::string plain = dir.file("p.gif");
    ASSERT_TRUE(convert(src, adaptive, R"({"palette":"adaptive"})")) << pixmill_last_error();
    ASSERT_TRUE(convert(src, plain, "{}")) << pixmill_last_error();
    const decoded_image a = ff_read_image(adaptive);
    const decoded_image p = ff_read_image(plain);
    ASSERT_TRUE(a.ok && p.ok);
    EXPECT_EQ(rgba_to_rgb(a.rgba), px);
    EXPECT_NE(rgba_to_rgb(p.rgba), px);
}

// With alpha, pixels below half alpha become the GIF's transparent entry.
TEST(GifPalette, AdaptiveWritesTransparency)
{
    temp_dir dir;
    constexpr int w = 16, h = 8;
    bytes px(static_cast<size_t>(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {
        px[i * 4] = static_cast<unsigned char>(i % 5 * 50);
        px[i * 4 + 1] = 80;
        px[i * 4 + 2] = 160;
        px[i * 4 + 3] = (i % w) < 8 ? 0 : 255;
    }
    const std::string src = dir.file("alpha.png");
    ASSERT_TRUE(write_png(src, w, h, 4, px));
    const std::string out = dir.file("t.gif");
    ASSERT_TRUE(convert(src, out, R"({"palette":"adaptive","dither":1})")) << pixmill_last_error();
    const decoded_image d = ff_read_image(out);
    ASSERT_TRUE(d.ok);
    for (int i = 0; i < w * h; ++i) EXPECT_EQ(d.rgba[i * 4 + 3], (i % w) < 8 ? 0 : 255) << i;
}

// "hdr":"srgb": the format's radiance through the sRGB curve: a flat
// linear grey of 0.2140 is 128 +- 1. "auto" makes dark and bright scenes
// viewable; the default keeps the reader's fixed curve.
TEST(HdrOption, ToneCurves)
{
    temp_dir dir;
    constexpr int w = 16, h = 8;
    // 0.2140 = (m + 0.5) / 256 * 2^(e - 128) with e = 126: m = 218.6.
    const auto flat = [&](unsigned char m, unsigned char e) {
        bytes rgbe;
        for (int i = 0; i < w * h; ++i) rgbe.insert(rgbe.end(), {m, m, m, e});
        return rgbe_file(rgbe_standard_lines(w, h), rgbe, w, h, rgbe_coding::flat);
    };
    const std::string grey = dir.file("grey.hdr");
    ASSERT_TRUE(write_file(grey, flat(219, 126)));
    const std::string out = dir.file("g.png");
    ASSERT_TRUE(convert(grey, out, R"({"hdr":"srgb"})")) << pixmill_last_error();
    const decoded_image g = ff_read_image(out);
    ASSERT_TRUE(g.ok);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(g.rgba[c], 128, 1);

    for (const auto& scene : {flat(160, 121), flat(250, 138)}) {  // radiance about 0.005 and 1000
        const std::string in = dir.file("scene.hdr");
        ASSERT_TRUE(write_file(in, scene));
        const std::string a = dir.file("a.png");
        ASSERT_TRUE(convert(in, a, R"({"hdr":"auto"})")) << pixmill_last_error();
        const decoded_image d = ff_read_image(a);
        ASSERT_TRUE(d.ok);
        EXPECT_GE(d.rgba[0], 60);
        EXPECT_LE(d.rgba[0], 190);
    }
    const std::string fixed = dir.file("f.png");
    const std::string fixed_again = dir.file("f2.png");
    ASSERT_TRUE(convert(grey, fixed, "{}"));
    ASSERT_TRUE(convert(grey, fixed_again, R"({"hdr":"fixed"})"));
    EXPECT_EQ(read_file(fixed), read_file(fixed_again));
    EXPECT_NE(ff_read_image(fixed).rgba[0], g.rgba[0]);
}

// "lossless": WebP, JPEG XL and AVIF give the pixels back exactly.
TEST(LosslessOption, ExactForEveryLosslessWriter)
{
    temp_dir dir;
    constexpr int w = 23, h = 17;
    bytes px(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 131) ^ (i >> 3));
    const std::string src = dir.file("noise.png");
    ASSERT_TRUE(write_png(src, w, h, 3, px));
    for (const char* ext : {"webp", "jxl", "avif"}) {
        SCOPED_TRACE(ext);
        if (std::string(ext) == "avif" && !heif_fixture_can_encode(heif_fixture_codec::av1)) continue;
        const std::string out = dir.file(std::string("l.") + ext);
        ASSERT_TRUE(convert(src, out, R"({"lossless":1})")) << pixmill_last_error();
        const auto read_rgb = [&](const std::string& path) {
            if (std::string(ext) != "avif") return rgba_to_rgb(ff_read_image(path).rgba);
            int gw = 0, gh = 0;
            return rgba_to_rgb(heif_fixture_decode_rgba(path, &gw, &gh));
        };
        EXPECT_EQ(read_rgb(out), px);
        // Without the option the coding is lossy.
        const std::string lossy = dir.file(std::string("q.") + ext);
        ASSERT_TRUE(convert(src, lossy, R"({"quality":60})")) << pixmill_last_error();
        EXPECT_NE(read_rgb(lossy), px);
    }
}

// An animated WebP, which FFmpeg cannot decode, gives its first frame.
TEST(AnimatedWebp, FirstFrameIsRead)
{
    temp_dir dir;
    constexpr int w = 12, h = 10;
    bytes first(static_cast<size_t>(w) * h * 4), second(first.size());
    for (int i = 0; i < w * h; ++i) {
        const unsigned char f[4] = {static_cast<unsigned char>(i * 2), 200, 30, static_cast<unsigned char>(i < 20 ? 100 : 255)};
        const unsigned char s[4] = {10, 10, 240, 255};
        memcpy(&first[i * 4], f, 4);
        memcpy(&second[i * 4], s, 4);
    }
    const bytes anim = animated_webp(w, h, {first, second});
    ASSERT_FALSE(anim.empty());
    const std::string src = dir.file("anim.webp");
    ASSERT_TRUE(write_file(src, anim));
    const std::string out = dir.file("first.png");
    ASSERT_TRUE(convert(src, out, "{}")) << pixmill_last_error();
    const decoded_image d = ff_read_image(out);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.rgba, first);
    const char* probed = nullptr;
    ASSERT_EQ(pixmill_probe(src.c_str(), &probed), 1) << pixmill_last_error();
    EXPECT_NE(std::string(probed).find("\"engine\":\"libwebp\""), std::string::npos) << probed;
}

}  // namespace

namespace {

bool has_marker(const bytes& file, unsigned char marker)
{
    for (size_t i = 0; i + 1 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == marker) return true;
    return false;
}

// "progressive": the JPEG is coded progressively (SOF2, not SOF0), holds
// exactly the baseline file's picture (re-coded from its coefficients) and
// keeps its EXIF and ICC segments.
TEST(ProgressiveOption, SamePictureProgressivelyCoded)
{
    temp_dir dir;
    constexpr int w = 40, h = 30;
    const std::string src = dir.file("in.jpg");
    ASSERT_TRUE(write_jpeg(src, w, h, 3, pattern_pixels(w, h, 3), 90));
    const std::string base = dir.file("base.jpg");
    const std::string prog = dir.file("prog.jpg");
    ASSERT_TRUE(convert(src, base, R"({"icc":"keep"})")) << pixmill_last_error();
    ASSERT_TRUE(convert(src, prog, R"({"progressive":1,"icc":"keep"})")) << pixmill_last_error();
    const bytes b = read_file(base);
    const bytes p = read_file(prog);
    EXPECT_TRUE(has_marker(b, 0xC0));
    EXPECT_FALSE(has_marker(b, 0xC2));
    EXPECT_TRUE(has_marker(p, 0xC2));
    EXPECT_FALSE(has_marker(p, 0xC0));
    const decoded_image db = ff_read_image(base);
    const decoded_image dp = ff_read_image(prog);
    ASSERT_TRUE(db.ok && dp.ok);
    EXPECT_EQ(db.rgba, dp.rgba);
    // A PNG input has no JPEG segments to keep; the option still applies.
    const std::string png = dir.file("in.png");
    ASSERT_TRUE(write_png(png, w, h, 3, pattern_pixels(w, h, 3)));
    const std::string prog2 = dir.file("prog2.jpg");
    ASSERT_TRUE(convert(png, prog2, R"({"progressive":1})")) << pixmill_last_error();
    EXPECT_TRUE(has_marker(read_file(prog2), 0xC2));
}

}  // namespace
