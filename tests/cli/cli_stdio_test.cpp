// Standard input and output as the pixmill command's files: '-' as input is
// recognised by its first bytes (or --input-format), '-' as output carries
// the picture alone.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "pixmill.h"
#include "support/cli_run.h"
#include "support/fixtures.h"
#include "support/rgbe_fixture.h"

namespace {

// Shared by the inputs and the sizes expected of the outputs. The two values differ, so a swap of
// width and height shows up.
constexpr int k_w = 24, k_h = 16;

std::string bytes_text(const bytes& b) { return std::string(b.begin(), b.end()); }

// A PNG's size from its IHDR chunk, as {width, height}, or {-1, -1}.
std::pair<int64_t, int64_t> png_size(const std::string& s)
{
    // The length test comes first because be32 below indexes without checking: the height, the
    // last field read, occupies bytes 20 to 23.
    if (s.size() < 24 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || s.compare(12, 4, "IHDR") != 0) return {-1, -1};
    // Each byte passes through unsigned char because plain char may be signed, and 0x80 and above
    // would then spread ones into the higher bits. Widening to 64 bits before the shift keeps a
    // top byte of 0x80 or more from overflowing. The bytes 0, 0, 0, 24 give 24.
    auto be32 = [&s](size_t at) {
        return int64_t(static_cast<unsigned char>(s[at])) << 24 | int64_t(static_cast<unsigned char>(s[at + 1])) << 16 |
               int64_t(static_cast<unsigned char>(s[at + 2])) << 8 | int64_t(static_cast<unsigned char>(s[at + 3]));
    };
    return {be32(16), be32(20)};
}

// In `dir`, an RGBA picture as `name`, written by the library from a PNG
// (or the RGBE fixture for .hdr).
std::string make_input(const temp_dir& dir, const std::string& name)
{
    // An empty path means failure. For the formats written by the library the callers print
    // pixmill_last_error() beside it, so no other library call should come between.
    const std::string png = dir.file("source.png"), path = dir.file(name);
    if (name.size() > 4 && name.substr(name.size() - 4) == ".hdr") {
        bytes rgbe(static_cast<size_t>(k_w) * k_h * 4);
        // In RGBE each fourth byte is the exponent shared by the other three. Keeping it at 128
        // puts all pixels on one scale, while i * 7 varies the colours and wraps at 256: i = 37
        // gives 259, stored as 3.
        for (size_t i = 0; i < rgbe.size(); ++i) rgbe[i] = static_cast<unsigned char>(i % 4 == 3 ? 128 : i * 7);
        return write_file(path, rgbe_file(rgbe_standard_lines(k_w, k_h), rgbe, k_w, k_h, rgbe_coding::rle)) ? path
                                                                                                           : "";
    }
    if (!write_png(png, k_w, k_h, 4, pattern_pixels(k_w, k_h, 4, 160))) return "";
    // The PNG just written is already the file asked for; going on would convert it onto itself.
    if (name == "source.png") return png;
    // The extension in `name` picks the format, so a new format in the tests' lists needs no code
    // here as long as the library can write it.
    return pixmill_file(png.c_str(), path.c_str(), nullptr, nullptr) ? path : "";
}

class CliStdin : public ::testing::TestWithParam<const char*> {};

// Whatever the format, reading it from a pipe gives the same PNG as reading
// the file it came from.
TEST_P(CliStdin, FormatIsRecognisedFromTheBytes)
{
    temp_dir dir;
    const std::string in = make_input(dir, std::string("in.") + GetParam());
    ASSERT_FALSE(in.empty()) << pixmill_last_error();
    // The library converts the same file directly to give the reference. Input and output are both
    // named here, so neither has to be recognised from its content.
    const std::string direct = dir.file("direct.png");
    ASSERT_EQ(pixmill_file(in.c_str(), direct.c_str(), nullptr, nullptr), 1) << pixmill_last_error();

    const cli_run r = run_cli("convert - - --format png < " + sh_quote(in), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const char* probed = nullptr;
    ASSERT_EQ(pixmill_probe(in.c_str(), &probed), 1);
    EXPECT_EQ(png_size(r.out), std::make_pair(json_int(probed, "width"), json_int(probed, "height")));
    // Equality of all the bytes also proves that no message or JSON line got into stdout with the
    // picture.
    EXPECT_TRUE(r.out == bytes_text(read_file(direct))) << "stdout differs from the file route";

    const cli_run p = run_cli("probe - < " + sh_quote(in), dir);
    ASSERT_EQ(p.status, 0) << p.err;
    // There is no name to report for standard input, so the dash itself stands in the "file"
    // member.
    EXPECT_EQ(json_str(p.out, "file"), "-");
    EXPECT_EQ(json_str(p.out, "format"), json_str(probed, "format"));
}

// TGA is absent because it cannot be recognised from its bytes; InputFormatNamesWhatTheBytesDoNot
// covers it.
INSTANTIATE_TEST_SUITE_P(Formats, CliStdin,
                         ::testing::Values("png", "jpg", "gif", "webp", "bmp", "tiff", "heic", "avif", "jxl", "ico",
                                           "hdr"));

// One output format with a mark expected near the start of its data. The format string is also
// used as the extension of the files made for comparison.
struct out_case {
    const char* format;
    const char* magic;  // at offset 0, or at 8 after "RIFF"/"ftyp" when marked so
    size_t at;
};

// GoogleTest finds this overload by the argument's type and uses it in failure messages, where it
// would otherwise dump the struct's raw bytes.
void PrintTo(const out_case& c, std::ostream* os) { *os << c.format; }

class CliStdout : public ::testing::TestWithParam<out_case> {};

// A PNG piped in comes out on stdout in the asked format, the same bytes as
// the library writes to a file, with nothing else on stdout.
TEST_P(CliStdout, PictureAloneOnStdout)
{
    const out_case& c = GetParam();
    temp_dir dir;
    const std::string in = make_input(dir, "source.png");
    ASSERT_FALSE(in.empty());
    // The width is half of the input's 24, so a PNG handed through unchanged would not pass the
    // PNG case.
    const cli_run r = run_cli(std::string("convert - - --width 12 --format ") + c.format + " < " + sh_quote(in), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string magic(c.magic);
    // substr throws if the offset lies beyond the end, so a short output has to stop the test
    // here.
    ASSERT_GE(r.out.size(), c.at + magic.size());
    EXPECT_EQ(r.out.substr(c.at, magic.size()), magic);

    const std::string direct = dir.file(std::string("direct.") + c.format);
    // The JSON member must say the same as the --width flag above, or the two routes would make
    // different pictures.
    ASSERT_EQ(pixmill_file(in.c_str(), direct.c_str(), "{\"width\":12}", nullptr), 1) << pixmill_last_error();
    EXPECT_TRUE(r.out == bytes_text(read_file(direct))) << "stdout differs from the file route";
    const std::string copy = dir.file(std::string("copy.") + c.format);
    // pixmill_probe takes a path, so the captured output is put into a file with the matching
    // extension first.
    ASSERT_TRUE(write_text(copy, r.out));
    const char* probed = nullptr;
    ASSERT_EQ(pixmill_probe(copy.c_str(), &probed), 1) << pixmill_last_error();
    EXPECT_EQ(json_int(probed, "width"), 12) << probed;
}

// WEBP stands at 8, after RIFF and a four-byte length. AVIF and HEIC share the same mark at 4, so
// it cannot tell them apart; the comparison with the library's file does. The lambda names each
// case after its format, so a format can be listed once and must be made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Formats, CliStdout,
                         ::testing::Values(out_case{"png", "\x89PNG\r\n\x1a\n", 0}, out_case{"jpg", "\xff\xd8\xff", 0},
                                           out_case{"gif", "GIF89a", 0}, out_case{"webp", "WEBP", 8},
                                           out_case{"bmp", "BM", 0}, out_case{"tiff", "II*", 0},
                                           out_case{"avif", "ftyp", 4}, out_case{"heic", "ftyp", 4},
                                           out_case{"jxl", "\xff\x0a", 0}, out_case{"ico", "\0\0\1\0", 0}),
                         [](const auto& param_info) { return std::string(param_info.param.format); });

TEST(CliStdout, VerboseSendsTheResultToStderr)
{
    temp_dir dir;
    const std::string in = make_input(dir, "source.png");
    ASSERT_FALSE(in.empty());
    const cli_run r = run_cli("convert --verbose - - --format webp < " + sh_quote(in), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 4), "RIFF");
    // Stdout belongs to the picture, so the JSON result moves to stderr. Other messages may come
    // before it there, which is why the last line is taken.
    const std::vector<std::string> lines = text_lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(json_str(lines.back(), "out"), "-") << r.err;
    EXPECT_EQ(json_int(lines.back(), "bytes"), static_cast<int64_t>(r.out.size()));
}

// TGA has no signature: only --input-format names it.
TEST(CliStdin, InputFormatNamesWhatTheBytesDoNot)
{
    temp_dir dir;
    const std::string tga = make_input(dir, "in.tga");
    ASSERT_FALSE(tga.empty()) << pixmill_last_error();
    const cli_run unknown = run_cli("convert - - --format png < " + sh_quote(tga), dir);
    EXPECT_EQ(unknown.status, 1);
    // Refusal comes before any output: whoever reads the pipe gets nothing, not the start of a
    // picture.
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "pixmill: cannot tell the format of standard input; name it with --input-format EXT\n");
    // The same bytes as above, so the flag alone makes the difference.
    const cli_run named = run_cli("convert - - --format png --input-format tga < " + sh_quote(tga), dir);
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(png_size(named.out), std::make_pair(int64_t{k_w}, int64_t{k_h}));

    // Empty input has its own message, although there are no bytes to recognise here either.
    const cli_run empty = run_cli("convert - - --format png < /dev/null", dir);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "pixmill: standard input is empty\n");
}

// Standard input to a named file and a named file to standard output.
TEST(CliStdin, MixesWithNamedFiles)
{
    temp_dir dir;
    const std::string in = make_input(dir, "source.png"), out = dir.file("o.webp");
    ASSERT_FALSE(in.empty());
    // With a named output its extension picks the format, so --format is not needed, and stdout is
    // free again for the JSON result.
    const cli_run r = run_cli("convert - " + sh_quote(out) + " < " + sh_quote(in), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_str(r.out, "out"), out);
    EXPECT_EQ(json_int(r.out, "bytes"), file_size(out));
    // The reverse direction reads the WebP just made, so the 24x16 size has to survive both steps.
    const cli_run back = run_cli("convert " + sh_quote(out) + " - --format png", dir);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(png_size(back.out), std::make_pair(int64_t{k_w}, int64_t{k_h}));
}

}  // namespace
