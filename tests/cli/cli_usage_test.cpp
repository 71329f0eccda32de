// What the pixmill command says about what the user typed: the version,
// usage errors (exit status 2 with the usage summary), ranges with their
// allowed values, suggestions for misspelt flags, and --options beneath the
// flags.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "pixmill.h"
#include "support/cli_run.h"
#include "support/exif_fixture.h"
#include "support/fixtures.h"
#include "support/icc_fixture.h"
#include "support/pil_probe.h"

namespace {

// The start of the summary is enough to find it, so later changes to its text leave the tests
// alone.
constexpr const char* k_usage_head = "usage: pixmill convert IN OUT";

TEST(CliVersion, EveryFormPrintsTheLibrarysVersion)
{
    temp_dir dir;
    for (const char* args : {"--version", "-V", "version"}) {
        const cli_run r = run_cli(args, dir);
        EXPECT_EQ(r.status, 0) << args;
        // The number is taken from the library, so a new release needs no edit here. The match is
        // exact: one line and nothing more.
        EXPECT_EQ(r.out, std::string("pixmill ") + pixmill_version() + "\n") << args;
        EXPECT_EQ(r.err, "") << args;
    }
}

// One mistake on the command line and what is said about it. Both `args` and `message` may contain
// {dir}, since some messages repeat a path.
struct usage_case {
    const char* name;
    const char* args;      // {dir} is replaced by a scratch directory with in.png in it
    const char* message;   // the first stderr line; "" for the bare summary
};

// Keeps failure messages to the case's name; GoogleTest would otherwise print the struct's bytes.
void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

// Every usage error leaves stdout empty, names the mistake and shows the summary.
class CliUsage : public ::testing::TestWithParam<usage_case> {};

std::string expand(std::string s, const std::string& dir)
{
    // Replaces one {dir}, five characters long, and searches again from the start until none is
    // left: "batch {dir} {dir}/out" with /t gives "batch /t /t/out". The loop ends because `dir`
    // itself does not contain {dir}.
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
    return s;
}

TEST_P(CliUsage, ExitsTwoWithTheSummary)
{
    const usage_case& c = GetParam();
    temp_dir dir;
    ASSERT_TRUE(write_png(dir.file("in.png"), 8, 6, 3, pattern_pixels(8, 6, 3)));
    // The paths go in without quotes, so the scratch directory's name must have no spaces or shell
    // characters. Quotes in the table, as round the JSON, are there for the shell.
    const cli_run r = run_cli(expand(c.args, dir.path), dir);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // For the bare command `want` is empty, and the two checks below then ask for the summary at
    // the very start of stderr.
    const std::string want = *c.message ? "pixmill: " + expand(c.message, dir.path) + "\n" : "";
    EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
    // The position matters as much as the text: the summary must follow the message line at once.
    // If it is missing, find returns npos and the check fails too.
    EXPECT_EQ(r.err.find(k_usage_head), want.size()) << r.err;
    EXPECT_FALSE(file_exists(dir.file("o.webp"))) << "nothing is converted after a usage error";
}

// Each row needs its own name, made of letters, digits or underscores, because it becomes part of
// the test's name. The misspelt rows expect a suggestion; the "far" ones have nothing close enough
// and must end after the quoted word. Limits are tried just outside the range where there are two:
// 0 and 101 for a quality of 1..100. A path under /dev is refused even with an extension added, as
// /dev/stdout.webp shows, so that the user is sent to '-'.
const usage_case k_usage_cases[] = {
    {"bare", "", ""},
    {"unknown_command", "convrt a b", "unknown command 'convrt'; did you mean 'convert'?"},
    {"far_command", "zzzzzz", "unknown command 'zzzzzz'"},
    {"misspelt_quality", "convert {dir}/in.png {dir}/o.webp --qualty 5",
     "unknown option '--qualty'; did you mean '--quality'?"},
    {"misspelt_with_value", "convert {dir}/in.png {dir}/o.webp --widht=5",
     "unknown option '--widht'; did you mean '--width'?"},
    {"misspelt_no_clobber", "convert {dir}/in.png {dir}/o.webp --no-clober",
     "unknown option '--no-clober'; did you mean '--no-clobber'?"},
    {"misspelt_human", "probe {dir}/in.png --humna", "unknown option '--humna'; did you mean '--human'?"},
    {"misspelt_only", "batch {dir} {dir}/out webp --onyl png", "unknown option '--onyl'; did you mean '--only'?"},
    {"misspelt_verbose", "convert {dir}/in.png {dir}/o.webp --verbos",
     "unknown option '--verbos'; did you mean '--verbose'?"},
    {"far_flag", "convert {dir}/in.png {dir}/o.webp --sharpen 3", "unknown option '--sharpen'"},
    {"quality_low", "convert {dir}/in.png {dir}/o.webp --quality 0", "--quality must be 1..100, got 0"},
    {"quality_high", "convert {dir}/in.png {dir}/o.webp --quality 101", "--quality must be 1..100, got 101"},
    {"width_negative", "convert {dir}/in.png {dir}/o.webp --width -4",
     "--width must be 0 or more (positive to resize), got -4"},
    {"height_negative", "convert {dir}/in.png {dir}/o.webp --height -1",
     "--height must be 0 or more (positive to resize), got -1"},
    {"dpi_negative", "convert {dir}/in.png {dir}/o.webp --dpi -72", "--dpi must be 0 or more, got -72"},
    {"hdr_mode", "convert {dir}/in.png {dir}/o.webp --hdr bright", "--hdr must be fixed, srgb or auto, got 'bright'"},
    {"palette_kind", "convert {dir}/in.png {dir}/o.gif --palette web", "--palette must be adaptive, got 'web'"},
    {"max_pixels_negative", "convert {dir}/in.png {dir}/o.webp --max-pixels -1", "--max-pixels must be 0 or more, got -1"},
    {"color_profile", "convert {dir}/in.png {dir}/o.webp --color-profile srgb",
     "--color-profile must be keep or display_p3, got 'srgb'"},
    {"batch_quality", "batch {dir} {dir}/out webp --quality 200", "--quality must be 1..100, got 200"},
    {"threads_zero", "convert {dir}/in.png -o {dir} --format webp --threads 0", "--threads must be 1..1024, got 0"},
    {"options_array", "convert {dir}/in.png {dir}/o.webp --options '[1,2]'",
     "--options must be a JSON object, got '[1,2]'"},
    {"options_broken", "convert {dir}/in.png {dir}/o.webp --options '{\"quality\":'",
     "--options must be a JSON object, got '{\"quality\":'"},
    {"three_without_dir", "convert {dir}/in.png {dir}/in.png {dir}/o.webp",
     "convert takes IN OUT, or IN... -o DIR --format EXT"},
    {"dir_without_format", "convert {dir}/in.png -o {dir}/out", "convert -o DIR needs --format EXT"},
    {"unknown_format", "convert {dir}/in.png -o {dir}/out --format xyz",
     "--format must be one of png, jpg, jpeg, bmp, tiff, tif, webp, gif, ico, tga, targa, jxl, heic, heif, avif, "
     "got 'xyz'"},
    {"stdout_without_format", "convert {dir}/in.png -", "writing to '-' needs --format EXT"},
    {"format_with_named_output", "convert {dir}/in.png {dir}/o.webp --format png",
     "--format is for '-' and -o DIR; the output name's extension picks the format"},
    {"output_in_dev", "convert {dir}/in.png /dev/stdout.webp",
     "will not create '/dev/stdout.webp' in /dev; use '-' for standard output"},
    {"output_dir_in_dev", "convert {dir}/in.png -o /dev --format webp",
     "will not create '/dev/x' in /dev; use '-' for standard output"},
    {"batch_missing_input", "batch {dir}/none {dir}/out webp", "input folder '{dir}/none' does not exist"},
    {"batch_file_input", "batch {dir}/in.png {dir}/out webp", "input folder '{dir}/in.png' is not a directory"},
    {"batch_empty_only", "batch {dir} {dir}/out webp --only png,,jpg",
     "--only takes extensions separated by commas, got 'png,,jpg'"},
};

// The generator puts the row's name into the test's name in place of its index, so adding a row in
// the middle does not rename the others.
INSTANTIATE_TEST_SUITE_P(Cases, CliUsage, ::testing::ValuesIn(k_usage_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A batch refused for its input folder has created nothing.
TEST(CliUsage, BatchOnAMissingFolderCreatesNoOutputFolder)
{
    temp_dir dir;
    const cli_run r = run_cli("batch " + sh_quote(dir.file("none")) + " " + sh_quote(dir.file("out")) + " png", dir);
    // Status 2 marks a mistake in the command, as opposed to 1 for files that failed. The input
    // folder is therefore checked before the output folder is made.
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(file_exists(dir.file("out")));
}

TEST(CliUsage, HelpExitsZero)
{
    temp_dir dir;
    for (const char* args : {"--help", "convert --help", "batch --help"}) {
        // Help that was asked for goes to stdout with status 0, unlike the summary after an error,
        // which goes to stderr with status 2.
        const cli_run r = run_cli(args, dir);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_NE(r.out.find("--"), std::string::npos) << args;
    }
}

// --verbose is the app's flag, taken before or after the command's name.
TEST(CliUsage, VerboseAnywhere)
{
    temp_dir dir;
    const std::string in = dir.file("in.png");
    ASSERT_TRUE(write_png(in, 8, 6, 3, pattern_pixels(8, 6, 3)));
    // The list holds std::string objects that live until the loop ends, so binding a reference to
    // them is sound. The last form uses the short flag -v.
    for (const std::string& args : {"--verbose probe " + sh_quote(in), "probe " + sh_quote(in) + " --verbose",
                                    "probe -v " + sh_quote(in)}) {
        const cli_run r = run_cli(args, dir);
        EXPECT_EQ(r.status, 0) << args << r.err;
        // The flag may add messages on stderr, but the description stays on stdout as one JSON
        // text.
        EXPECT_EQ(json_str(r.out, "file"), in) << args;
    }
}

// Flags for one conversion and the width they must lead to. The width alone is enough to tell
// which setting won, because each source asks for a different one.
struct merge_case {
    const char* name;
    const char* flags;
    int width;  // of a 40x20 input
};

void PrintTo(const merge_case& c, std::ostream* os) { *os << c.name; }

class CliOptionsMerge : public ::testing::TestWithParam<merge_case> {};

TEST_P(CliOptionsMerge, FlagsWinOverTheObject)
{
    temp_dir dir;
    const std::string in = dir.file("in.png"), out = dir.file("o.png");
    ASSERT_TRUE(write_png(in, 40, 20, 3, pattern_pixels(40, 20, 3)));
    // The flags are added unquoted so that the shell splits them into words; the table quotes its
    // JSON itself.
    const cli_run r = run_cli("convert " + sh_quote(in) + " " + sh_quote(out) + " " + GetParam().flags, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_int(r.out, "width"), GetParam().width) << r.out;
    const char* probed = nullptr;
    // The width is read from the file as well as from the printed result, so the report cannot
    // merely repeat what was asked for.
    ASSERT_EQ(pixmill_probe(out.c_str(), &probed), 1);
    EXPECT_EQ(json_int(probed, "width"), GetParam().width);
}

// The order of the words does not decide: --width 8 wins though the object comes after it. In
// other_members_kept the object's height of 5 survives beside --quality and gives a width of 40 *
// 5 / 20 = 10. In the last row --width 0 still counts as given: it overrides the object's 20,
// nothing is resized and the width stays 40.
const merge_case k_merge_cases[] = {
    {"object_alone", "--options '{\"width\":20}'", 20},
    {"flag_alone", "--width 10", 10},
    {"flag_wins", "--options '{\"width\":20}' --width 10", 10},
    {"flag_first_still_wins", "--width 8 --options '{\"width\":20,\"height\":3}'", 8},
    {"other_members_kept", "--options '{\"height\":5}' --quality 50", 10},
    {"zero_flag_clears_the_object", "--options '{\"width\":20}' --width 0", 40},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliOptionsMerge, ::testing::ValuesIn(k_merge_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// --max-pixels reaches the library: a picture beyond it is refused with the
// library's message, and 0 lifts the ceiling.
TEST(CliMaxPixels, FlagSetsTheCeiling)
{
    temp_dir dir;
    const std::string in = dir.file("in.png"), out = dir.file("o.png");
    ASSERT_TRUE(write_png(in, 40, 20, 3, pattern_pixels(40, 20, 3)));
    // The picture has 40 * 20 = 800 pixels, so 799 is the largest ceiling that must refuse it.
    const cli_run refused = run_cli("convert " + sh_quote(in) + " " + sh_quote(out) + " --max-pixels 799", dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("picture too large: 40x20 exceeds 799 pixels (option max_pixels)"), std::string::npos)
        << refused.err;
    // A refusal leaves no output behind, not even an empty file. This has to be checked before the
    // loop below, which creates it.
    EXPECT_FALSE(file_exists(out));
    // 800 shows that a picture exactly at the ceiling is accepted, 0 that there is then no
    // ceiling.
    for (const char* ceiling : {"800", "0"}) {
        const cli_run ok = run_cli("convert " + sh_quote(in) + " " + sh_quote(out) + " --max-pixels " + ceiling, dir);
        EXPECT_EQ(ok.status, 0) << ceiling << ": " << ok.err;
    }
}

}  // namespace

namespace {

// The command's defaults keep the profile and turn the picture upright;
// the flags and --options can say otherwise.
TEST(CliFaithfulDefaults, ProfileKeptAndPictureUpright)
{
    temp_dir dir;
    const std::string in = dir.file("cam.jpg");
    // 8x6 pixels of three bytes make 144 bytes. The values i * 7 wrap at 256, so i = 37 is stored
    // as 3.
    bytes rgb(static_cast<size_t>(8) * 6 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
    // The file carries both a colour profile and an EXIF orientation of 6, a quarter turn. Turned
    // upright the picture is 6 wide, left as stored it is 8, so the width shows whether the turn
    // took place.
    ASSERT_TRUE(pil_write(in, dir, "JPEG", 8, 6, rgb, make_display_p3_profile(), make_exif_tiff(true, 6)));
    // `icc` says whether the output must still contain a profile, `width` whether the picture was
    // turned.
    const struct {
        const char* flags;
        bool icc;
        int width;
    } cases[] = {
        {"", true, 6},
        {"--icc drop", false, 6},
        {"--no-auto-orient", true, 8},
        {"--options '{\"auto_orient\":0,\"icc\":\"drop\"}'", false, 8},
        {"--options '{\"auto_orient\":0}' --auto-orient", true, 6},
    };
    for (const auto& c : cases) {
        const std::string out = dir.file("o.png");
        const cli_run r = run_cli("convert " + sh_quote(in) + " " + sh_quote(out) + " " + c.flags, dir);
        ASSERT_EQ(r.status, 0) << c.flags << ": " << r.err;
        // The output is read back through pil_read and not through pixmill, so an error shared by
        // the library's reader and writer cannot hide.
        const pil_picture got = pil_read(out, dir);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.has_icc, c.icc) << c.flags;
        EXPECT_EQ(got.width, c.width) << c.flags;
    }
    // The two flags contradict each other. That is a usage error, not a case where the later one
    // wins.
    const cli_run both = run_cli("convert " + sh_quote(in) + " " + sh_quote(dir.file("x.png")) +
                                     " --auto-orient --no-auto-orient",
                                 dir);
    EXPECT_EQ(both.status, 2);
    const cli_run bad = run_cli("convert " + sh_quote(in) + " " + sh_quote(dir.file("x.png")) + " --icc adobe", dir);
    EXPECT_EQ(bad.status, 2);
    // The message is searched for, not compared with the whole of stderr, because the usage
    // summary follows it.
    EXPECT_NE(bad.err.find("--icc must be keep, srgb or drop, got 'adobe'"), std::string::npos) << bad.err;
}

}  // namespace
