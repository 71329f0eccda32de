// The pixmill command on many files: convert into a directory on several
// threads, --no-clobber, probe's names and order, batch --only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "pixmill.h"
#include "support/cli_run.h"
#include "support/fixtures.h"

namespace {

// Each path gets a leading space, so the result goes straight after a command word: "convert" +
// joined_quoted({a, b}) makes three shell words without a separator of its own. An empty list adds
// nothing.
std::string joined_quoted(const std::vector<std::string>& paths)
{
    std::string s;
    for (const auto& p : paths) s += " " + sh_quote(p);
    return s;
}

// Built from the iterator pair, not from a C string, so a zero byte inside a converted picture
// does not cut the text short.
std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }

// Pictures of different sizes and kinds, so the threads finish out of order.
std::vector<std::string> make_pictures(const temp_dir& dir, int count)
{
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        // Both sides grow with i, from 16x12 at i = 0 to 200x84 at i = 8, so later pictures hold
        // more pixels than earlier ones.
        const int w = 16 + 23 * i, h = 12 + 9 * i;
        // Even numbers become PNGs and odd ones JPEGs. Outputs are named after the stem, so the
        // number keeps the stems distinct and the inputs out of each other's way.
        const std::string p = dir.file("pic" + std::to_string(i) + (i % 2 ? ".jpg" : ".png"));
        // The cast matters once 40 * i no longer fits a byte: the PNG at i = 8 passes 320, which
        // becomes 64.
        const bool ok = i % 2 ? write_jpeg(p, w, h, 3, pattern_pixels(w, h, 3))
                              : write_png(p, w, h, 4, pattern_pixels(w, h, 4, static_cast<unsigned char>(40 * i)));
        // One failed write gives up the whole list. Callers compare the size with the count they
        // asked for, so a setup failure stops the test before the command runs.
        if (!ok) return {};
        paths.push_back(p);
    }
    return paths;
}

class CliConvertMany : public ::testing::TestWithParam<const char*> {};

// Converting side by side gives the same bytes as converting one by one.
TEST_P(CliConvertMany, ParallelEqualsOneByOne)
{
    // The parameter serves twice: as the value of --format in the joint run, and as the extension
    // that picks the format when a file is converted alone.
    const std::string format = GetParam();
    temp_dir dir;
    const std::vector<std::string> in = make_pictures(dir, 9);
    ASSERT_EQ(in.size(), 9u);
    const std::string out = dir.file("out");
    const cli_run r = run_cli("convert" + joined_quoted(in) + " -o " + sh_quote(out) + " --format " + format +
                                  " --threads 4 --quality 60",
                              dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = text_lines(r.out);
    // Needed before the next line, where size() - 2 is unsigned and would wrap round on a shorter
    // list.
    ASSERT_GE(lines.size(), 2u) << r.out;
    // rfind(text, 0) == 0 asks whether the line starts with text. The line before the last is the
    // final progress count, the last one is the summary; timings and sizes after the prefix vary,
    // so they are not compared.
    EXPECT_EQ(lines[lines.size() - 2].rfind("9/9 files, ", 0), 0u) << r.out;
    EXPECT_EQ(lines.back().rfind("converted 9 of 9 files into " + out + ", ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(", 4 threads"), std::string::npos) << lines.back();

    // The single conversions are the reference, and they must use the same quality as the joint
    // run or the bytes would differ for that reason alone. The file "alone" is overwritten on each
    // round, so it is read back before the next one starts.
    for (size_t i = 0; i < in.size(); ++i) {
        const std::string alone = dir.file("alone." + format);
        const cli_run one = run_cli("convert " + sh_quote(in[i]) + " " + sh_quote(alone) + " --quality 60", dir);
        ASSERT_EQ(one.status, 0) << one.err;
        const bytes want = read_file(alone);
        // An empty reference would let an empty output pass the comparison below.
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(read_file(out + "/pic" + std::to_string(i) + "." + format) == want) << in[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CliConvertMany, ::testing::Values("webp", "jpg", "gif", "avif"));

// A plain TEST under the fixture's name: it takes no parameter, and the parameterised cases are
// registered as Formats/CliConvertMany, so the two groups do not mix.
TEST(CliConvertMany, FailuresAreListedAndTheRestConverted)
{
    temp_dir dir;
    std::vector<std::string> in = make_pictures(dir, 4);
    ASSERT_EQ(in.size(), 4u);
    const std::string bad = dir.file("notes.png"), missing = dir.file("missing.png");
    ASSERT_TRUE(write_text(bad, "not a picture"));
    // The unreadable file goes between good ones and the missing file last, making six inputs:
    // pictures 2 and 3 must still be converted after a failure has occurred.
    in.insert(in.begin() + 2, bad);
    in.push_back(missing);
    const std::string out = dir.file("out");
    const cli_run r = run_cli("convert" + joined_quoted(in) + " -o " + sh_quote(out) + " --format png", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("converted 4 of 6 files"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 2 failed"), std::string::npos) << r.out;
    // The whole of stderr is compared, so this also fixes the order: failures follow the command
    // line, whichever conversion ends first.
    EXPECT_EQ(r.err, "pixmill: " + bad + ": no decodable frame in '" + bad + "'\npixmill: " + missing +
                         ": cannot open input '" + missing + "'\n");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(file_exists(out + "/pic" + std::to_string(i) + ".png")) << i;
    EXPECT_FALSE(file_exists(out + "/notes.png"));
}

// Two inputs with one stem would write one file twice: the later one fails.
TEST(CliConvertMany, SharedStemFailsTheLaterInput)
{
    temp_dir dir;
    const std::string a = dir.file("same.png"), b = dir.file("same.jpg"), out = dir.file("out");
    // The sizes differ on purpose: the width of same.webp tells which input it was made from.
    ASSERT_TRUE(write_png(a, 10, 8, 3, pattern_pixels(10, 8, 3)));
    ASSERT_TRUE(write_jpeg(b, 30, 20, 3, pattern_pixels(30, 20, 3)));
    const cli_run r = run_cli("convert " + sh_quote(a) + " " + sh_quote(b) + " -o " + sh_quote(out) + " --format webp", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pixmill: " + b + ": '" + out + "/same.webp' is also the output of '" + a + "'\n");
    const char* probed = nullptr;
    ASSERT_EQ(pixmill_probe((out + "/same.webp").c_str(), &probed), 1);
    // Width 10 belongs to the PNG. A 30 here would mean that the later input had replaced the
    // first one's output.
    EXPECT_EQ(json_int(probed, "width"), 10);
}

TEST(CliNoClobber, ExistingOutputsAreKeptAndCountAsFailed)
{
    temp_dir dir;
    const std::vector<std::string> in = make_pictures(dir, 3);
    ASSERT_EQ(in.size(), 3u);
    const std::string out = dir.file("out");
    // The folder has to exist before the run so that a file can be waiting in it under the name
    // pic1.jpg will be converted to.
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const std::string kept = out + "/pic1.webp";
    // Plain text where a WebP would go: if the command wrote to the file at all, the content would
    // no longer match.
    ASSERT_TRUE(write_text(kept, "keep me"));

    const cli_run many =
        run_cli("convert" + joined_quoted(in) + " -o " + sh_quote(out) + " --format webp --no-clobber", dir);
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(many.err, "pixmill: " + in[1] + ": '" + kept + "' exists (--no-clobber)\n");
    EXPECT_NE(many.out.find("converted 2 of 3 files"), std::string::npos) << many.out;
    EXPECT_EQ(text_of(read_file(kept)), "keep me");
    EXPECT_GT(file_size(out + "/pic0.webp"), 0);
    EXPECT_GT(file_size(out + "/pic2.webp"), 0);

    // The form with one input and one named output obeys the flag too, but its message leaves out
    // the input's name and stdout stays empty.
    const cli_run one = run_cli("convert " + sh_quote(in[1]) + " " + sh_quote(kept) + " --no-clobber", dir);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.out, "");
    EXPECT_EQ(one.err, "pixmill: '" + kept + "' exists (--no-clobber)\n");
    EXPECT_EQ(text_of(read_file(kept)), "keep me");

    // Without the flag the file is replaced, as before.
    const cli_run plain = run_cli("convert " + sh_quote(in[1]) + " " + sh_quote(kept), dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The size in the printed result is checked against the file on disk, so it has to describe
    // the finished file.
    EXPECT_EQ(json_int(plain.out, "bytes"), file_size(kept));
    EXPECT_NE(text_of(read_file(kept)), "keep me");
}

// Each line names its file, lines follow the command line's order, and a
// failing file in the middle is reported on stderr under its name.
TEST(CliProbe, NamesEachFileInOrder)
{
    temp_dir dir;
    std::vector<std::string> in = make_pictures(dir, 5);
    ASSERT_EQ(in.size(), 5u);
    const std::string bad = dir.file("broken.jpg");
    // The text begins like a JPEG and then breaks off. The space after \xff also ends the hex
    // escape; without it the b of "but" would be read as another hex digit.
    ASSERT_TRUE(write_text(bad, "\xff\xd8\xff but no more"));
    in.insert(in.begin() + 2, bad);
    const cli_run r = run_cli("probe" + joined_quoted(in), dir);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = text_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // Counts output lines, not inputs: it stays put for the broken file, so the third good picture
    // is matched with lines[2] although it is in[3].
    size_t line = 0;
    for (const std::string& f : in) {
        if (f == bad) continue;
        EXPECT_EQ(lines[line].rfind("{\"file\":", 0), 0u) << "the name comes first: " << lines[line];
        EXPECT_EQ(json_str(lines[line], "file"), f);
        const char* probed = nullptr;
        // The library's own answer is the reference, which spares the test a second copy of the
        // size formula in make_pictures.
        ASSERT_EQ(pixmill_probe(f.c_str(), &probed), 1);
        EXPECT_EQ(json_int(lines[line], "width"), json_int(probed, "width"));
        ++line;
    }
    const std::vector<std::string> errs = text_lines(r.err);
    ASSERT_EQ(errs.size(), 1u) << r.err;
    EXPECT_EQ(errs[0].rfind("pixmill: " + bad + ": ", 0), 0u) << errs[0];

    const cli_run human = run_cli("probe --human" + joined_quoted(in), dir);
    EXPECT_EQ(human.status, 1);
    const std::vector<std::string> rows = text_lines(human.out);
    // One header and five pictures; the broken file gets no row.
    ASSERT_EQ(rows.size(), 6u) << human.out;
    line = 1;
    for (const std::string& f : in) {
        if (f == bad) continue;
        // The space after the name makes sure the row holds this exact name and not a longer one
        // that begins with it.
        EXPECT_EQ(rows[line++].rfind(f + " ", 0), 0u) << f;
    }
}

// --only converts the regular files with those extensions, whatever their
// case, and reports the rest as skipped, apart from failures.
TEST(CliBatchOnly, ConvertsOnlyMatchingRegularFiles)
{
    temp_dir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(write_jpeg(in + "/a.jpg", 20, 10, 3, pattern_pixels(20, 10, 3)));
    // The upper-case extension must match the .png given to --only.
    ASSERT_TRUE(write_png(in + "/b.PNG", 12, 6, 4, pattern_pixels(12, 6, 4, 90)));
    ASSERT_TRUE(write_text(in + "/c.png", "broken"));
    // What counts is the last extension, bmp, so --only passes this file over although its name
    // contains gif. Its stem is d.gif, hence the output name d.gif.webp below.
    ASSERT_TRUE(write_png(in + "/d.gif.bmp", 5, 5, 3, pattern_pixels(5, 5, 3)));
    ASSERT_TRUE(write_text(in + "/notes.txt", "text"));
    // A folder with a matching name, to show that the extension alone is not enough.
    ASSERT_EQ(mkdir((in + "/folder.png").c_str(), 0755), 0);
    ASSERT_TRUE(write_png(in + "/.hidden.png", 5, 5, 3, pattern_pixels(5, 5, 3)));

    // The list mixes jpg and .png: the leading dot is optional, and the report below prints both
    // without it.
    const cli_run r = run_cli("batch " + sh_quote(in) + " " + sh_quote(out) + " webp --only jpg,.png", dir);
    EXPECT_EQ(r.status, 1) << "c.png fails";
    // Of the seven entries a.jpg and b.PNG are converted and c.png fails. Four remain, of which
    // three are counted as skipped. Being skipped is not a failure, so the status of 1 comes from
    // c.png.
    EXPECT_NE(r.out.find("skipped 3 entries (not jpg,png)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind("1 file failed:\nc.png: ", 0), 0u) << r.err;
    const char* probed = nullptr;
    ASSERT_EQ(pixmill_probe((out + "/a.webp").c_str(), &probed), 1);
    EXPECT_EQ(json_int(probed, "width"), 20);
    ASSERT_EQ(pixmill_probe((out + "/b.webp").c_str(), &probed), 1);
    // The PNG was written with four channels, and the WebP must still have them.
    EXPECT_EQ(json_int(probed, "channels"), 4);
    for (const char* absent : {"/c.webp", "/d.gif.webp", "/notes.webp", "/folder.webp", "/.hidden.webp"})
        EXPECT_FALSE(file_exists(out + absent)) << absent;

    // Without --only every entry is tried.
    const cli_run all = run_cli("batch " + sh_quote(in) + " " + sh_quote(dir.file("all")) + " webp", dir);
    // Nothing is filtered now, so files that are no pictures fail the run, while d.gif.bmp is
    // converted this time.
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.out.find("skipped"), std::string::npos) << all.out;
    EXPECT_TRUE(file_exists(dir.file("all") + "/d.gif.webp"));
}

}  // namespace
