/*
 * Checks the two steps that turn a path into a lower-case extension: path_ext finds the text after
 * the last dot, and lower_ext copies it in lower case into a caller's buffer of k_ext_size.
 */
#include <gtest/gtest.h>

#include <string>

#include <cstring>

#include "core/ext.h"

namespace {

struct ext_case {
    const char* path;
    const char* want;
};

TEST(PathExt, TakesTextAfterLastDotOfWholePath)
{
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
        // Filling the buffer first makes a missing terminator show up as trailing x characters.
        memset(out, 'x', sizeof out);
        lower_ext(c.path, out);
        EXPECT_STREQ(out, c.want) << c.path;
    }
    char out[k_ext_size] = "junk";
    lower_ext(nullptr, out);
    EXPECT_STREQ(out, "");
}

}  // namespace
