/*
 * Checks the tables that choose a codec by extension. path_ext and lower_ext prepare the text,
 * decode_engine_for_ext maps it to an engine name, and enc_accepts looks it up among the output
 * extensions. Both lookups compare exactly, so the lower-casing has to come first.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/routing.h"

namespace {

struct ext_case {
    const char* path;
    const char* want;
};

TEST(PathExt, TakesTextAfterLastDotOfWholePath)
{
    // The search ignores slashes, so a dot in a directory name yields "photos/scan", which matches
    // no format.
    const ext_case cases[] = {
        {"IMG_0001.JPG", "JPG"},
        {"/data/old.photos/scan", "photos/scan"},
        {"noext", ""},
        {"archive.tar.gz", "gz"},
        {"trailing.", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(path_ext(c.path), c.want) << c.path;
}

TEST(LowerExt, LowersAndCutsAtFifteen)
{
    const ext_case cases[] = {
        {"JPG", "jpg"},
        {"ABCDEFGHIJKLMNOPQR", "abcdefghijklmno"},
        {"Tiff", "tiff"},
        {"", ""},
        {"Photos/Scan", "photos/scan"},
    };
    for (const auto& c : cases) {
        char out[k_ext_size];
        memset(out, 'x', sizeof out);
        lower_ext(c.path, out);
        EXPECT_STREQ(out, c.want) << c.path;
    }
    // A null input must still overwrite the old contents with an empty string.
    char out[k_ext_size] = "junk";
    lower_ext(nullptr, out);
    EXPECT_STREQ(out, "");
}

TEST(DecodeEngineForExt, RoutesEveryExtension)
{
    // Anything not listed for another engine goes to ffmpeg, even an empty extension. "heics"
    // shows that a matching prefix is not enough.
    const ext_case cases[] = {
        {"", "ffmpeg"},     {"jpg", "ffmpeg"}, {"tif", "ffmpeg"}, {"png", "ffmpeg"},
        {"heic", "heif"},   {"heif", "heif"},  {"avif", "heif"},  {"hdr", "rgbe"},
        {"dng", "raw"},     {"cr3", "raw"},    {"3fr", "raw"},    {"dcs", "raw"},
        {"HEIC", "ffmpeg"},  // comparisons are exact: callers lower-case first
        {"heics", "ffmpeg"},
    };
    for (const auto& c : cases) EXPECT_STREQ(decode_engine_for_ext(c.path), c.want) << c.path;
    for (const char* raw : {"3fr", "fff", "cr2", "cr3", "iiq", "nef", "arw", "raf", "dng", "rwl",
                            "orf", "sr2", "x3f", "rw2", "pef", "srw", "kdc", "dc2", "dcs"})
        EXPECT_STREQ(decode_engine_for_ext(raw), "raw") << raw;
}

TEST(OutputTable, HoldsFifteenEntriesInOrder)
{
    const char* want[] = {"png", "jpg", "jpeg", "bmp", "tiff", "tif", "webp", "gif",
                          "ico", "heic", "heif", "avif", "tga", "targa", "jxl"};
    size_t n = 0;
    // The table ends with a null pointer, which stops this loop.
    for (const char* const* e = enc; *e; ++e, ++n) {
        // Stops the test before want is read past its end if the table has grown; the count after
        // the loop catches a table that is too short.
        ASSERT_LT(n, std::size(want));
        EXPECT_STREQ(*e, want[n]);
    }
    EXPECT_EQ(n, std::size(want));
    EXPECT_TRUE(enc_accepts("targa"));
    EXPECT_FALSE(enc_accepts("PNG"));
    EXPECT_FALSE(enc_accepts("jpe"));
    EXPECT_FALSE(enc_accepts(""));
}

}  // namespace
