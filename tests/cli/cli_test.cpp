// The pixmill command's convert, probe and formats as a user runs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pixmill.h"
#include "support/cli_run.h"
#include "support/fixtures.h"

namespace {

TEST(CliConvert, PrintsTheResultAndPassesTheFlags)
{
    temp_dir dir;
    const std::string in = dir.file("in.png"), out = dir.file("out.webp");
    ASSERT_TRUE(write_png(in, 64, 48, 3, pattern_pixels(64, 48, 3)));
    // With the width alone given, the height follows the shape of the input: 48 * 32 / 64 = 24, as
    // checked below.
    const cli_run r = run_cli("convert " + sh_quote(in) + " " + sh_quote(out) + " --width 32 --quality 70", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = text_lines(r.out);
    // A single conversion prints its JSON line and nothing else, no progress and no summary, so a
    // script can parse stdout as it stands.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(json_int(lines[0], "ok"), 1);
    EXPECT_EQ(json_int(lines[0], "width"), 32);
    EXPECT_EQ(json_int(lines[0], "height"), 24);
    EXPECT_EQ(json_int(lines[0], "bytes"), file_size(out));
}

TEST(CliConvert, FailurePrintsTheLibrarysMessage)
{
    temp_dir dir;
    const std::string in = dir.file("missing.png");
    const cli_run r = run_cli("convert " + sh_quote(in) + " " + sh_quote(dir.file("o.png")), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // With one input the message follows "pixmill: " directly. Converting into a folder puts the
    // input's name in between, because there several files can fail.
    EXPECT_EQ(r.err, "pixmill: cannot open input '" + in + "'\n");
}

// FFmpeg's own warnings (libswscale on a full-range JPEG) reach the terminal
// only with --verbose.
TEST(CliConvert, LibraryMessagesOnlyWithVerbose)
{
    temp_dir dir;
    const std::string in = dir.file("in.jpg"), out = dir.file("o.png");
    ASSERT_TRUE(write_jpeg(in, 40, 30, 3, pattern_pixels(40, 30, 3)));
    // Both runs share these arguments and the second overwrites the first one's output, so
    // --verbose is the one difference between them.
    const std::string args = "convert " + sh_quote(in) + " " + sh_quote(out);
    const cli_run quiet = run_cli(args, dir);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const cli_run verbose = run_cli("--verbose " + args, dir);
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    // One word is looked for, not the full text, since the wording is FFmpeg's and the result line
    // may be on stderr as well.
    EXPECT_NE(verbose.err.find("swscaler"), std::string::npos) << verbose.err;
}

TEST(CliProbe, OneLinePerFileAndFailuresOnStderr)
{
    temp_dir dir;
    const std::string a = dir.file("a.png"), b = dir.file("b.jpg"), bad = dir.file("notes.nef");
    ASSERT_TRUE(write_png(a, 7, 5, 4, pattern_pixels(7, 5, 4, 100)));
    ASSERT_TRUE(write_jpeg(b, 9, 3, 3, pattern_pixels(9, 3, 3)));
    // Text under a camera raw extension: the message expected below comes from libraw.
    ASSERT_TRUE(write_text(bad, "text"));

    const cli_run ok = run_cli("probe " + sh_quote(a) + " " + sh_quote(b), dir);
    ASSERT_EQ(ok.status, 0) << ok.err;
    const std::vector<std::string> lines = text_lines(ok.out);
    ASSERT_EQ(lines.size(), 2u) << ok.out;
    // Each line is the library's description with the file's name put first.
    const char* text = nullptr;
    ASSERT_EQ(pixmill_probe(a.c_str(), &text), 1);
    // substr(1) drops the library's opening brace, so that the new one and the "file" member can
    // take its place: {"width":7} would become {"file":"...","width":7}. The rest must be
    // identical, so a member added to the library's text needs no change here.
    EXPECT_EQ(lines[0], "{\"file\":\"" + a + "\"," + std::string(text).substr(1));
    ASSERT_EQ(pixmill_probe(b.c_str(), &text), 1);
    EXPECT_EQ(lines[1], "{\"file\":\"" + b + "\"," + std::string(text).substr(1));

    // The bad file comes first, so the one good line proves that the command goes on after a
    // failure.
    const cli_run mixed = run_cli("probe " + sh_quote(bad) + " " + sh_quote(a), dir);
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(text_lines(mixed.out).size(), 1u) << "the good file is still described";
    EXPECT_EQ(mixed.err, "pixmill: " + bad + ": libraw: cannot identify '" + bad + "'\n");
}

TEST(CliProbe, HumanPrintsATable)
{
    temp_dir dir;
    const std::string a = dir.file("a.png"), b = dir.file("b.jpg");
    ASSERT_TRUE(write_png(a, 7, 5, 4, pattern_pixels(7, 5, 4, 100)));
    ASSERT_TRUE(write_jpeg(b, 9, 3, 3, pattern_pixels(9, 3, 3)));
    const cli_run r = run_cli("probe --human " + sh_quote(a) + " " + sh_quote(b), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = text_lines(r.out);
    // One header and a row for each of the two files.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("FILE", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("WIDTH"), std::string::npos);
    EXPECT_NE(lines[0].find("SIZE BYTES"), std::string::npos);
    EXPECT_EQ(lines[1].rfind(a, 0), 0u) << lines[1];
    // The spaces on both sides keep the match to a whole cell; the file's name ends in .png and
    // would satisfy a search for png alone.
    EXPECT_NE(lines[1].find(" png "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" jpg "), std::string::npos) << lines[2];
    // Columns line up: every row's second column starts where the header's does.
    const size_t col = lines[0].find("FORMAT");
    EXPECT_EQ(lines[1].substr(col, 3), "png");
    EXPECT_EQ(lines[2].substr(col, 3), "jpg");
}

TEST(CliFormats, JsonIsTheLibrarysCatalogue)
{
    temp_dir dir;
    const cli_run r = run_cli("formats", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The catalogue is compared unparsed: the command adds a newline and must not reformat the
    // library's text.
    EXPECT_EQ(r.out, std::string(pixmill_formats()) + "\n");
}

TEST(CliFormats, HumanListsFormatsAndEngines)
{
    temp_dir dir;
    const cli_run r = run_cli("formats --human", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The padded names match whole words in a list. The last string is a fixed version, so this
    // list has to be edited when the build reports another one.
    for (const char* want : {"read:", "write:", "quality:", "engines:", " png ", " ico ", "0.20.2-Release"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

}  // namespace
