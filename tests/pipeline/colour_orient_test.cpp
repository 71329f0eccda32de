// Colour profiles and orientation through the whole conversion, read back
// with independent decoders: Pillow for PNG, JPEG, WebP and TIFF, libheif
// for HEIC and AVIF, LittleCMS's own transform as the colour reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

#include <jxl/decode.h>
#include <lcms2.h>

#include <memory>

#include "formats/heif_common.h"
#include "pixmill.h"
#include "support/exif_fixture.h"
#include "support/file_result.h"
#include "support/fixtures.h"
#include "support/heif_fixture.h"
#include "support/icc_fixture.h"
#include "support/pil_probe.h"

namespace {

// A picture whose every pixel differs, so that a turn or a mirror shows.
bytes distinct_pixels(int w, int h)
{
    bytes px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<unsigned char>(20 + 30 * x);
            p[1] = static_cast<unsigned char>(15 + 40 * y);
            p[2] = static_cast<unsigned char>(200 - 7 * (x + y));
        }
    return px;
}

bool convert(const std::string& in, const std::string& out, const std::string& options)
{
    const char* result = nullptr;
    return pixmill_file(in.c_str(), out.c_str(), options.c_str(), &result) == 1;
}

struct jxl_decoder_deleter {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};

// The profile libjxl's own decoder finds in a JPEG XL codestream, or nothing.
bytes jxl_profile(const std::string& path)
{
    const bytes file = read_file(path);
    std::unique_ptr<JxlDecoder, jxl_decoder_deleter> dec(JxlDecoderCreate(nullptr));
    if (!dec || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_COLOR_ENCODING) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(dec.get(), file.data(), file.size()) != JXL_DEC_SUCCESS)
        return {};
    for (;;) {
        const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
        if (st != JXL_DEC_COLOR_ENCODING) {
            if (st == JXL_DEC_ERROR || st == JXL_DEC_SUCCESS || st == JXL_DEC_NEED_MORE_INPUT) return {};
            continue;
        }
        size_t size = 0;
        if (JxlDecoderGetICCProfileSize(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &size) !=
            JXL_DEC_SUCCESS)
            return {};
        bytes icc(size);
        if (JxlDecoderGetColorAsICCProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, icc.data(), size) !=
            JXL_DEC_SUCCESS)
            return {};
        return icc;
    }
}

// The largest difference, in 8-bit sRGB levels, between two profiles'
// renderings of a grid of colours (LittleCMS, relative colorimetric): 0 or
// 1 when they describe the same colour space, whatever their bytes. libjxl
// stores a profile it can describe by its primaries and curve that way and
// gives back an equivalent profile of its own making.
int rendering_difference(const bytes& a, const bytes& b)
{
    const auto render = [](const bytes& icc) {
        bytes out;
        cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM t = in && srgb ? cmsCreateTransform(in, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0)
                                     : nullptr;
        if (t) {
            bytes grid;
            for (int r = 0; r < 256; r += 51)
                for (int g = 0; g < 256; g += 51)
                    for (int bl = 0; bl < 256; bl += 51)
                        grid.insert(grid.end(), {static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                                                 static_cast<unsigned char>(bl)});
            out.resize(grid.size());
            cmsDoTransform(t, grid.data(), out.data(), static_cast<cmsUInt32Number>(grid.size() / 3));
            cmsDeleteTransform(t);
        }
        if (srgb) cmsCloseProfile(srgb);
        if (in) cmsCloseProfile(in);
        return out;
    };
    const bytes x = render(a), y = render(b);
    if (x.empty() || x.size() != y.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(x[i] - y[i]));
    return worst;
}

// The raw ICC profile libheif finds in a HEIF file, or nothing.
bytes heif_profile(const std::string& path)
{
    heif_setup();
    heif_ctx_ptr ctx(heif_context_alloc());
    if (!ctx || heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code) return {};
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw).code) return {};
    heif_handle_ptr handle(raw);
    bytes icc(heif_image_handle_get_raw_color_profile_size(handle.get()));
    if (icc.empty() || heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code) return {};
    return icc;
}

struct keep_case {
    const char* in_format;  // Pillow's name
    const char* in_name;
};
constexpr keep_case k_keep_inputs[] = {{"PNG", "in.png"}, {"JPEG", "in.jpg"}, {"WEBP", "in.webp"}};

// Under "keep" every output that can hold a profile carries the input's,
// byte for byte; without the option none is written, as before.
TEST(IccOption, KeepCarriesTheProfileIntoEveryOutputThatHoldsOne)
{
    temp_dir dir;
    const bytes profile = make_display_p3_profile();
    for (const keep_case& in : k_keep_inputs) {
        SCOPED_TRACE(in.in_name);
        const std::string src = dir.file(in.in_name);
        ASSERT_TRUE(pil_write(src, dir, in.in_format, 12, 8, distinct_pixels(12, 8), profile, {}));
        for (const char* ext : {"png", "jpg", "webp", "tiff", "tif"}) {
            SCOPED_TRACE(ext);
            const std::string kept = dir.file(std::string("k.") + ext);
            const std::string plain = dir.file(std::string("p.") + ext);
            ASSERT_TRUE(convert(src, kept, R"({"icc":"keep"})")) << pixmill_last_error();
            ASSERT_TRUE(convert(src, plain, "{}")) << pixmill_last_error();
            const pil_picture k = pil_read(kept, dir);
            const pil_picture p = pil_read(plain, dir);
            ASSERT_TRUE(k.ok) << k.error;
            ASSERT_TRUE(p.ok) << p.error;
            EXPECT_EQ(k.icc, profile);
            EXPECT_FALSE(p.has_icc);
            EXPECT_EQ(k.width, 12);
            EXPECT_EQ(k.height, 8);
        }
        for (const char* options : {R"({"icc":"keep"})", R"({"icc":"keep","lossless":1})"}) {
            const std::string kept = dir.file("k.jxl");
            ASSERT_TRUE(convert(src, kept, options)) << pixmill_last_error();
            EXPECT_LE(rendering_difference(jxl_profile(kept), profile), 1) << options;
        }
        // The comparison tells colour spaces apart: a plain JPEG XL output
        // (sRGB) is far from Display P3.
        const std::string plain = dir.file("p.jxl");
        ASSERT_TRUE(convert(src, plain, "{}")) << pixmill_last_error();
        EXPECT_GT(rendering_difference(jxl_profile(plain), profile), 10);
        for (const char* ext : {"heic", "avif"}) {
            if (!heif_fixture_can_encode(ext[0] == 'h' ? heif_fixture_codec::hevc : heif_fixture_codec::av1)) continue;
            const std::string kept = dir.file(std::string("k.") + ext);
            ASSERT_TRUE(convert(src, kept, R"({"icc":"keep"})")) << pixmill_last_error();
            EXPECT_EQ(heif_profile(kept), profile) << ext;
        }
    }
}

// The probe names the profile by its own description.
TEST(IccOption, ProbeReportsTheProfilesDescription)
{
    temp_dir dir;
    const struct {
        const char* format;
        const char* name;
        bytes profile;
        const char* want;
    } cases[] = {
        {"PNG", "a.png", make_adobe_rgb_profile(), "Adobe RGB (1998)"},
        {"JPEG", "p.jpg", make_display_p3_profile(), "Display P3"},
        {"WEBP", "p.webp", make_display_p3_profile(), "Display P3"},
        {"PNG", "none.png", {}, ""},
    };
    for (const auto& c : cases) {
        const std::string src = dir.file(c.name);
        ASSERT_TRUE(pil_write(src, dir, c.format, 6, 4, distinct_pixels(6, 4), c.profile, {}));
        const char* text = nullptr;
        ASSERT_EQ(pixmill_probe(src.c_str(), &text), 1) << pixmill_last_error();
        EXPECT_NE(std::string(text).find(std::string("\"color_profile\":\"") + c.want + "\""), std::string::npos)
            << text;
    }
}

// Under "srgb" the pixels are LittleCMS's own conversion of the input
// through its profile, within one level, and no profile is written.
TEST(IccOption, SrgbConvertsThroughTheProfile)
{
    temp_dir dir;
    // Saturated and dark colours, where the spaces differ most.
    bytes rgb;
    for (int r : {0, 40, 128, 200, 255})
        for (int g : {0, 90, 255})
            for (int b : {0, 60, 180, 255}) rgb.insert(rgb.end(), {static_cast<unsigned char>(r),
                                                                   static_cast<unsigned char>(g),
                                                                   static_cast<unsigned char>(b)});
    const int w = 12, h = static_cast<int>(rgb.size() / 3 / 12);
    for (const bytes& profile : {make_adobe_rgb_profile(), make_display_p3_profile()}) {
        const std::string src = dir.file("wide.png");
        const std::string out = dir.file("srgb.png");
        ASSERT_TRUE(pil_write(src, dir, "PNG", w, h, rgb, profile, {}));
        ASSERT_TRUE(convert(src, out, R"({"icc":"srgb"})")) << pixmill_last_error();
        const pil_picture got = pil_read(out, dir);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_FALSE(got.has_icc);
        const bytes want = lcms_reference_to_srgb(profile, rgb);
        ASSERT_EQ(got.rgba.size(), want.size() / 3 * 4);
        int worst = 0;
        for (size_t i = 0; i < want.size() / 3; ++i)
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got.rgba[i * 4 + c] - want[i * 3 + c]));
        EXPECT_LE(worst, 1);
        // The conversion did something: wide-gamut numbers are not sRGB's.
        EXPECT_NE(want, rgb);
    }
}

struct orient_input {
    const char* format;
    const char* name;
    int tolerance;  // JPEG is lossy
};
constexpr orient_input k_orient_inputs[] = {
    {"PNG", "o.png", 0}, {"JPEG", "o.jpg", 40}, {"WEBP", "o.webp", 0}, {"TIFF", "o.tif", 0}};

class AutoOrient : public testing::TestWithParam<int> {};

// Every orientation of every input that carries one comes out upright, as
// Pillow's exif_transpose turns the PNG form of the same picture (Pillow's
// own TIFF reader does not honour the tag it writes), with the sides the
// right way round.
TEST_P(AutoOrient, TurnsThePictureUpright)
{
    const int orientation = GetParam();
    temp_dir dir;
    constexpr int w = 7, h = 4;
    const std::string reference = dir.file("reference.png");
    ASSERT_TRUE(pil_write(reference, dir, "PNG", w, h, distinct_pixels(w, h), {},
                          make_exif_tiff(true, static_cast<uint16_t>(orientation))));
    const pil_picture want = pil_read(reference, dir, true);
    for (const orient_input& in : k_orient_inputs) {
        SCOPED_TRACE(in.name);
        const std::string src = dir.file(in.name);
        ASSERT_TRUE(pil_write(src, dir, in.format, w, h, distinct_pixels(w, h), {},
                              make_exif_tiff(true, static_cast<uint16_t>(orientation))));
        const std::string out = dir.file("up.png");
        ASSERT_TRUE(convert(src, out, R"({"auto_orient":1})")) << pixmill_last_error();
        const pil_picture got = pil_read(out, dir);
        ASSERT_TRUE(want.ok && got.ok) << want.error << got.error;
        const bool turned = orientation >= 5;
        EXPECT_EQ(got.width, turned ? h : w);
        EXPECT_EQ(got.height, turned ? w : h);
        ASSERT_EQ(got.rgba.size(), want.rgba.size());
        int worst = 0;
        for (size_t i = 0; i < got.rgba.size(); ++i) worst = std::max(worst, std::abs(got.rgba[i] - want.rgba[i]));
        EXPECT_LE(worst, in.tolerance);
        // Without the option the stored pixels are written as they are.
        const std::string stored = dir.file("stored.png");
        ASSERT_TRUE(convert(src, stored, "{}"));
        EXPECT_EQ(pil_read(stored, dir).width, w);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryValue, AutoOrient, testing::Range(1, 9));

// The EXIF a JPEG output carries says orientation 1 once the pixels are
// upright, so that no viewer turns them twice; without auto_orient the
// tag is carried as it was.
TEST(AutoOrientExif, CarriedExifSaysUpright)
{
    temp_dir dir;
    const std::string src = dir.file("cam.jpg");
    ASSERT_TRUE(pil_write(src, dir, "JPEG", 8, 6, distinct_pixels(8, 6), {}, make_exif_tiff(false, 6)));
    const std::string upright = dir.file("up.jpg");
    const std::string asis = dir.file("asis.jpg");
    ASSERT_TRUE(convert(src, upright, R"({"auto_orient":1,"keep_exif":1})")) << pixmill_last_error();
    ASSERT_TRUE(convert(src, asis, R"({"keep_exif":1})")) << pixmill_last_error();
    const pil_picture a = pil_read(upright, dir);
    const pil_picture b = pil_read(asis, dir);
    EXPECT_EQ(a.orientation, 1);
    EXPECT_EQ(a.width, 6);
    EXPECT_EQ(a.height, 8);
    EXPECT_EQ(b.orientation, 6);
    EXPECT_EQ(b.width, 8);
}

}  // namespace

namespace {

// The fast route honours both: an oriented JPEG still comes out upright,
// and under "keep" its profile still reaches the output.
TEST(FastRouteMetadata, OrientationAndProfileAreKept)
{
    temp_dir dir;
    const std::string src = dir.file("cam.jpg");
    const bytes profile = make_display_p3_profile();
    ASSERT_TRUE(pil_write(src, dir, "JPEG", 64, 48, distinct_pixels(64, 48), profile, make_exif_tiff(true, 6)));
    const std::string up = dir.file("up.png");
    ASSERT_TRUE(convert(src, up, R"({"fast":1,"width":24,"auto_orient":1})")) << pixmill_last_error();
    const pil_picture u = pil_read(up, dir);
    EXPECT_EQ(u.width, 24);
    EXPECT_EQ(u.height, 32);
    for (const char* ext : {"webp", "jpg"}) {
        const std::string out = dir.file(std::string("k.") + ext);
        ASSERT_TRUE(convert(src, out, R"({"fast":1,"width":16,"icc":"keep"})")) << pixmill_last_error();
        const pil_picture k = pil_read(out, dir);
        EXPECT_EQ(k.icc, profile) << ext;
        EXPECT_EQ(k.width, 16) << ext;
    }
}

}  // namespace
