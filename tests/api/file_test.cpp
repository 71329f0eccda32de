/*
 * Calls pixmill_file with arguments it must refuse, then checks the return value 0 and the text
 * that pixmill_last_error gives for that call.
 */
#include <gtest/gtest.h>

#include <string>

#include "pixmill.h"
#include "support/fixtures.h"

namespace {

struct fail_case {
    const char* in;
    const char* out;
    const char* message;
};

TEST(PixmillFile, RejectsBadArgumentsBeforeTouchingFiles)
{
    temp_dir dir;
    const std::string missing = dir.file("missing.png");
    const std::string out_dir = dir.path;
    const std::string jpe = dir.file("x.JPE");
    const std::string noext = dir.file("x");
    // The input missing.png does not exist, yet the error is about the output name, so that is
    // checked first. The message shows the extension in lower case and cut: of the 19 letters in
    // the last case, 15 remain after the dot.
    const fail_case cases[] = {
        {nullptr, "a.png", "in/out must be non-empty"},
        {"", "a.png", "in/out must be non-empty"},
        {"a.png", nullptr, "in/out must be non-empty"},
        {"a.png", "", "in/out must be non-empty"},
        {missing.c_str(), jpe.c_str(), "unsupported output format '.jpe'"},
        {missing.c_str(), noext.c_str(), "unsupported output format '.'"},
        {missing.c_str(), "/tmp/out.ABCDEFGHIJKLMNOPQRS", "unsupported output format '.abcdefghijklmno'"},
    };
    for (const auto& c : cases) {
        const char* sentinel = "untouched";
        const char* result = sentinel;
        EXPECT_EQ(pixmill_file(c.in, c.out, nullptr, &result), 0);
        EXPECT_STREQ(pixmill_last_error(), c.message);
        // Compares pointers, not text: a refused call must leave the caller's variable as it was.
        EXPECT_EQ(result, sentinel);
    }
    EXPECT_FALSE(file_exists(jpe));
    EXPECT_FALSE(file_exists(noext));
}

TEST(PixmillFile, ClearsThePreviousMessage)
{
    EXPECT_EQ(pixmill_file(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STRNE(pixmill_last_error(), "");
    temp_dir dir;
    EXPECT_EQ(pixmill_file(dir.file("missing.png").c_str(), dir.file("o.bad").c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(pixmill_last_error(), "unsupported output format '.bad'");
}

}  // namespace
