// The fast route (option "fast") from end to end through pixmill_file: a
// JPEG made smaller comes out with the usual route's sides and close to its
// pixels (both outputs read back with FFmpeg's decoders and compared);
// everything the route must leave alone comes out byte for byte as without
// the option, failures included.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "pixmill.h"
#include "support/exif_fixture.h"
#include "support/ff_fixture.h"
#include "support/icc_fixture.h"
#include "support/file_result.h"
#include "support/fixtures.h"
#include "support/image_io.h"
#include "support/photo_fixture.h"
#include "support/pil_probe.h"
#include "support/tool_run.h"

namespace {

// The photographs, made once for the whole suite: one of the size the
// route is meant for, one whose sides are no multiple of the DCT block
// (so that the decoder's last samples cover part of a block), a grey one,
// and a JPEG whose name says PNG (FFmpeg reads it by its content).
struct photo_set {
    temp_dir dir;
    std::string even = dir.file("even.jpg");
    std::string odd = dir.file("odd.jpg");
    std::string gray = dir.file("gray.jpg");
    std::string disguised = dir.file("disguised.png");
    bool made = false;

    photo_set()
    {
        bytes luma;
        const bytes rgb = photo_pixels(1200, 800, 3);
        for (size_t i = 0; i < rgb.size(); i += 3)
            luma.push_back(static_cast<unsigned char>((rgb[i] * 77 + rgb[i + 1] * 150 + rgb[i + 2] * 29) >> 8));
        made = write_photo_jpeg(even, 3000, 2000) && write_photo_jpeg(odd, 1999, 1333, 90, 2) &&
               write_jpeg(gray, 1200, 800, 1, luma, 90) && write_file(disguised, read_file(odd));
    }
};

const photo_set& photos()
{
    static const photo_set set;
    return set;
}

const std::string& photo(const char* which)
{
    const photo_set& p = photos();
    const std::string w = which;
    return w == "even" ? p.even : w == "odd" ? p.odd : w == "gray" ? p.gray : p.disguised;
}

std::string options_text(int width, int height, int quality, bool fast)
{
    std::string t = "{\"quality\":" + std::to_string(quality);
    if (width > 0) t += ",\"width\":" + std::to_string(width);
    if (height > 0) t += ",\"height\":" + std::to_string(height);
    return t + (fast ? ",\"fast\":1}" : "}");
}

// One conversion; its result record, parsed.
result_fields convert(const std::string& in, const std::string& out, const std::string& options)
{
    const char* result = nullptr;
    if (pixmill_file(in.c_str(), out.c_str(), options.c_str(), &result) != 1) {
        ADD_FAILURE() << in << " -> " << out << " " << options << ": " << pixmill_last_error();
        return {};
    }
    return parse_result(result);
}

// Peak signal-to-noise ratio over the R, G and B bytes of two RGBA pictures.
double psnr_rgb(const bytes& a, const bytes& b)
{
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
        ++n;
    }
    return sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// The fast output against the usual one: the same sides in both result
// records and files, the same layout read back by FFmpeg, other bytes (the
// fast route ran) and pixels within min_psnr.
void expect_near_usual(const std::string& usual, const result_fields& u, const std::string& fast,
                       const result_fields& f, double min_psnr)
{
    EXPECT_EQ(f.width, u.width);
    EXPECT_EQ(f.height, u.height);
    EXPECT_NE(read_file(fast), read_file(usual)) << "the fast route did not run";
    const decoded_image a = ff_read_image(usual);
    const decoded_image b = ff_read_image(fast);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(b.width, f.width);
    EXPECT_EQ(b.height, f.height);
    EXPECT_EQ(b.pix_fmt, a.pix_fmt) << "the same layout, and no alpha where the usual route has none";
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_GE(psnr_rgb(a.rgba, b.rgba), min_psnr);
}

struct quality_case {
    const char* name;
    const char* input;  // even, odd, gray or disguised
    const char* ext;
    int width;
    int height;
    int quality;
    double min_psnr;    // against the usual route's output
};

void PrintTo(const quality_case& c, std::ostream* os) { *os << c.name; }

class FastRoute : public testing::TestWithParam<quality_case> {};

// The usual route and the fast one write the same sides, the result record
// says so, and the pixels lie within min_psnr of each other. The outputs
// differ, which shows that the fast route did run. The lossy outputs are
// compared at quality 95 for WebP and 80 for JPEG: two encodes of pictures
// 45-50 dB apart land around 40 dB apart at lower qualities, whichever way
// the input was made (what the next test looks at).
TEST_P(FastRoute, WritesTheUsualSidesAndNearlyTheUsualPixels)
{
    const quality_case& c = GetParam();
    ASSERT_TRUE(photos().made);
    temp_dir dir;
    const std::string usual = dir.file(std::string("usual.") + c.ext);
    const std::string fast = dir.file(std::string("fast.") + c.ext);
    const result_fields u = convert(photo(c.input), usual, options_text(c.width, c.height, c.quality, false));
    const result_fields f = convert(photo(c.input), fast, options_text(c.width, c.height, c.quality, true));
    ASSERT_TRUE(u.parsed && f.parsed);
    EXPECT_EQ(f.bytes, file_size(fast));
    EXPECT_EQ(f.format, c.ext);
    expect_near_usual(usual, u, fast, f, c.min_psnr);
}

const quality_case k_quality_cases[] = {
    {"webp_1024", "even", "webp", 1024, 0, 95, 40},
    {"jpg_720", "even", "jpg", 720, 0, 80, 40},
    {"png_160", "even", "png", 160, 0, 85, 40},
    {"jpeg_by_height", "even", "jpeg", 0, 480, 80, 40},
    {"webp_both_sides", "even", "webp", 900, 500, 95, 40},
    {"odd_webp_1024", "odd", "webp", 1024, 0, 95, 40},
    {"odd_jpg_720", "odd", "jpg", 720, 0, 80, 40},
    {"odd_png_160", "odd", "png", 160, 0, 85, 40},
    {"odd_png_300", "odd", "png", 300, 0, 85, 40},
    {"odd_tiff_by_height", "odd", "tiff", 0, 333, 85, 40},
    {"gray_jpg_300", "gray", "jpg", 300, 0, 80, 40},
    {"gray_png_500", "gray", "png", 500, 0, 85, 40},
    {"disguised_jpg_400", "disguised", "jpg", 400, 0, 80, 40},
};
INSTANTIATE_TEST_SUITE_P(Photographs, FastRoute, testing::ValuesIn(k_quality_cases),
                         [](const testing::TestParamInfo<quality_case>& i) { return std::string(i.param.name); });

struct loss_case {
    const char* name;
    const char* input;
    const char* ext;
    int width;
};

void PrintTo(const loss_case& c, std::ostream* os) { *os << c.name; }

class FastRouteLoss : public testing::TestWithParam<loss_case> {};

// At quality 80 each output is compared with the usual route's lossless
// resize of the same picture: the fast output is no further from it than
// the usual output, give or take half a decibel.
TEST_P(FastRouteLoss, LosesNoMoreThanTheUsualRoute)
{
    const loss_case& c = GetParam();
    ASSERT_TRUE(photos().made);
    temp_dir dir;
    const std::string reference = dir.file("reference.png");
    const std::string usual = dir.file(std::string("usual.") + c.ext);
    const std::string fast = dir.file(std::string("fast.") + c.ext);
    ASSERT_TRUE(convert(photo(c.input), reference, options_text(c.width, 0, 80, false)).parsed);
    ASSERT_TRUE(convert(photo(c.input), usual, options_text(c.width, 0, 80, false)).parsed);
    ASSERT_TRUE(convert(photo(c.input), fast, options_text(c.width, 0, 80, true)).parsed);
    const decoded_image r = ff_read_image(reference);
    const decoded_image u = ff_read_image(usual);
    const decoded_image f = ff_read_image(fast);
    ASSERT_TRUE(r.ok && u.ok && f.ok);
    const double usual_psnr = psnr_rgb(r.rgba, u.rgba);
    const double fast_psnr = psnr_rgb(r.rgba, f.rgba);
    EXPECT_GT(usual_psnr, 25) << "the comparison itself went wrong";
    EXPECT_GE(fast_psnr, usual_psnr - 0.5) << "usual " << usual_psnr << " dB";
}

const loss_case k_loss_cases[] = {
    {"webp_1024", "even", "webp", 1024}, {"jpg_720", "even", "jpg", 720},   {"jpg_160", "even", "jpg", 160},
    {"webp_160", "even", "webp", 160},   {"odd_webp_1024", "odd", "webp", 1024}, {"odd_jpg_720", "odd", "jpg", 720},
    {"odd_jpg_160", "odd", "jpg", 160},
};
INSTANTIATE_TEST_SUITE_P(Photographs, FastRouteLoss, testing::ValuesIn(k_loss_cases),
                         [](const testing::TestParamInfo<loss_case>& i) { return std::string(i.param.name); });

class FastRouteOrient : public testing::TestWithParam<int> {};

// A photograph with each EXIF orientation, turned upright ("auto_orient")
// and made smaller: the fast route writes the usual route's sides, pixels
// within 40 dB of it (both read back with FFmpeg), and EXIF that says
// upright; without auto_orient both keep the stored orientation.
TEST_P(FastRouteOrient, TurnsUprightAsTheUsualRouteDoes)
{
    const int orientation = GetParam();
    temp_dir dir;
    constexpr int w = 1200, h = 800;
    const std::string src = dir.file("turned.jpg");
    ASSERT_TRUE(pil_write(src, dir, "JPEG", w, h, photo_pixels(w, h, 5), {},
                          make_exif_tiff(true, static_cast<uint16_t>(orientation))));
    for (const char* ext : {"webp", "jpg", "png"}) {
        for (bool upright : {true, false}) {
            SCOPED_TRACE(std::string(ext) + (upright ? " upright" : " as stored"));
            const std::string base = std::string(R"({"width":300,"quality":95,"keep_exif":1,"auto_orient":)") +
                                     (upright ? "1" : "0");
            const std::string usual = dir.file(std::string("usual.") + ext);
            const std::string fast = dir.file(std::string("fast.") + ext);
            const result_fields u = convert(src, usual, base + "}");
            const result_fields f = convert(src, fast, base + R"(,"fast":1})");
            ASSERT_TRUE(u.parsed && f.parsed);
            const bool turned = upright && orientation >= 5;
            // 300 wide either way: of the upright 800 x 1200 or the stored 1200 x 800.
            EXPECT_EQ(u.width, 300);
            EXPECT_EQ(u.height, turned ? 450 : 200);
            expect_near_usual(usual, u, fast, f, 40.0);
            if (std::string(ext) == "jpg") {
                EXPECT_EQ(pil_read(fast, dir).orientation, upright ? 1 : orientation);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryValue, FastRouteOrient, testing::Range(1, 9));

// A wide-gamut photograph brought to sRGB ("icc": "srgb") while made
// smaller: the fast route converts its small picture, the usual route the
// full one, and the two land within 40 dB with no profile written; with
// "keep" the profile is carried instead.
TEST(FastRouteColour, ConvertsToSrgbAsTheUsualRouteDoes)
{
    temp_dir dir;
    constexpr int w = 1200, h = 800;
    const std::string src = dir.file("wide.jpg");
    ASSERT_TRUE(pil_write(src, dir, "JPEG", w, h, photo_pixels(w, h, 9), make_adobe_rgb_profile(), {}));
    for (const char* ext : {"webp", "jpg", "png"}) {
        for (const char* icc : {"srgb", "keep"}) {
            SCOPED_TRACE(std::string(ext) + " " + icc);
            const std::string base = std::string(R"({"width":300,"quality":95,"icc":")") + icc + "\"";
            const std::string usual = dir.file(std::string("usual.") + ext);
            const std::string fast = dir.file(std::string("fast.") + ext);
            const result_fields u = convert(src, usual, base + "}");
            const result_fields f = convert(src, fast, base + R"(,"fast":1})");
            ASSERT_TRUE(u.parsed && f.parsed);
            expect_near_usual(usual, u, fast, f, 40.0);
            EXPECT_EQ(pil_read(fast, dir).has_icc, std::string(icc) == "keep");
        }
    }
}

// Small inputs for the cases the route leaves to the usual one.
constexpr int k_small_w = 96;
constexpr int k_small_h = 64;

bool make_small_jpeg(const std::string& path) { return write_photo_jpeg(path, k_small_w, k_small_h); }
bool make_small_png(const std::string& path)
{
    return write_png(path, k_small_w, k_small_h, 3, photo_pixels(k_small_w, k_small_h));
}
bool make_small_webp(const std::string& path)
{
    return write_ff_image(path, "webp", "libwebp", "yuv420p", k_small_w, k_small_h,
                          rgb_to_rgba(photo_pixels(k_small_w, k_small_h)));
}

struct untouched_case {
    const char* name;
    const char* input;  // its extension picks the route
    bool (*make)(const std::string& path);
    const char* ext;
    const char* options;  // without "fast"
};

void PrintTo(const untouched_case& c, std::ostream* os) { *os << c.name; }

class FastRouteUntouched : public testing::TestWithParam<untouched_case> {};

// Inputs that are not JPEG, and JPEGs that are not made smaller, come out
// exactly as without the option.
TEST_P(FastRouteUntouched, GivesTheUsualBytes)
{
    const untouched_case& c = GetParam();
    temp_dir dir;
    const std::string in = dir.file(c.input);
    ASSERT_TRUE(c.make(in));
    const std::string usual = dir.file(std::string("usual.") + c.ext);
    const std::string fast = dir.file(std::string("fast.") + c.ext);
    std::string with_fast = c.options;
    with_fast.insert(with_fast.size() - 1, std::string(with_fast.size() > 2 ? "," : "") + "\"fast\":1");
    const result_fields u = convert(in, usual, c.options);
    const result_fields f = convert(in, fast, with_fast);
    ASSERT_TRUE(u.parsed && f.parsed) << with_fast;
    EXPECT_EQ(f.width, u.width);
    EXPECT_EQ(f.height, u.height);
    EXPECT_EQ(f.bytes, u.bytes);
    const bytes a = read_file(usual);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(read_file(fast), a);
}

const untouched_case k_untouched_cases[] = {
    {"png_to_webp_smaller", "in.png", make_small_png, "webp", R"({"width":48})"},
    {"png_to_jpg_smaller", "in.png", make_small_png, "jpg", R"({"width":48})"},
    {"webp_to_png_smaller", "in.webp", make_small_webp, "png", R"({"width":48})"},
    {"jpeg_not_resized", "in.jpg", make_small_jpeg, "webp", R"({"quality":80})"},
    {"jpeg_same_size", "in.jpg", make_small_jpeg, "jpg", R"({"width":96})"},
    {"jpeg_enlarged", "in.jpg", make_small_jpeg, "jpg", R"({"width":200})"},
    {"jpeg_one_side_larger", "in.jpg", make_small_jpeg, "png", R"({"width":48,"height":80})"},
    {"jpeg_resize_without_sides", "in.jpg", make_small_jpeg, "png", R"({"resize":1})"},
};
INSTANTIATE_TEST_SUITE_P(Inputs, FastRouteUntouched, testing::ValuesIn(k_untouched_cases),
                         [](const testing::TestParamInfo<untouched_case>& i) { return std::string(i.param.name); });

struct failure_case {
    const char* name;
    const char* input;                     // in the scratch directory
    bool (*make)(const std::string& path);  // null: the input is missing
    const char* output;                    // relative to the scratch directory
    const char* options;                   // without "fast"
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

// A JPEG cut inside its tables, before the frame header.
bool make_cut_jpeg(const std::string& path)
{
    if (!make_small_jpeg(path)) return false;
    bytes b = read_file(path);
    b.resize(40);
    return write_file(path, b);
}
bool make_text_as_jpeg(const std::string& path) { return write_text(path, "not a picture at all\n"); }

class FastRouteFailure : public testing::TestWithParam<failure_case> {};

// A failure says what the usual route says and leaves nothing behind.
TEST_P(FastRouteFailure, FailsAsTheUsualRouteDoes)
{
    const failure_case& c = GetParam();
    temp_dir dir;
    const std::string in = dir.file(c.input);
    if (c.make) {
        ASSERT_TRUE(c.make(in));
    }
    const std::string out = dir.file(c.output);
    std::string with_fast = c.options;
    with_fast.insert(with_fast.size() - 1, ",\"fast\":1");
    const char* result = nullptr;
    ASSERT_EQ(pixmill_file(in.c_str(), out.c_str(), c.options, &result), 0);
    const std::string usual_error = pixmill_last_error();
    EXPECT_FALSE(usual_error.empty());
    ASSERT_EQ(pixmill_file(in.c_str(), out.c_str(), with_fast.c_str(), &result), 0);
    EXPECT_EQ(pixmill_last_error(), usual_error);
    EXPECT_FALSE(file_exists(out));
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, c.make ? 1u : 0u) << "a partial file stayed behind";
}

const failure_case k_failure_cases[] = {
    {"missing_input", "missing.jpg", nullptr, "o.webp", R"({"width":48})"},
    {"cut_jpeg", "cut.jpg", make_cut_jpeg, "o.webp", R"({"width":48})"},
    {"text_named_jpeg", "text.jpg", make_text_as_jpeg, "o.jpg", R"({"width":48})"},
    {"output_directory_missing", "in.jpg", make_small_jpeg, "no/such/dir/o.webp", R"({"width":48})"},
    {"beyond_the_ceiling", "in.jpg", make_small_jpeg, "o.jpg", R"({"width":48,"max_pixels":6143})"},
    {"unknown_output_format", "in.jpg", make_small_jpeg, "o.nope", R"({"width":48})"},
};
INSTANTIATE_TEST_SUITE_P(Inputs, FastRouteFailure, testing::ValuesIn(k_failure_cases),
                         [](const testing::TestParamInfo<failure_case>& i) { return std::string(i.param.name); });

// A JPEG cut in the middle of its scan decodes (FFmpeg fills in the rest)
// on both routes, to the same sides.
TEST(FastRouteDamage, JpegCutInItsScanConvertsAsUsual)
{
    temp_dir dir;
    const std::string in = dir.file("in.jpg");
    ASSERT_TRUE(write_photo_jpeg(in, 800, 600));
    bytes b = read_file(in);
    b.resize(b.size() / 3);
    ASSERT_TRUE(write_file(in, b));
    const result_fields usual = convert(in, dir.file("usual.webp"), R"({"width":200})");
    const result_fields fast = convert(in, dir.file("fast.webp"), R"({"width":200,"fast":1})");
    ASSERT_TRUE(usual.parsed && fast.parsed);
    EXPECT_EQ(fast.width, usual.width);
    EXPECT_EQ(fast.height, usual.height);
    const decoded_image d = ff_read_image(dir.file("fast.webp"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 200);
}

// A ceiling the input just fits under holds on the fast route too.
TEST(FastRouteCeiling, InputAtTheCeilingConverts)
{
    temp_dir dir;
    const std::string in = dir.file("in.jpg");
    ASSERT_TRUE(write_photo_jpeg(in, 800, 600));
    const result_fields usual = convert(in, dir.file("usual.jpg"), R"({"width":200,"max_pixels":480000})");
    const result_fields fast = convert(in, dir.file("fast.jpg"), R"({"width":200,"max_pixels":480000,"fast":1})");
    ASSERT_TRUE(usual.parsed && fast.parsed);
    EXPECT_EQ(fast.width, 200);
    EXPECT_EQ(fast.height, usual.height);
    EXPECT_NE(read_file(dir.file("fast.jpg")), read_file(dir.file("usual.jpg"))) << "the fast route did not run";
}

// The input's EXIF reaches a JPEG output on the fast route with keep_exif,
// as exiftool reads it, and only with keep_exif.
TEST(FastRouteExif, KeepExifCarriesTheInputsBlock)
{
    temp_dir dir;
    const std::string in = dir.file("in.jpg");
    ASSERT_TRUE(write_photo_jpeg(in, 1600, 1200));
    const cli_run tag = run_tool("exiftool -q -overwrite_original -Make=PixmillMaker -Model=FastRoute " + sh_quote(in), dir);
    ASSERT_EQ(tag.status, 0) << tag.err;
    struct exif_case {
        const char* options;
        const char* want;
    };
    const exif_case cases[] = {
        {R"({"width":400,"keep_exif":1,"fast":1})", "PixmillMaker\nFastRoute\n"},
        {R"({"width":400,"keep_exif":1})", "PixmillMaker\nFastRoute\n"},
        {R"({"width":400,"fast":1})", ""},
    };
    for (const exif_case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string out = dir.file("out.jpg");
        ASSERT_TRUE(convert(in, out, c.options).parsed);
        const cli_run r = run_tool("exiftool -s3 -Make -Model " + sh_quote(out), dir);
        EXPECT_EQ(r.out, c.want) << r.err;
    }
}

}  // namespace
