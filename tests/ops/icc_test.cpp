/*
 * Checks the conversion of 8-bit pixels to sRGB, by ICC profile and by nclx code points, and the
 * reading of a profile's description. Most tests convert a copy of one fixed colour table in place
 * and compare it with a result worked out another way: LittleCMS within one level, plain matrices
 * within two. A mismatch comes back as text, so an empty string means agreement. Refused profiles
 * and codes must leave a message and the pixels as they were; clear_error runs before a call whose
 * message is checked, so an older message cannot pass for the new one.
 */
#include "ops/icc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/fixtures.h"
#include "support/icc_fixture.h"

namespace {

// Every corner and edge midpoint of the RGB cube, a grey ramp, and a spread
// of mixed colours: saturated ones fall outside sRGB and test the clipping.
bytes colour_table()
{
    bytes rgb;
    // Three levels per channel give 27 colours; the grey ramp adds 52 (0, 5, ... 255) and the
    // mixed colours 300, so the table holds 379.
    const unsigned char levels[3] = {0, 128, 255};
    for (unsigned char r : levels)
        for (unsigned char g : levels)
            for (unsigned char b : levels) rgb.insert(rgb.end(), {r, g, b});
    for (int v = 0; v < 256; v += 5) rgb.insert(rgb.end(), {(unsigned char)v, (unsigned char)v, (unsigned char)v});
    // The fixed seed makes the table the same on every run, so a colour index in a failure message
    // can be looked up again.
    uint32_t seed = 12345;
    for (int i = 0; i < 300; ++i) {
        for (int c = 0; c < 3; ++c) {
            // Unsigned arithmetic wraps by definition. The byte is taken from bit 16 up because
            // the low bits of such a generator repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            rgb.push_back(static_cast<unsigned char>(seed >> 16));
        }
    }
    return rgb;
}

// The tables are passed as pictures one row high, with this as the width; it expects three bytes
// per colour.
int32_t pixel_count(const bytes& rgb) { return static_cast<int32_t>(rgb.size() / 3); }

// The first colour (index, got, want) where two RGB tables differ by more than tol.
std::string first_difference(const bytes& got, const bytes& want, const bytes& input, int tol)
{
    if (got.size() != want.size()) return "sizes differ";
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::abs(got[i] - want[i]) > tol) {
            // Steps back to the first channel of the colour that byte i belongs to: i = 7 gives p
            // = 6, which is colour 2.
            const size_t p = i / 3 * 3;
            char buf[160];
            snprintf(buf, sizeof buf, "colour %zu (%d,%d,%d): got (%d,%d,%d) want (%d,%d,%d)", p / 3, input[p],
                     input[p + 1], input[p + 2], got[p], got[p + 1], got[p + 2], want[p], want[p + 1], want[p + 2]);
            return buf;
        }
    }
    return "";
}

// The profile is held as a function, not as bytes, so it is built when its test runs and not while
// the parameter table is initialised. Space and curve restate what the profile should contain, for
// the check by plain matrices.
struct profile_case {
    const char* name;
    bytes (*make)();
    rgb_space space;
    tone_curve curve;
};

// GoogleTest finds this overload by argument lookup; without it a parameter would print as raw
// bytes.
void PrintTo(const profile_case& c, std::ostream* os) { *os << c.name; }

class IccToSrgb : public testing::TestWithParam<profile_case> {};

TEST_P(IccToSrgb, MatchesLittleCmsInFloatingPointAndTheTextbookMatrices)
{
    const profile_case& pc = GetParam();
    const bytes profile = pc.make();
    ASSERT_FALSE(profile.empty());
    const bytes input = colour_table();
    bytes px = input;
    ASSERT_TRUE(icc_to_srgb(px.data(), pixel_count(px), 1, 3, profile.data(), profile.size())) << error_text();

    const bytes reference = lcms_reference_to_srgb(profile, input);
    ASSERT_EQ(reference.size(), input.size());
    // One level leaves room for rounding, as the reference is computed in floating point.
    EXPECT_EQ(first_difference(px, reference, input, 1), "");
    // No library in this one: catches a reference that shares a mistake.
    EXPECT_EQ(first_difference(px, analytic_to_srgb(pc.space, pc.curve, input), input, 2), "");
    EXPECT_NE(px, input) << "a wide-gamut profile must change saturated colours";
}

// The entry with a lambda works because a lambda without captures converts to a plain function
// pointer.
const profile_case k_profiles[] = {
    {"adobe_rgb", make_adobe_rgb_profile, k_space_adobe_rgb, {tone::gamma, 2.19921875}},
    {"display_p3", make_display_p3_profile, k_space_display_p3, {tone::srgb, 0}},
    {"bt2020_gamma24", [] { return make_rgb_profile(k_space_bt2020, {tone::gamma, 2.4}, L""); }, k_space_bt2020,
     {tone::gamma, 2.4}},
};

INSTANTIATE_TEST_SUITE_P(Profiles, IccToSrgb, testing::ValuesIn(k_profiles),
                         [](const auto& i) { return std::string(i.param.name); });

// Converts the same colours with three and with four channels. The RGB result is checked against
// LittleCMS, and the RGBA result must then carry exactly the same colours, whatever the alpha
// beside them.
TEST(IccToSrgbPicture, RowsOfAWholePictureAndAlphaUntouched)
{
    const bytes profile = make_display_p3_profile();
    const int w = 37, h = 11;
    const bytes rgb = pattern_pixels(w, h, 3);
    bytes rgba(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        memcpy(&rgba[i * 4], &rgb[i * 3], 3);
        // As 37 is odd, 256 pixels in a row get 256 different alpha values, and the picture has
        // 407, so both 0 and 255 occur.
        rgba[i * 4 + 3] = static_cast<unsigned char>(i * 37 + 11);
    }
    bytes rgb_out = rgb;
    bytes rgba_out = rgba;
    ASSERT_TRUE(icc_to_srgb(rgb_out.data(), w, h, 3, profile.data(), profile.size())) << error_text();
    ASSERT_TRUE(icc_to_srgb(rgba_out.data(), w, h, 4, profile.data(), profile.size())) << error_text();
    EXPECT_EQ(first_difference(rgb_out, lcms_reference_to_srgb(profile, rgb), rgb, 1), "");
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        ASSERT_EQ(rgba_out[i * 4 + 3], rgba[i * 4 + 3]) << "alpha of pixel " << i;
        ASSERT_EQ(0, memcmp(&rgba_out[i * 4], &rgb_out[i * 3], 3)) << "colour of pixel " << i;
    }
}

// A profile recognised as sRGB must leave every byte alone, hence the tolerance of 0. The
// LittleCMS check shows that these profiles really describe sRGB, whether the curve is given as a
// formula or as a table.
TEST(IccToSrgbPicture, SrgbProfilesLeaveThePixelsAsTheyAre)
{
    const bytes input = colour_table();
    for (const bytes& profile : {make_srgb_profile(), make_tabulated_srgb_profile()}) {
        ASSERT_FALSE(profile.empty());
        EXPECT_TRUE(icc_is_srgb(profile.data(), profile.size()));
        bytes px = input;
        ASSERT_TRUE(icc_to_srgb(px.data(), pixel_count(px), 1, 3, profile.data(), profile.size()));
        EXPECT_EQ(first_difference(px, input, input, 0), "");
        // Had it been converted, LittleCMS would have kept it within a level.
        EXPECT_EQ(first_difference(lcms_reference_to_srgb(profile, input), input, input, 1), "");
    }
    // The last profile has the sRGB primaries but a pure 2.2 gamma: matching primaries alone must
    // not count as sRGB.
    for (const bytes& profile : {make_adobe_rgb_profile(), make_display_p3_profile(), make_grey_profile(),
                                 make_rgb_profile(k_space_srgb, {tone::gamma, 2.2}, L"")})
        EXPECT_FALSE(icc_is_srgb(profile.data(), profile.size()));
}

// The message is a prefix. Cases that end at the opening bracket leave the reason in it open.
struct refusal_case {
    const char* name;
    bytes profile;
    const char* message;
};

TEST(IccToSrgbPicture, UnusableProfilesAreRefusedAndThePixelsKept)
{
    // Half a profile still starts like a good one, so it has to be refused for what is missing
    // further on.
    bytes cut = make_adobe_rgb_profile();
    cut.resize(cut.size() / 2);
    bytes garbage(600);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 31 + 7);
    const refusal_case cases[] = {
        {"cmyk", make_cmyk_profile(), "icc: unusable profile (cmyk)"},
        {"grey", make_grey_profile(), "icc: unusable profile (grey)"},
        {"device link", make_rgb_device_link(), "icc: unusable profile (device link)"},
        {"cut in half", cut, "icc: unusable profile ("},
        {"garbage", garbage, "icc: unusable profile ("},
        {"empty", bytes{}, "icc: unusable profile ("},
    };
    const bytes input = colour_table();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes px = input;
        clear_error();
        // The empty profile goes in as a null pointer with length 0, which must be refused like
        // the others.
        EXPECT_FALSE(icc_to_srgb(px.data(), pixel_count(px), 1, 3, c.profile.empty() ? nullptr : c.profile.data(),
                                 c.profile.size()));
        // rfind with position 0 can only match at the very start, so this tests for a prefix
        // without searching the whole text.
        EXPECT_EQ(std::string(error_text()).rfind(c.message, 0), 0u) << error_text();
        EXPECT_EQ(px, input);
    }
    const bytes p3 = make_display_p3_profile();
    bytes px = input;
    // Three and four channels are converted elsewhere in these tests; these values lie below, and
    // on both sides of, that pair. The profile is a good one, so only the picture can be at fault.
    for (int channels : {0, 2, 5}) {
        clear_error();
        EXPECT_FALSE(icc_to_srgb(px.data(), 4, 1, channels, p3.data(), p3.size()));
        EXPECT_STREQ(error_text(), "icc: bad picture");
    }
    // No width, a negative height and null pixels: here only the refusal counts, not the message.
    EXPECT_FALSE(icc_to_srgb(px.data(), 0, 1, 3, p3.data(), p3.size()));
    EXPECT_FALSE(icc_to_srgb(px.data(), 1, -1, 3, p3.data(), p3.size()));
    EXPECT_FALSE(icc_to_srgb(nullptr, 1, 1, 3, p3.data(), p3.size()));
}

// Eight threads share the profile and the input, which they only read, and each converts its own
// copy. The expected bytes come from a single call made before the threads start.
TEST(IccToSrgbPicture, ThreadsConvertAtOnceWithTheSameResults)
{
    const bytes profile = make_adobe_rgb_profile();
    const bytes input = colour_table();
    bytes want = input;
    ASSERT_TRUE(icc_to_srgb(want.data(), pixel_count(want), 1, 3, profile.data(), profile.size()));
    constexpr int k_threads = 8;
    std::vector<bytes> got(k_threads, input);
    // Counts successes per thread. Each thread writes only its own element, which needs separate
    // objects: a vector of bool would pack the flags into shared bytes.
    std::vector<int> ok(k_threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                bytes px = input;
                ok[t] += icc_to_srgb(px.data(), pixel_count(px), 1, 3, profile.data(), profile.size()) ? 1 : 0;
                // Keeps the last round only; the earlier rounds are covered by the success count.
                got[t] = px;
            }
        });
    // Both vectors may be read only after the joins, and the threads refer to locals of this test.
    for (auto& th : threads) th.join();
    for (int t = 0; t < k_threads; ++t) {
        EXPECT_EQ(ok[t], 5);
        EXPECT_EQ(got[t], want);
    }
}

// Primaries and transfer are the codes handed to the conversion; space and curve say what those
// codes are expected to mean.
struct nclx_case {
    const char* name;
    int primaries;
    int transfer;
    rgb_space space;
    tone_curve curve;
    bool textbook;  // the same white as sRGB, so the plain matrices apply
};

void PrintTo(const nclx_case& c, std::ostream* os) { *os << c.name; }

class NclxToSrgb : public testing::TestWithParam<nclx_case> {};

// Builds a profile from the expected space and curve and lets LittleCMS convert with it, so the
// code points are tested against an ICC route to the same colours.
TEST_P(NclxToSrgb, MatchesAProfileBuiltFromThePublishedColorimetry)
{
    const nclx_case& nc = GetParam();
    const bytes input = colour_table();
    bytes px = input;
    ASSERT_TRUE(nclx_to_srgb(px.data(), pixel_count(px), 1, 3, nc.primaries, nc.transfer)) << error_text();
    const bytes profile = make_rgb_profile(nc.space, nc.curve, L"");
    EXPECT_EQ(first_difference(px, lcms_reference_to_srgb(profile, input), input, 1), "");
    // A source with another white needs an adaptation that the plain matrices do not make, so such
    // a case rests on the LittleCMS comparison alone.
    if (nc.textbook) {
        EXPECT_EQ(first_difference(px, analytic_to_srgb(nc.space, nc.curve, input), input, 2), "");
    }
    EXPECT_NE(px, input);
}

// Code 2 on either side is expected to fall back to sRGB: its primaries in one row, its curve in
// another. Transfer codes 1, 6 and 15 are all expected to give the BT.709 curve.
const nclx_case k_nclx[] = {
    {"display_p3", 12, 13, k_space_display_p3, {tone::srgb, 0}, true},
    {"dci_p3_white", 11, 13, k_space_dci_p3, {tone::srgb, 0}, false},
    {"bt2020_bt709_curve", 9, 1, k_space_bt2020, {tone::bt709, 0}, true},
    {"bt2020_12bit_curve", 9, 15, k_space_bt2020, {tone::bt709, 0}, true},
    {"bt709_linear", 1, 8, k_space_srgb, {tone::gamma, 1.0}, true},
    {"bt709_gamma22", 1, 4, k_space_srgb, {tone::gamma, 2.2}, true},
    {"bt709_gamma28", 1, 5, k_space_srgb, {tone::gamma, 2.8}, true},
    {"unspecified_primaries_bt709_curve", 2, 6, k_space_srgb, {tone::bt709, 0}, true},
    {"p3_unspecified_curve", 12, 2, k_space_display_p3, {tone::srgb, 0}, true},
};

INSTANTIATE_TEST_SUITE_P(CodePoints, NclxToSrgb, testing::ValuesIn(k_nclx),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(NclxToSrgbCodes, SrgbIsLeftAloneAndUnsupportedCodesAreRefused)
{
    const bytes input = colour_table();
    // These are the four pairings of primaries 1 or 2 with transfer 13 or 2. Naming the first
    // pair's type is enough for the compiler to deduce the rest.
    for (const auto& [p, t] : {std::pair{1, 13}, {2, 2}, {1, 2}, {2, 13}}) {
        bytes px = input;
        EXPECT_TRUE(nclx_is_srgb(p, t));
        EXPECT_TRUE(nclx_to_srgb(px.data(), pixel_count(px), 1, 3, p, t)) << p << "/" << t;
        EXPECT_EQ(px, input);
    }
    // Each row has exactly one unsupported code beside a supported one, so the message expected
    // does not depend on which code is checked first.
    struct {
        int p, t;
        const char* message;
    } const refused[] = {
        {1, 16, "nclx: transfer characteristics 16 not supported"},
        {9, 18, "nclx: transfer characteristics 18 not supported"},
        {1, 0, "nclx: transfer characteristics 0 not supported"},
        {1, 17, "nclx: transfer characteristics 17 not supported"},
        {0, 13, "nclx: colour primaries 0 not supported"},
        {10, 13, "nclx: colour primaries 10 not supported"},
        {99, 1, "nclx: colour primaries 99 not supported"},
    };
    for (const auto& r : refused) {
        bytes px = input;
        clear_error();
        EXPECT_FALSE(nclx_to_srgb(px.data(), pixel_count(px), 1, 3, r.p, r.t));
        EXPECT_STREQ(error_text(), r.message);
        EXPECT_EQ(px, input);
    }
}

// The return value is the length in bytes without the terminator, and the size passed in includes
// it. Text that does not fit is cut.
TEST(IccDescription, ReadsTheTextBackCutOnCharacterBoundaries)
{
    char out[128];
    const bytes adobe = make_adobe_rgb_profile();
    EXPECT_EQ(icc_description(adobe.data(), adobe.size(), out, sizeof out), strlen("Adobe RGB (1998)"));
    EXPECT_STREQ(out, "Adobe RGB (1998)");
    const bytes p3 = make_display_p3_profile();
    EXPECT_EQ(icc_description(p3.data(), p3.size(), out, sizeof out), 10u);
    EXPECT_STREQ(out, "Display P3");
    // Six bytes hold five letters and the terminator.
    EXPECT_EQ(icc_description(adobe.data(), adobe.size(), out, 6), 5u);
    EXPECT_STREQ(out, "Adobe");

    // "Écran P3 – 広色域": 2-, 3- and 3-byte characters in UTF-8.
    const bytes wide =
        make_rgb_profile(k_space_display_p3, {tone::srgb, 0}, L"\u00c9cran P3 \u2013 \u5e83\u8272\u57df");
    // The literal is split after \x89 because a hex escape takes in every hex digit that follows,
    // and the c of "cran" is one.
    const char* utf8 = "\xc3\x89" "cran P3 \xe2\x80\x93 \xe5\xba\x83\xe8\x89\xb2\xe5\x9f\x9f";
    EXPECT_EQ(icc_description(wide.data(), wide.size(), out, sizeof out), strlen(utf8));
    EXPECT_STREQ(out, utf8);
    // The first letter takes 2 bytes, so with the terminator it needs a size of 3, and size 2
    // gives nothing. Up to the dash there are 10 bytes, which fit from size 11. The dash adds 3,
    // so sizes 12 and 13 still stop before it and 14 is the first to hold it.
    struct {
        size_t size;
        const char* text;
    } const cuts[] = {
        {1, ""}, {2, ""}, {3, "\xc3\x89"}, {11, "\xc3\x89" "cran P3 "}, {12, "\xc3\x89" "cran P3 "},
        {13, "\xc3\x89" "cran P3 "}, {14, "\xc3\x89" "cran P3 \xe2\x80\x93"},
    };
    for (const auto& c : cuts) {
        EXPECT_EQ(icc_description(wide.data(), wide.size(), out, c.size), strlen(c.text)) << c.size;
        EXPECT_STREQ(out, c.text) << c.size;
    }

    const bytes none = make_rgb_profile(k_space_display_p3, {tone::srgb, 0}, L"");
    // The buffer is filled first so that the empty string afterwards must have been written by the
    // call.
    strcpy(out, "x");
    EXPECT_EQ(icc_description(none.data(), none.size(), out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    const bytes junk(300, 0x41);
    strcpy(out, "x");
    EXPECT_EQ(icc_description(junk.data(), junk.size(), out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    // With size 0 there is no room even for a terminator, so only the return value is checked.
    EXPECT_EQ(icc_description(adobe.data(), adobe.size(), out, 0), 0u);
}

}  // namespace
