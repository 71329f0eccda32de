/*
 * Feeds JSON texts to parse_options and compares the resulting convopts field by field. Tables
 * cover the numeric fields and the fast switch, while separate tests cover color_profile, the one
 * owned string. In these tables a field that is absent keeps its default, while a field that is
 * present with the wrong type reads as 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/options.h"

namespace {

struct parsed {
    convopts o;
    // Each case gets a fresh convopts, so no value can carry over from the text parsed before.
    parsed(const char* text) { parse_options(text, &o); }
};

struct numeric_case {
    const char* json;
    int32_t quality, resize, width, height, keep_exif, dpi;
};

TEST(ParseOptions, NumericFields)
{
    // Numbers lose their fraction toward zero, so -3.9 gives -3, and values beyond int32_t stop at
    // its limits. Quality is then held to 1..100, which is why "90" as a string reads as 0 and
    // ends up as 1, not as the default 85. A positive width or height also turns resize on; a
    // negative one is stored but does not. Of two equal keys the first counts, and key case
    // matters.
    const numeric_case cases[] = {
        {"{}", 85, 0, 0, 0, 0, 0},
        {R"({"quality":0})", 1, 0, 0, 0, 0, 0},
        {R"({"quality":250})", 100, 0, 0, 0, 0, 0},
        {R"({"quality":72.9})", 72, 0, 0, 0, 0, 0},
        {R"({"quality":-5})", 1, 0, 0, 0, 0, 0},
        {R"({"quality":"90"})", 1, 0, 0, 0, 0, 0},
        {R"({"quality":true})", 1, 0, 0, 0, 0, 0},
        {R"({"quality":null})", 1, 0, 0, 0, 0, 0},
        {R"({"quality":[90]})", 1, 0, 0, 0, 0, 0},
        {R"({"width":640})", 85, 1, 640, 0, 0, 0},
        {R"({"height":480.7})", 85, 1, 0, 480, 0, 0},
        {R"({"resize":1})", 85, 1, 0, 0, 0, 0},
        {R"({"width":-3})", 85, 0, -3, 0, 0, 0},
        {R"({"width":-3.9})", 85, 0, -3, 0, 0, 0},
        {R"({"keep_exif":true})", 85, 0, 0, 0, 0, 0},
        {R"({"keep_exif":1})", 85, 0, 0, 0, 1, 0},
        {R"({"dpi":300})", 85, 0, 0, 0, 0, 300},
        {R"({"quality":50,"quality":90})", 50, 0, 0, 0, 0, 0},
        {R"({"Quality":50})", 85, 0, 0, 0, 0, 0},
        {R"({"width":1e12})", 85, 1, INT32_MAX, 0, 0, 0},
        {R"({"width":18446744073709551615})", 85, 1, INT32_MAX, 0, 0, 0},
        {R"({"width":-9000000000})", 85, 0, INT32_MIN, 0, 0, 0},
        {R"({"quality":1e300})", 100, 0, 0, 0, 0, 0},
        // Invalid texts and non-object roots keep every default.
        {R"({quality:50})", 85, 0, 0, 0, 0, 0},
        {R"({"quality":50,})", 85, 0, 0, 0, 0, 0},
        {R"({"quality":50} // note)", 85, 0, 0, 0, 0, 0},
        {R"({"quality":NaN})", 85, 0, 0, 0, 0, 0},
        {"\xEF\xBB\xBF{\"quality\":50}", 85, 0, 0, 0, 0, 0},
        {R"([{"quality":50}])", 85, 0, 0, 0, 0, 0},
        {"not json", 85, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        parsed p(c.json);
        EXPECT_EQ(p.o.quality, c.quality) << c.json;
        EXPECT_EQ(p.o.resize, c.resize) << c.json;
        EXPECT_EQ(p.o.width, c.width) << c.json;
        EXPECT_EQ(p.o.height, c.height) << c.json;
        EXPECT_EQ(p.o.keep_exif, c.keep_exif) << c.json;
        EXPECT_EQ(p.o.dpi, c.dpi) << c.json;
        // No numeric field or broken text may bring a profile into being.
        EXPECT_EQ(p.o.color_profile, nullptr) << c.json;
    }
}

TEST(ParseOptions, ColorProfileIsAnOwnedCopy)
{
    std::string text = R"({"color_profile":"keep","quality":80})";
    convopts o;
    parse_options(text.c_str(), &o);
    // Overwrite the source text: the option must not point into it or into
    // the parsed document.
    std::fill(text.begin(), text.end(), 'x');
    // This must stop the test on failure, because the next check reads through the pointer.
    ASSERT_NE(o.color_profile, nullptr);
    EXPECT_STREQ(o.color_profile.get(), "keep");
    EXPECT_EQ(o.quality, 80);
}

TEST(ParseOptions, ColorProfileIgnoresEmptyAndNonStrings)
{
    // An empty string counts as no profile, and an array is not searched for a string inside it.
    for (const char* json : {R"({"color_profile":""})", R"({"color_profile":3})",
                             R"({"color_profile":null})", R"({"color_profile":["keep"]})"}) {
        parsed p(json);
        EXPECT_EQ(p.o.color_profile, nullptr) << json;
    }
    // As with the numbers, the first of two equal keys wins.
    parsed first(R"({"color_profile":"display_p3","color_profile":"keep"})");
    ASSERT_NE(first.o.color_profile, nullptr);
    EXPECT_STREQ(first.o.color_profile.get(), "display_p3");
}

}  // namespace

namespace {

TEST(ParseOptions, FastIsANumberLikeTheOtherSwitches)
{
    struct fast_case {
        const char* json;
        int32_t fast;
    };
    // The value is kept as a number, not reduced to 0 or 1: 7.9 gives 7. A JSON true is not a
    // number and leaves fast at 0.
    const fast_case cases[] = {
        {"{}", 0},
        {R"({"fast":1})", 1},
        {R"({"fast":0})", 0},
        {R"({"fast":7.9})", 7},
        {R"({"fast":true})", 0},
        {R"({"fast":"1"})", 0},
        {R"({"fast":1,"fast":0})", 1},
        {R"({"fast":1e12})", INT32_MAX},
        {R"({"Fast":1})", 0},
    };
    for (const fast_case& c : cases) {
        parsed p(c.json);
        EXPECT_EQ(p.o.fast, c.fast) << c.json;
        EXPECT_EQ(p.o.resize, 0) << "fast alone asks for no resize: " << c.json;
    }
}

}  // namespace
