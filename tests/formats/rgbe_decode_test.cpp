#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/picture.h"
#include "formats/registry.h"
#include "support/fixtures.h"
#include "support/rgbe_fixture.h"

namespace {

// The tone curve written out the long way, as the oracle for every pixel.
unsigned char reference_byte(int v, int e)
{
    if (e == 0) return 0;
    const double f = pow(2.0, e - 138.0);
    const double x = pow((v / 255.0) * f, 0.45454545454545453) * 255.0;
    if (x > 255.0) return 255;
    if (x < 0.0) return 0;
    return static_cast<unsigned char>(static_cast<int>(x + 0.5));
}

bytes reference_rgb(const bytes& rgbe)
{
    bytes out;
    for (size_t i = 0; i + 3 < rgbe.size(); i += 4)
        for (int k = 0; k < 3; ++k) out.push_back(reference_byte(rgbe[i + k], rgbe[i + 3]));
    return out;
}

// A decoded picture that releases its blocks.
struct decoded {
    picture img;
    metadata meta;
    int ok = 0;
    std::string error;
    bytes rgb() const
    {
        if (!img.pixels.get()) return {};
        return bytes(img.pixels.get(), img.pixels.get() + static_cast<size_t>(img.width) * img.height * 3);
    }
};

int open_fd_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

void decode_path(const std::string& path, decoded* out)
{
    clear_error();
    const int fds = open_fd_count();
    out->ok = decode_file(path.c_str(), &out->img, &out->meta);
    out->error = error_text();
    EXPECT_EQ(open_fd_count(), fds) << "file left open: " << path;
}

// Writes data to dir/name and decodes it.
void decode_bytes(const temp_dir& dir, const bytes& data, decoded* out, const char* name = "x.hdr")
{
    const std::string path = dir.file(name);
    ASSERT_TRUE(write_file(path, data));
    decode_path(path, out);
}

void expect_picture(const decoded& d, int width, int height, const bytes& rgb)
{
    ASSERT_EQ(d.ok, 1) << d.error;
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.img.width, width);
    EXPECT_EQ(d.img.height, height);
    EXPECT_EQ(d.img.has_alpha(), 0);
    EXPECT_STREQ(d.meta.engine, "rgbe");
    EXPECT_EQ(d.rgb(), rgb);
}

void expect_failure(const decoded& d, const std::string& message)
{
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.error, message);
    EXPECT_EQ(d.img.pixels.get(), nullptr);
}

// Three by two pixels whose bytes all come from the known tone values.
const bytes k_small_rgbe = {
    255, 128, 64, 138,  1, 128, 255, 138,  128, 128, 128, 136,
    128, 0, 128, 129,   200, 200, 200, 140,  255, 128, 7, 0,
};
const bytes k_small_rgb = {
    255, 186, 136,  21, 186, 255,  99, 99, 99,
    11, 0, 11,      255, 255, 255,  0, 0, 0,
};

TEST(RgbeTone, WorkedValues)
{
    struct tone_case {
        int v;
        int e;
        int want;
    };
    const tone_case cases[] = {
        {255, 138, 255}, {128, 138, 186}, {64, 138, 136}, {1, 138, 21}, {128, 136, 99},
        {128, 129, 11},  {200, 140, 255}, {0, 140, 0},    {0, 0, 0},    {1, 0, 0},
        {128, 0, 0},     {255, 0, 0},
    };
    // One pixel per case, the mantissa in all three channels.
    bytes rgbe;
    for (const auto& c : cases)
        rgbe.insert(rgbe.end(), {static_cast<unsigned char>(c.v), static_cast<unsigned char>(c.v),
                                 static_cast<unsigned char>(c.v), static_cast<unsigned char>(c.e)});
    const int n = static_cast<int>(std::size(cases));
    temp_dir dir;
    decoded d;
    decode_bytes(dir, rgbe_file(rgbe_standard_lines(n, 1), rgbe, n, 1, rgbe_coding::flat), &d);
    ASSERT_EQ(d.ok, 1) << d.error;
    const bytes rgb = d.rgb();
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(rgb[3 * i + k], cases[i].want) << cases[i].v << "," << cases[i].e;
        EXPECT_EQ(reference_byte(cases[i].v, cases[i].e), cases[i].want);
    }
}

// Every (mantissa, exponent) pair in every channel, against the formula.
TEST(RgbeTone, AllPairsMatchTheFormula)
{
    bytes rgbe;
    for (int e = 0; e < 256; ++e)
        for (int v = 0; v < 256; ++v)
            rgbe.insert(rgbe.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v + 85),
                                     static_cast<unsigned char>(v + 170), static_cast<unsigned char>(e)});
    temp_dir dir;
    decoded d;
    decode_bytes(dir, rgbe_file(rgbe_standard_lines(256, 256), rgbe, 256, 256, rgbe_coding::rle), &d);
    expect_picture(d, 256, 256, reference_rgb(rgbe));
}

// Threads decoding at once, each meeting every exponent for the first time
// in this process, all get the formula's bytes.
TEST(RgbeTone, ConcurrentDecodesAgree)
{
    bytes rgbe;
    for (int e = 0; e < 256; ++e)
        for (int v = 0; v < 256; ++v)
            rgbe.insert(rgbe.end(), {static_cast<unsigned char>(255 - v), static_cast<unsigned char>(v),
                                     static_cast<unsigned char>(v * 7), static_cast<unsigned char>(e)});
    temp_dir dir;
    const std::string path = dir.file("pairs.hdr");
    ASSERT_TRUE(write_file(path, rgbe_file(rgbe_standard_lines(256, 256), rgbe, 256, 256, rgbe_coding::flat)));
    const bytes want = reference_rgb(rgbe);
    constexpr int k_threads = 6;
    int ok[k_threads] = {};
    bool same[k_threads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            picture img;
            metadata meta;
            ok[t] = decode_file(path.c_str(), &img, &meta);
            same[t] = img.pixels.get() && bytes(img.pixels.get(), img.pixels.get() + want.size()) == want;
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < k_threads; ++t) {
        EXPECT_EQ(ok[t], 1) << t;
        EXPECT_TRUE(same[t]) << t;
    }
}

TEST(RgbeDecode, FourLineHeaderAndTwoFlatScanlines)
{
    temp_dir dir;
    bytes data = rgbe_header({"#?RADIANCE", "FORMAT=32-bit_rle_rgbe", "", "-Y 2 +X 3"});
    data.insert(data.end(), k_small_rgbe.begin(), k_small_rgbe.end());
    ASSERT_EQ(data.size(), 11u + 23u + 1u + 10u + 24u);
    decoded d;
    decode_bytes(dir, data, &d);
    expect_picture(d, 3, 2, k_small_rgb);
}

TEST(RgbeDecode, EveryAcceptedHeaderGivesTheSamePicture)
{
    const std::vector<std::vector<std::string>> headers = {
        {"#?RADIANCE", "FORMAT=32-bit_rle_rgbe", "", "-Y 2 -X 3"},
        {"#?RADIANCE", "", "Y 2 +X 3"},
        {"#?RADIANCE", "", "Y 2 -X 3"},
        {"#?RADIANCE", "", "Y 2", "# a comment", "X 3"},
        {"#?RADIANCE", "Y 2", "EXPOSURE=1.0", "+X 3"},
        {"#?RADIANCE", "-Y2+X3"},
        {"#?RADIANCE", "-Y \t 2   +X  3   trailing words"},
        // Whatever follows the magic is ignored, as is everything before it.
        {"junk before", "#?RADIANCE_and_more", "FORMAT=32-bit_rle_xyze", "-Y 2 +X 3"},
        // Lines that are not accepted forms are skipped.
        {"#?RADIANCE", "+Y 2 +X 3", "-X 3 +Y 2", "-Y 2 +X -3", "Y 0", "-Y 2 +X 3"},
        // A height-only line whose width search finds no positive width:
        // the search for a resolution line goes on after the width line.
        {"#?RADIANCE", "Y 2", "X 0", "-Y 2 +X 3"},
        // The width search takes only X lines; a resolution line there is skipped.
        {"#?RADIANCE", "Y 2", "-Y 7 +X 9", "#X 5", "X 3"},
        // Form 4 with a zero width falls back to the width search.
        {"#?RADIANCE", "Y 2 +X 0", "X 3"},
    };
    temp_dir dir;
    for (size_t i = 0; i < headers.size(); ++i) {
        const auto& header = headers[i];
        SCOPED_TRACE(i);
        decoded d;
        decode_bytes(dir, rgbe_file(header, k_small_rgbe, 3, 2, rgbe_coding::flat), &d);
        expect_picture(d, 3, 2, k_small_rgb);
    }
}

TEST(RgbeDecode, BadHeadersFailWithTheSizeAsRead)
{
    struct header_case {
        std::vector<std::string> lines;
        const char* size;
    };
    const header_case cases[] = {
        {{"#?RADIANCE", "", "+Y 2 +X 3"}, "0x0"},
        {{"FORMAT=32-bit_rle_rgbe", "", "-Y 2 +X 3"}, "0x0"},
        {{"#?RGBE", "", "-Y 2 +X 3"}, "0x0"},
        {{"#?RADIANC", "", "-Y 2 +X 3"}, "0x0"},
        {{" #?RADIANCE", "", "-Y 2 +X 3"}, "0x0"},
        {{}, "0x0"},
        {{"#?RADIANCE"}, "0x0"},
        {{"#?RADIANCE", "X 3", "+X 3 -Y 2"}, "0x0"},
        {{"#?RADIANCE", "Y 2"}, "0x0"},
        {{"#?RADIANCE", "Y 2", "# X 3"}, "0x0"},
        {{"#?RADIANCE", "Y 2", "X -3"}, "0x0"},
        {{"#?RADIANCE", "-Y 2 +X -3"}, "0x0"},
        {{"#?RADIANCE", "-Y 10 +X 32769"}, "32769x10"},
        {{"#?RADIANCE", "-Y 32769 +X 10"}, "10x32769"},
        {{"#?RADIANCE", "-Y 0 +X 5"}, "5x0"},
        {{"#?RADIANCE", "Y -4 -X 5"}, "5x-4"},
        {{"#?RADIANCE", "Y 40000", "X 3"}, "3x40000"},
    };
    temp_dir dir;
    const std::string path = dir.file("bad.hdr");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        decoded d;
        bytes data = rgbe_header(c.lines);
        data.insert(data.end(), k_small_rgbe.begin(), k_small_rgbe.end());
        decode_bytes(dir, data, &d, "bad.hdr");
        expect_failure(d, "rgbe: bad header in '" + path + "' (" + c.size + ")");
    }
}

TEST(RgbeDecode, SidesAtTheLimitAreAccepted)
{
    // No pixel data: every byte past the end reads as 255, so each pixel is
    // (255, 255, 255, 255), which maps to white.
    struct size_case {
        int width;
        int height;
    };
    temp_dir dir;
    for (const size_case c : {size_case{32768, 1}, size_case{1, 32768}}) {
        decoded d;
        decode_bytes(dir, rgbe_header(rgbe_standard_lines(c.width, c.height)), &d);
        expect_picture(d, c.width, c.height, bytes(static_cast<size_t>(c.width) * c.height * 3, 255));
    }
}

TEST(RgbeDecode, HeaderLinesArriveInPiecesOf1023Bytes)
{
    temp_dir dir;
    // 1023 bytes fill the first piece, so the resolution form starts a piece
    // of its own and counts as a line.
    {
        const std::string line = "#" + std::string(1022, 'a') + "-Y 2 +X 3";
        decoded d;
        decode_bytes(dir, rgbe_file({"#?RADIANCE", line}, k_small_rgbe, 3, 2, rgbe_coding::flat), &d);
        expect_picture(d, 3, 2, k_small_rgb);
    }
    // The magic line may also be the second piece of a long line.
    {
        const std::string line = std::string(1023, 'b') + "#?RADIANCE";
        decoded d;
        decode_bytes(dir, rgbe_file({line, "-Y 2 +X 3"}, k_small_rgbe, 3, 2, rgbe_coding::flat), &d);
        expect_picture(d, 3, 2, k_small_rgb);
    }
    // One byte shorter and the whole line, newline included, is one piece.
    {
        const std::string line = "#" + std::string(1012, 'a') + "-Y 2 +X 3";
        ASSERT_EQ(line.size() + 1, 1023u);
        decoded d;
        decode_bytes(dir, rgbe_file({"#?RADIANCE", line}, k_small_rgbe, 3, 2, rgbe_coding::flat), &d,
                     "short.hdr");
        expect_failure(d, "rgbe: bad header in '" + dir.file("short.hdr") + "' (0x0)");
    }
}

// A picture of width 40 with runs, literals and single repeats in every plane.
bytes mixed_rgbe(int width, int height)
{
    bytes rgbe;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool run = (x / 7) % 2 == 0;
            rgbe.push_back(static_cast<unsigned char>(run ? 100 + y : x * 5 + y));
            rgbe.push_back(static_cast<unsigned char>(x < 20 ? 0 : 255 - x));
            rgbe.push_back(static_cast<unsigned char>((x * 37 + y) % 251));
            rgbe.push_back(static_cast<unsigned char>(x % 3 == 0 ? 0 : 128 + x / 10));
        }
    return rgbe;
}

TEST(RgbeDecode, RunLengthAndFlatScanlinesDecodeTheSame)
{
    const int width = 40;
    const int height = 3;
    const bytes rgbe = mixed_rgbe(width, height);
    const bytes rle = rgbe_file(rgbe_standard_lines(width, height), rgbe, width, height, rgbe_coding::rle);
    const bytes flat = rgbe_file(rgbe_standard_lines(width, height), rgbe, width, height, rgbe_coding::flat);
    // The coded R plane of the first scanline holds both runs and literals.
    std::vector<unsigned char> plane;
    for (int x = 0; x < width; ++x) plane.push_back(rgbe[4 * x]);
    const bytes coded = rgbe_rle_plane(plane.data(), width);
    bool has_run = false;
    bool has_literal = false;
    for (size_t i = 0; i < coded.size();) {
        if (coded[i] > 128) {
            has_run = true;
            i += 2;
        } else {
            has_literal = true;
            i += 1 + coded[i];
        }
    }
    EXPECT_TRUE(has_run && has_literal);
    EXPECT_LT(rle.size(), flat.size());

    temp_dir dir;
    decoded a;
    decoded b;
    decode_bytes(dir, rle, &a, "rle.hdr");
    decode_bytes(dir, flat, &b, "flat.hdr");
    expect_picture(a, width, height, reference_rgb(rgbe));
    expect_picture(b, width, height, reference_rgb(rgbe));
}

TEST(RgbeDecode, RunsAndLiteralsStopAtTheWidth)
{
    struct plane_case {
        const char* name;
        bytes data;  // the four planes of one scanline of width 4
        bytes rgbe;  // the pixels they must give
    };
    const plane_case cases[] = {
        {"run past the width fills only to the width",
         {130, 10, 133, 20, /*G*/ 132, 30, /*B*/ 4, 1, 2, 3, 4, /*E*/ 132, 138},
         {10, 30, 1, 138, 10, 30, 2, 138, 20, 30, 3, 138, 20, 30, 4, 138}},
        {"literal past the width leaves its rest as codes",
         {2, 50, 60, 5, 70, 80, /*G: the literal's rest*/ 132, 90, /*B*/ 255, 7, /*E*/ 0, 0, 132, 136},
         {50, 90, 7, 136, 60, 90, 7, 136, 70, 90, 7, 136, 80, 90, 7, 136}},
        {"zero codes add nothing",
         {0, 1, 11, 0, 0, 131, 12, /*G*/ 0, 132, 13, /*B*/ 132, 14, /*E*/ 132, 137},
         {11, 13, 14, 137, 12, 13, 14, 137, 12, 13, 14, 137, 12, 13, 14, 137}},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes data = rgbe_header(rgbe_standard_lines(4, 2));
        // Two scanlines: the second proves the first consumed exactly its bytes.
        for (int line = 0; line < 2; ++line) {
            data.insert(data.end(), {2, 2, 0, 4});
            data.insert(data.end(), c.data.begin(), c.data.end());
        }
        bytes want = c.rgbe;
        want.insert(want.end(), c.rgbe.begin(), c.rgbe.end());
        decoded d;
        decode_bytes(dir, data, &d);
        expect_picture(d, 4, 2, reference_rgb(want));
    }
}

TEST(RgbeDecode, KnownPixels)
{
    const bytes rgbe = {128, 128, 128, 138, 255, 200, 17, 0, 0, 0, 0, 0, 0, 0, 0, 200};
    temp_dir dir;
    decoded d;
    decode_bytes(dir, rgbe_file(rgbe_standard_lines(4, 1), rgbe, 4, 1, rgbe_coding::flat), &d);
    expect_picture(d, 4, 1, {186, 186, 186, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST(RgbeDecode, FileEndingWhereACodeByteIsDueFails)
{
    const int width = 40;
    const int height = 2;
    const bytes rgbe = mixed_rgbe(width, height);
    const bytes file = rgbe_file(rgbe_standard_lines(width, height), rgbe, width, height, rgbe_coding::rle);
    const size_t header = rgbe_header(rgbe_standard_lines(width, height)).size();
    // Where each plane of the first scanline starts, and the first code of
    // the second scanline.
    std::vector<size_t> cuts = {header + 4};
    for (int k = 0; k < 3; ++k) {
        std::vector<unsigned char> plane;
        for (int x = 0; x < width; ++x) plane.push_back(rgbe[4 * x + k]);
        cuts.push_back(cuts.back() + rgbe_rle_plane(plane.data(), width).size());
    }
    cuts.push_back(header + rgbe_scanline(rgbe.data(), width, rgbe_coding::rle).size() + 4);
    temp_dir dir;
    const std::string path = dir.file("cut.hdr");
    for (const size_t cut : cuts) {
        SCOPED_TRACE(cut);
        ASSERT_LT(cut, file.size());
        decoded d;
        decode_bytes(dir, bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)), &d, "cut.hdr");
        expect_failure(d, "rgbe: EOF in '" + path + "'");
    }
}

TEST(RgbeDecode, MissingBytesOutsideCodesReadAs255)
{
    temp_dir dir;
    // Flat data cut inside the second pixel of the first row.
    {
        bytes data = rgbe_header(rgbe_standard_lines(3, 2));
        data.insert(data.end(), k_small_rgbe.begin(), k_small_rgbe.begin() + 6);
        bytes padded(k_small_rgbe.begin(), k_small_rgbe.begin() + 6);
        padded.resize(k_small_rgbe.size(), 255);
        decoded d;
        decode_bytes(dir, data, &d);
        expect_picture(d, 3, 2, reference_rgb(padded));
    }
    // Run-length data cut before the value of the last plane's final run:
    // the exponent reads as 255, and the following scanline, all past the
    // end, is a flat one of 255s.
    {
        bytes data = rgbe_header(rgbe_standard_lines(4, 2));
        data.insert(data.end(), {2, 2, 0, 4, 4, 0, 1, 2, 3, 132, 9, 132, 9, 132});
        const bytes want = {0, 9, 9, 255, 1, 9, 9, 255, 2, 9, 9, 255, 3, 9, 9, 255,
                            255, 255, 255, 255, 255, 255, 255, 255,
                            255, 255, 255, 255, 255, 255, 255, 255};
        decoded d;
        decode_bytes(dir, data, &d);
        expect_picture(d, 4, 2, reference_rgb(want));
    }
    // Cut inside a literal that ends the last plane of the only scanline.
    {
        bytes data = rgbe_header(rgbe_standard_lines(4, 1));
        data.insert(data.end(), {2, 2, 0, 4, 132, 64, 132, 64, 132, 64, 4, 138, 138});
        const bytes want = {64, 64, 64, 138, 64, 64, 64, 138, 64, 64, 64, 255, 64, 64, 64, 255};
        decoded d;
        decode_bytes(dir, data, &d);
        expect_picture(d, 4, 1, reference_rgb(want));
    }
}

TEST(RgbeDecode, MissingFileCannotBeOpened)
{
    temp_dir dir;
    const std::string path = dir.file("absent.hdr");
    decoded d;
    decode_path(path, &d);
    expect_failure(d, "cannot open '" + path + "'");
}

TEST(RgbeDecode, DecodeAnyRoutesHdrWhateverTheCase)
{
    temp_dir dir;
    for (const char* name : {"pic.hdr", "PIC.HDR", "pic.Hdr"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        ASSERT_TRUE(write_file(path, rgbe_file(rgbe_standard_lines(3, 2), k_small_rgbe, 3, 2, rgbe_coding::rle)));
        picture img;
        metadata meta;
        clear_error();
        EXPECT_EQ(decode_file(path.c_str(), &img, &meta), 1) << error_text();
        EXPECT_STREQ(meta.engine, "rgbe");
        ASSERT_NE(img.pixels.get(), nullptr);
        EXPECT_EQ(bytes(img.pixels.get(), img.pixels.get() + 18), k_small_rgb);
    }
}

}  // namespace
