/*
 * Builds ICC profiles in memory with LittleCMS and converts RGB bytes to sRGB in two independent
 * ways, one through a LittleCMS transform and one by plain matrix and curve arithmetic. The
 * profile makers assemble a handle and end in profile_save, which turns it into bytes and closes
 * it. The curve constants stand twice, in curve_build for the profiles and in tone_decode for the
 * arithmetic, and must be changed together or the two conversions drift apart.
 */
#include "support/icc_fixture.h"

#include <lcms2.h>

#include <cmath>
#include <cstdint>

namespace {

// Takes ownership of h and closes it on every path, so callers must not touch the handle
// afterwards. A null handle or a failed save gives empty bytes.
bytes profile_save(cmsHPROFILE h)
{
    bytes out;
    cmsUInt32Number n = 0;
    // The first call, with no buffer, only reports the size needed; the second writes into a
    // buffer of that size.
    if (h && cmsSaveProfileToMem(h, nullptr, &n) && n > 0) {
        out.resize(n);
        if (!cmsSaveProfileToMem(h, out.data(), &n)) out.clear();
    }
    if (h) cmsCloseProfile(h);
    return out;
}

void profile_describe(cmsHPROFILE h, const std::wstring& desc)
{
    if (desc.empty()) {
        cmsWriteTag(h, cmsSigProfileDescriptionTag, nullptr);  // drops LittleCMS's "RGB built-in"
        return;
    }
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    bool ascii = true;
    // A single character outside 1 to 127 sends the whole text down the wide route: "é" is 233, so
    // one accent is enough.
    for (wchar_t c : desc) ascii = ascii && c > 0 && c < 128;
    if (ascii) {
        const std::string narrow(desc.begin(), desc.end());
        cmsMLUsetASCII(mlu, "en", "US", narrow.c_str());
    } else {
        cmsMLUsetWide(mlu, "en", "US", desc.c_str());
    }
    cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
    // cmsWriteTag stores its own duplicate, so the text is still ours to free.
    cmsMLUfree(mlu);
}

// The caller frees the result. Parametric type 4 takes its numbers in the order g, a, b, c, d and
// means (a*x + b)^g from d upwards and c*x below it, which is why the divisors of the usual
// formula appear here as reciprocals.
cmsToneCurve* curve_build(const tone_curve& t)
{
    if (t.kind == tone::gamma) return cmsBuildGamma(nullptr, t.gamma);
    if (t.kind == tone::srgb) {
        const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    // Every kind other than gamma and srgb ends here, with the BT.709 curve.
    const double p[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
    return cmsBuildParametricToneCurve(nullptr, 4, p);
}

struct mat3 {
    double m[3][3];
};

mat3 mat_mul(const mat3& a, const mat3& b)
{
    // Zeroed because the loop adds into each cell.
    mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

// Inverse as cofactors divided by the determinant. The determinant must not be zero; for a matrix
// of primaries that means the three points do not lie on one line in the xy diagram.
mat3 mat_inv(const mat3& a)
{
    const auto& m = a.m;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    mat3 r;
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// RGB to XYZ: the primaries' XYZ as columns, scaled so that RGB 1,1,1 is the white.
mat3 rgb_to_xyz(const rgb_space& s)
{
    const double xs[3] = {s.rx, s.gx, s.bx}, ys[3] = {s.ry, s.gy, s.by};
    mat3 p;
    // Each column is a primary at luminance 1: X = x/y, Y = 1, Z = (1-x-y)/y. For sRGB red that is
    // 0.64/0.33 = 1.939, 1 and 0.03/0.33 = 0.091.
    for (int c = 0; c < 3; ++c) {
        p.m[0][c] = xs[c] / ys[c];
        p.m[1][c] = 1.0;
        p.m[2][c] = (1 - xs[c] - ys[c]) / ys[c];
    }
    const double w[3] = {s.wx / s.wy, 1.0, (1 - s.wx - s.wy) / s.wy};
    const mat3 inv = mat_inv(p);
    double k[3];
    // Solves p * k = w for the amount of each primary that adds up to the white. Scaling the
    // columns by k then leaves the luminance weights in the middle row, which sum to 1.
    for (int i = 0; i < 3; ++i) k[i] = inv.m[i][0] * w[0] + inv.m[i][1] * w[1] + inv.m[i][2] * w[2];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) p.m[r][c] *= k[c];
    return p;
}

// Clamps before scaling, so the cast cannot wrap, and rounds halves up: 0.5 becomes 127.5 and then
// 128.
unsigned char to_byte(double v)
{
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    return static_cast<unsigned char>(std::lround(v * 255));
}

}  // namespace

// Expects v in [0, 1]. The gamma field is read for tone::gamma alone, so the other kinds may leave
// it 0.
double tone_decode(const tone_curve& t, double v)
{
    switch (t.kind) {
    case tone::gamma: return std::pow(v, t.gamma);
    case tone::srgb: return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    case tone::bt709: return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
    }
    return v;
}

// Inverse of the srgb branch of tone_decode; the two pieces meet where 0.0031308 * 12.92 =
// 0.04045.
double srgb_encode(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }

bytes make_rgb_profile(const rgb_space& s, const tone_curve& t, const std::wstring& desc)
{
    const cmsCIExyY white = {s.wx, s.wy, 1.0};
    const cmsCIExyYTRIPLE prim = {{s.rx, s.ry, 1.0}, {s.gx, s.gy, 1.0}, {s.bx, s.by, 1.0}};
    cmsToneCurve* c = curve_build(t);
    // One curve serves all three channels, so it is freed once, after the profile has stored its
    // own copy.
    cmsToneCurve* curves[3] = {c, c, c};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &prim, curves);
    cmsFreeToneCurve(c);
    if (h) profile_describe(h, desc);
    return profile_save(h);
}

bytes make_adobe_rgb_profile()
{
    // 2.19921875 is 563/256, which the 8.8 fixed-point gamma of an ICC curve tag holds exactly.
    return make_rgb_profile(k_space_adobe_rgb, {tone::gamma, 2.19921875}, L"Adobe RGB (1998)");
}

bytes make_display_p3_profile() { return make_rgb_profile(k_space_display_p3, {tone::srgb, 0}, L"Display P3"); }

bytes make_srgb_profile() { return profile_save(cmsCreate_sRGBProfile()); }

bytes make_tabulated_srgb_profile()
{
    cmsUInt16Number table[1024];
    // Dividing by 1023 rather than 1024 puts the last sample on 1.0, so the table runs from 0 to
    // the full 65535.
    for (int i = 0; i < 1024; ++i)
        table[i] = static_cast<cmsUInt16Number>(std::lround(tone_decode({tone::srgb, 0}, i / 1023.0) * 65535));
    cmsToneCurve* c = cmsBuildTabulatedToneCurve16(nullptr, 1024, table);
    cmsToneCurve* curves[3] = {c, c, c};
    const cmsCIExyY white = {k_space_srgb.wx, k_space_srgb.wy, 1.0};
    const cmsCIExyYTRIPLE prim = {{k_space_srgb.rx, k_space_srgb.ry, 1.0},
                                  {k_space_srgb.gx, k_space_srgb.gy, 1.0},
                                  {k_space_srgb.bx, k_space_srgb.by, 1.0}};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &prim, curves);
    cmsFreeToneCurve(c);
    if (h) profile_describe(h, L"sRGB IEC61966-2.1");
    return profile_save(h);
}

bytes make_cmyk_profile()
{
    cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(h, 2.1);
    cmsSetDeviceClass(h, cmsSigOutputClass);
    cmsSetColorSpace(h, cmsSigCmykData);
    cmsSetPCS(h, cmsSigLabData);
    // A crude ink model: each ink darkens and tints; enough to parse and to
    // build transforms from.
    cmsUInt16Number table[16 * 3];
    for (int i = 0; i < 16; ++i) {
        // The table's first input varies slowest, so cyan is the high bit of i. For i = 10, binary
        // 1010, cyan and yellow are on: L = 100 * 0.7 * 0.9 = 63, a = -30, b = 70 - 40 = 30.
        const int c = (i >> 3) & 1, m = (i >> 2) & 1, y = (i >> 1) & 1, k = i & 1;
        const double L = 100.0 * (1 - 0.3 * c) * (1 - 0.4 * m) * (1 - 0.1 * y) * (1 - 0.9 * k);
        const double a = 60.0 * m - 30.0 * c, b = 70.0 * y - 40.0 * c;
        // L from 0 to 100 spans the 16 bits; a and b are shifted by 128 so that zero lands on 128
        // * 257 = 32896. The ink model keeps a within -30 to 60 and b within -40 to 70, so neither
        // overflows.
        table[i * 3 + 0] = static_cast<cmsUInt16Number>(L / 100.0 * 65535);
        table[i * 3 + 1] = static_cast<cmsUInt16Number>((a + 128) * 257);
        table[i * 3 + 2] = static_cast<cmsUInt16Number>((b + 128) * 257);
    }
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    // Two grid points on four inputs make 16 nodes of three outputs, the 48 entries of table. The
    // pipeline owns the stage from here, and freeing the pipeline frees both.
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 2, 4, 3, table));
    cmsWriteTag(h, cmsSigAToB0Tag, lut);
    cmsPipelineFree(lut);
    profile_describe(h, L"Test CMYK");
    return profile_save(h);
}

bytes make_grey_profile()
{
    cmsToneCurve* c = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE h = cmsCreateGrayProfile(cmsD50_xyY(), c);
    cmsFreeToneCurve(c);
    return profile_save(h);
}

bytes make_rgb_device_link()
{
    cmsToneCurve* c = cmsBuildGamma(nullptr, 1.8);
    cmsToneCurve* curves[3] = {c, c, c};
    cmsHPROFILE h = cmsCreateLinearizationDeviceLink(cmsSigRgbData, curves);
    cmsFreeToneCurve(c);
    return profile_save(h);
}

// Returns empty bytes when the profile does not open or no transform can be built from it, which
// callers can tell from a result as long as rgb.
bytes lcms_reference_to_srgb(const bytes& profile, const bytes& rgb)
{
    bytes out(rgb.size());
    cmsHPROFILE src = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE dst = cmsCreate_sRGBProfile();
    cmsHTRANSFORM x = src ? cmsCreateTransform(src, TYPE_RGB_DBL, dst, TYPE_RGB_DBL, INTENT_PERCEPTUAL,
                                               cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOOPTIMIZE)
                          : nullptr;
    if (x) {
        // Written as i + 2 < size because size() - 2 would wrap for short input. One or two
        // leftover bytes stay 0 in the output.
        for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
            const double in[3] = {rgb[i] / 255.0, rgb[i + 1] / 255.0, rgb[i + 2] / 255.0};
            double o[3];
            cmsDoTransform(x, in, o, 1);
            for (int c = 0; c < 3; ++c) out[i + c] = to_byte(o[c]);
        }
        cmsDeleteTransform(x);
    } else {
        out.clear();
    }
    if (src) cmsCloseProfile(src);
    cmsCloseProfile(dst);
    return out;
}

bytes analytic_to_srgb(const rgb_space& s, const tone_curve& t, const bytes& rgb)
{
    // Read from right to left: source RGB to XYZ, then XYZ to linear sRGB. No white adaptation
    // takes place in between.
    const mat3 m = mat_mul(mat_inv(rgb_to_xyz(k_space_srgb)), rgb_to_xyz(s));
    bytes out(rgb.size());
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        double lin[3];
        for (int c = 0; c < 3; ++c) lin[c] = tone_decode(t, rgb[i + c] / 255.0);
        for (int r = 0; r < 3; ++r) {
            double v = m.m[r][0] * lin[0] + m.m[r][1] * lin[1] + m.m[r][2] * lin[2];
            // Colours outside sRGB leave the range here: pure Display P3 red gives about 1.225,
            // -0.042 and -0.020, which clip to 255, 0, 0.
            v = v < 0 ? 0 : v > 1 ? 1 : v;
            out[i + r] = to_byte(srgb_encode(v));
        }
    }
    return out;
}

bytes make_large_profile(size_t extra)
{
    const bytes p3 = make_display_p3_profile();
    cmsHPROFILE h = cmsOpenProfileFromMem(p3.data(), static_cast<cmsUInt32Number>(p3.size()));
    if (!h) return {};
    bytes filler(extra);
    // A fixed seed gives the same filler on each run, and unsigned arithmetic makes the
    // wrap-around well defined. The top byte is used because the low bits of such a generator
    // repeat quickly.
    uint32_t seed = 99;
    for (auto& b : filler) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    // A raw tag is stored byte for byte, so LittleCMS needs no knowledge of its type.
    cmsWriteRawTag(h, static_cast<cmsTagSignature>(0x7078746dU), filler.data(),
                   static_cast<cmsUInt32Number>(filler.size()));
    return profile_save(h);
}
