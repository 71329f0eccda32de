#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <thread>
#include <vector>

#include "ops/hdr_tone.h"

namespace {

using quad = std::vector<unsigned char>;

// The usual encoding of a linear colour as RGBE: the largest channel sets
// the shared exponent, mantissas truncated.
void rgbe_put(double r, double g, double b, unsigned char* out)
{
    const double big = std::max({r, g, b});
    if (big < 1e-38) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    int e = 0;
    std::frexp(big, &e);  // big = f * 2^e, 0.5 <= f < 1
    const double scale = std::ldexp(256.0, -e);
    out[0] = static_cast<unsigned char>(std::min(255.0, r * scale));
    out[1] = static_cast<unsigned char>(std::min(255.0, g * scale));
    out[2] = static_cast<unsigned char>(std::min(255.0, b * scale));
    out[3] = static_cast<unsigned char>(e + 128);
}

// The sRGB curve written out plainly, for comparison.
int srgb_reference(double v)
{
    if (v <= 0) return 0;
    if (v >= 1) return 255;
    const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<int>(std::floor(s * 255 + 0.5));
}

std::vector<unsigned char> to_srgb(const quad& q)
{
    std::vector<unsigned char> out(q.size() / 4 * 3, 0xAA);
    rgbe_scanline_srgb(q.data(), static_cast<int32_t>(q.size() / 4), out.data());
    return out;
}

std::vector<unsigned char> to_auto(const quad& q, double exposure)
{
    std::vector<unsigned char> out(q.size() / 4 * 3, 0xAA);
    rgbe_scanline_auto(q.data(), static_cast<int32_t>(q.size() / 4), exposure, out.data());
    return out;
}

TEST(HdrTone, LinearGreyNearMiddleBecomesByte128)
{
    quad q(4);
    rgbe_put(0.2140, 0.2140, 0.2140, q.data());
    ASSERT_EQ(q[3], 126);  // 219.5 / 256 / 4 = 0.21436
    ASSERT_EQ(q[0], 219);
    for (unsigned char v : to_srgb(q)) EXPECT_NEAR(v, 128, 1);
}

// Every mantissa at a spread of exponents against the plain formula.
TEST(HdrTone, SrgbMatchesTheRadianceFormula)
{
    quad q;
    for (int e : {1, 100, 118, 120, 124, 126, 127, 128, 129, 140, 255})
        for (int m = 0; m < 256; ++m)
            q.insert(q.end(), {static_cast<unsigned char>(m), 0, 255, static_cast<unsigned char>(e)});
    const auto out = to_srgb(q);
    for (size_t i = 0; i < q.size() / 4; ++i) {
        const int e = q[i * 4 + 3];
        const double v = (q[i * 4] + 0.5) / 256 * std::pow(2.0, e - 128);
        ASSERT_EQ(out[i * 3], srgb_reference(v)) << "m " << int(q[i * 4]) << " e " << e;
        ASSERT_EQ(out[i * 3 + 1], srgb_reference(0.5 / 256 * std::pow(2.0, e - 128))) << e;
        ASSERT_EQ(out[i * 3 + 2], srgb_reference(255.5 / 256 * std::pow(2.0, e - 128))) << e;
    }
}

TEST(HdrTone, ZeroExponentIsBlackInBothCurves)
{
    const quad q = {255, 255, 255, 0, 7, 99, 200, 0, 0, 0, 0, 0};
    for (unsigned char v : to_srgb(q)) EXPECT_EQ(v, 0);
    for (double exposure : {1.0, 1e6, 1e30})
        for (unsigned char v : to_auto(q, exposure)) EXPECT_EQ(v, 0);
}

TEST(HdrTone, LightAboveOneClips)
{
    quad q(3 * 4);
    rgbe_put(1.0, 1.0, 1.0, q.data());
    rgbe_put(3.5, 2.0, 1.01, q.data() + 4);
    rgbe_put(1e30, 1e30, 1e30, q.data() + 8);
    for (unsigned char v : to_srgb(q)) EXPECT_EQ(v, 255);
    // Past the white point everything is white, here and at any exposure
    // that puts it there.
    quad w(4);
    rgbe_put(k_hdr_white, k_hdr_white, k_hdr_white, w.data());
    for (double exposure : {1.0, 10.0, 1e40})
        for (unsigned char v : to_auto(w, exposure)) EXPECT_EQ(v, 255) << exposure;
}

// A grey ramp over seven decades: both curves never go down, and cover
// the whole range.
TEST(HdrTone, CurvesNeverDecrease)
{
    quad q;
    for (double v = 1e-5; v < 100; v *= 1.01) {
        unsigned char p[4];
        rgbe_put(v, v, v, p);
        q.insert(q.end(), p, p + 4);
    }
    for (const auto& out : {to_srgb(q), to_auto(q, 1.0), to_auto(q, 0.2)}) {
        for (size_t i = 3; i < out.size(); i += 3) ASSERT_LE(out[i - 3], out[i]) << i / 3;
        EXPECT_EQ(out.front(), 0);
        EXPECT_EQ(out.back(), 255);
    }
}

// On grey the automatic curve is Reinhard's extended curve followed by the
// sRGB curve, byte for byte, over a dense ramp of exposed levels.
TEST(HdrTone, AutoCurveOnGreyIsTheFormula)
{
    quad q;
    for (int e = 110; e < 134; ++e)
        for (int m = 128; m < 256; ++m)
            q.insert(q.end(), {static_cast<unsigned char>(m), static_cast<unsigned char>(m),
                               static_cast<unsigned char>(m), static_cast<unsigned char>(e)});
    for (double exposure : {1.0, 0.37}) {
        const auto out = to_auto(q, exposure);
        for (size_t i = 0; i < q.size() / 4; ++i) {
            const double l = (q[i * 4] + 0.5) / 256 * std::pow(2.0, q[i * 4 + 3] - 128) * exposure;
            const double mapped = l * (1 + l / (k_hdr_white * k_hdr_white)) / (1 + l);
            ASSERT_EQ(out[i * 3], srgb_reference(mapped)) << l;
            ASSERT_EQ(out[i * 3 + 1], out[i * 3]);
        }
    }
}

// Highlight compression scales all channels alike: the linear ratios of a
// coloured pixel survive as far as bytes can show them.
TEST(HdrTone, AutoCurveKeepsColourRatios)
{
    quad q(4);
    rgbe_put(1.2, 0.6, 0.3, q.data());
    const auto out = to_auto(q, 1.0);
    auto linear = [](int byte) {
        const double s = byte / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    EXPECT_LT(out[0], 255);  // compressed, not clipped
    EXPECT_NEAR(linear(out[0]) / linear(out[1]), 2.0, 0.05);
    EXPECT_NEAR(linear(out[1]) / linear(out[2]), 2.0, 0.08);
    // Plain sRGB of the same pixel clips red; the curve brings it below 1.
    EXPECT_EQ(to_srgb(q)[0], 255);
}

TEST(HdrTone, AutoExposureFollowsTheLogAverage)
{
    for (double level : {0.001, 0.18, 1.0, 1000.0}) {
        quad q;
        unsigned char p[4];
        rgbe_put(level, level, level, p);
        for (int i = 0; i < 100; ++i) q.insert(q.end(), p, p + 4);
        const double m = (p[0] + 0.5) / 256 * std::pow(2.0, p[3] - 128);  // the level as stored
        EXPECT_NEAR(rgbe_auto_exposure(q.data(), 100) * (m + 1e-6), 0.18, 0.18 * 0.002) << level;
        // Black pixels do not count.
        q.insert(q.end(), {9, 9, 9, 0, 0, 0, 0, 0});
        EXPECT_NEAR(rgbe_auto_exposure(q.data(), 102) * (m + 1e-6), 0.18, 0.18 * 0.002) << level;
    }
    // Two levels a factor 100 apart in equal shares average to their
    // geometric mean.
    quad q(8);
    rgbe_put(0.01, 0.01, 0.01, q.data());
    rgbe_put(1.0, 1.0, 1.0, q.data() + 4);
    EXPECT_NEAR(rgbe_auto_exposure(q.data(), 2), 0.18 / 0.1, 0.18 / 0.1 * 0.01);
    const quad dark = {0, 0, 0, 0};
    EXPECT_EQ(rgbe_auto_exposure(dark.data(), 1), 1.0);
    EXPECT_EQ(rgbe_auto_exposure(nullptr, 0), 1.0);
}

// A scene with a sky, a lit wall, shade and a lamp, at the scale `scale`
// (its brightest radiance): 256 x 128 RGBE pixels.
quad scene(double scale)
{
    const int w = 256;
    const int h = 128;
    quad q(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double r, g, b;
            if (y < h / 3) {  // sky
                r = 0.05 + 0.025 * x / w;
                g = 0.075;
                b = 0.15;
            } else if (x < w / 2) {  // sunlit wall
                r = 0.04;
                g = 0.03 + 0.01 * y / h;
                b = 0.02;
            } else {  // shade
                r = 0.002 + 0.002 * x / w;
                g = 0.0025;
                b = 0.0035;
            }
            if ((x - 200) * (x - 200) + (y - 20) * (y - 20) < 25) r = g = b = 1.0;  // the lamp
            rgbe_put(r * scale, g * scale, b * scale, &q[(static_cast<size_t>(y) * w + x) * 4]);
        }
    return q;
}

struct scene_case {
    const char* name;
    double brightest;
};

// Parameters print by name: their padding bytes are never set.
void PrintTo(const scene_case& c, std::ostream* os) { *os << c.name; }

class HdrToneScene : public ::testing::TestWithParam<scene_case> {};

// Whatever the file's absolute level, the automatic exposure gives a
// viewable picture: a mean in the middle of the range, shade still above
// black and the lamp white.
TEST_P(HdrToneScene, AutoGivesAViewablePicture)
{
    const quad q = scene(GetParam().brightest);
    const size_t n = q.size() / 4;
    const double exposure = rgbe_auto_exposure(q.data(), n);
    std::vector<unsigned char> out(n * 3);
    for (size_t y = 0; y < 128; ++y) rgbe_scanline_auto(&q[y * 256 * 4], 256, exposure, &out[y * 256 * 3]);
    double sum = 0;
    for (unsigned char v : out) sum += v;
    const double mean = sum / static_cast<double>(out.size());
    EXPECT_GT(mean, 60);
    EXPECT_LT(mean, 190);
    const size_t shade = (static_cast<size_t>(100) * 256 + 240) * 3;
    EXPECT_GT(out[shade + 2], 20);
    const size_t lamp = (static_cast<size_t>(20) * 256 + 200) * 3;
    EXPECT_GT(out[lamp + 1], 240);
    // The plain curve leaves the dark file black and burns the bright one.
    std::vector<unsigned char> plain(n * 3);
    rgbe_scanline_srgb(q.data(), static_cast<int32_t>(n), plain.data());
    double plain_sum = 0;
    for (unsigned char v : plain) plain_sum += v;
    const double plain_mean = plain_sum / static_cast<double>(plain.size());
    EXPECT_TRUE(plain_mean < 60 || plain_mean > 190) << plain_mean;
}

INSTANTIATE_TEST_SUITE_P(Levels, HdrToneScene,
                         ::testing::Values(scene_case{"dark", 0.01}, scene_case{"bright", 1000.0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The tables are built on first use by whichever threads get there; all
// threads must see the same bytes.
TEST(HdrTone, ThreadsAgree)
{
    quad q;
    for (int e = 0; e < 256; ++e)
        for (int m = 0; m < 256; m += 51)
            q.insert(q.end(), {static_cast<unsigned char>(m), static_cast<unsigned char>(255 - m), 128,
                               static_cast<unsigned char>(e)});
    std::vector<std::vector<unsigned char>> srgb(6), automatic(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            srgb[t] = to_srgb(q);
            automatic[t] = to_auto(q, 3.0);
        });
    for (auto& t : threads) t.join();
    for (int t = 1; t < 6; ++t) {
        EXPECT_EQ(srgb[t], srgb[0]);
        EXPECT_EQ(automatic[t], automatic[0]);
    }
}

}  // namespace
