// --fast on the command line: it reaches the library as "fast", for
// convert and batch, and --options can carry it too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "pixmill.h"
#include "support/cli_run.h"
#include "support/fixtures.h"
#include "support/photo_fixture.h"

namespace {

// The bytes pixmill_file writes for `options`.
bytes library_output(const std::string& in, const std::string& out, const char* options)
{
    const char* result = nullptr;
    // pixmill_file returns 1 on success. A failure gives empty bytes, which callers rule out
    // before comparing, as two empty results would match.
    if (pixmill_file(in.c_str(), out.c_str(), options, &result) != 1) return {};
    return read_file(out);
}

TEST(CliFast, FlagReachesTheLibrary)
{
    temp_dir dir;
    const std::string in = dir.file("in.jpg");
    ASSERT_TRUE(write_photo_jpeg(in, 640, 480));
    const bytes usual = library_output(in, dir.file("usual.webp"), R"({"width":200,"quality":80})");
    const bytes fast = library_output(in, dir.file("fast.webp"), R"({"width":200,"quality":80,"fast":1})");
    ASSERT_FALSE(usual.empty());
    // If both routes gave the same bytes, a flag lost on the way would go unnoticed in the cases
    // below.
    ASSERT_NE(fast, usual) << "the fixture must take the fast route";

    struct flag_case {
        const char* args;
        bool fast;
    };
    // The second case mixes plain flags with --options, so both sources must end up in one
    // request; the single quotes keep the JSON's double quotes from the shell. The third shows
    // that fast stays off unless asked for.
    const flag_case cases[] = {
        {"--width 200 --quality 80 --fast", true},
        {"--width 200 --quality 80 --options '{\"fast\":1}'", true},
        {"--width 200 --quality 80", false},
    };
    for (const flag_case& c : cases) {
        SCOPED_TRACE(c.args);
        // All cases write to this one path, so each run must replace the last one's file: the
        // third expects the usual bytes where two fast results stood.
        const std::string out = dir.file("cli.webp");
        const cli_run r = run_cli("convert " + sh_quote(in) + " " + sh_quote(out) + " " + c.args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json_int(r.out, "width"), 200);
        EXPECT_EQ(read_file(out), c.fast ? fast : usual);
    }
}

TEST(CliFast, BatchTakesTheFlag)
{
    temp_dir dir;
    const std::string in_dir = dir.file("in"), out_dir = dir.file("out");
    ASSERT_EQ(mkdir(in_dir.c_str(), 0755), 0);
    const std::string in = in_dir + "/a.jpg";
    ASSERT_TRUE(write_photo_jpeg(in, 640, 480));
    // The reference comes from a direct library call on the same picture, so the batch output must
    // match it byte for byte, not merely exist.
    const bytes fast = library_output(in, dir.file("fast.webp"), R"({"width":200,"quality":80,"fast":1})");
    ASSERT_FALSE(fast.empty());
    const cli_run r = run_cli("batch " + sh_quote(in_dir) + " " + sh_quote(out_dir) + " webp --width 200 --quality 80 --fast", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out_dir + "/a.webp"), fast);
}

}  // namespace
