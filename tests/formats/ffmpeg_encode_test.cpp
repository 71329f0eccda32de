/*
 * Encodes synthetic pictures through encode_file and checks what comes out: decoded pixels, byte
 * counts, metadata, names on disk and error messages. In the usual path, fixture pixels go into a
 * picture, an encode helper clears the error slot and calls the dispatcher, and the file is then
 * decoded through FFmpeg or examined byte by byte. FormatMatrix repeats that round trip for each
 * writer-table row whose engine is FFmpeg, while the FfEncode tests each pin down one rule. The
 * error slot is shared, so its text must be read before the next encode clears it. The final test
 * compares the WebP bitstream with one made by calling libwebp directly.
 */
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/error.h"
#include "core/av_holders.h"
#include "formats/registry.h"
#include "formats/quality.h"
#include "ops/gif_quantize.h"
#include "support/fixtures.h"
#include "support/image_io.h"
#include "support/photo_fixture.h"
#include "support/test_picture.h"
#include "support/writer_table.h"

namespace {

// A triangle wave with period 128 for t >= 0: 64 at t = 0, down to 0 at t = 64, back up to 63 at t
// = 127. Neighbouring values differ by one, so there is no jump where the period wraps.
int tri(int t) { return std::abs(t % 128 - 64); }

// A picture that changes by a few levels per pixel, as photographs mostly
// do: lossy encoders keep it closely. With 4 channels the alpha varies too
// unless `alpha` is given.
bytes smooth_pixels(int w, int h, int channels, int alpha = -1)
{
    bytes px(static_cast<size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * channels];
            // With tri() in 0..64, red stays in 50..178, green in 70..198 and blue in 90..154, so
            // the casts never wrap and cause a sharp edge.
            p[0] = static_cast<unsigned char>(50 + 2 * tri(x));
            p[1] = static_cast<unsigned char>(70 + 2 * tri(2 * y + x));
            p[2] = static_cast<unsigned char>(90 + tri(x + y));
            // A negative alpha asks for the varying one, which stays in 191..255; the first pixel
            // gets 255 - 64 = 191.
            if (channels == 4) p[3] = static_cast<unsigned char>(alpha >= 0 ? alpha : 255 - tri(x + 3 * y));
        }
    return px;
}

// Every value in every channel, alpha included, changes from pixel to pixel.
bytes busy_pixels(int w, int h, int channels)
{
    bytes px = pattern_pixels(w, h, channels, 0);
    // Index i runs over the alpha bytes 3, 7, 11 and so on, which yields 27, 64, 101: a step of 37
    // modulo 256. As 37 is odd, no value repeats within 256 consecutive pixels.
    if (channels == 4)
        for (size_t i = 3; i < px.size(); i += 4) px[i] = static_cast<unsigned char>(i * 37 / 4);
    return px;
}

convopts default_opts(int quality = 85)
{
    convopts o;
    o.quality = quality;
    return o;
}

// Encodes through the dispatcher; on failure returns -1 and leaves the
// message in the error slot.
int64_t encode(const picture& img, const std::string& path, const char* ext, const convopts& opts,
               const metadata& meta = metadata{})
{
    // Clearing first means that a message read after this call cannot be left over from an earlier
    // one.
    clear_error();
    int64_t n = 0;
    // A refused encode yields -1 rather than 0, so callers test for a result above zero and can
    // still tell failure from an empty file.
    if (!encode_file(img, meta, path.c_str(), ext, opts, &n)) return -1;
    return n;
}

int64_t encode(const picture& img, const std::string& path, const char* ext, int quality = 85)
{
    return encode(img, path, ext, default_opts(quality));
}

// The writer table's rows that the FFmpeg writer makes.
std::vector<writer_case> ffmpeg_written()
{
    std::vector<writer_case> out;
    for (const writer_case& c : writer_cases()) {
        // The lookup may find no writer for a table extension, so the row is tested before its
        // engine name is read.
        const writer* row = writer_for_ext(c.ext);
        if (row && strcmp(row->engine, "ffmpeg") == 0) out.push_back(c);
    }
    return out;
}

const std::vector<writer_case>& formats()
{
    // Built on first use and then kept, so the index ranges, the test names and the test bodies
    // all refer to the same rows in the same order.
    static const std::vector<writer_case> rows = ffmpeg_written();
    return rows;
}

struct size_case {
    int w;
    int h;
};
// A single pixel, odd sides, a wide row whose length is no multiple of a usual alignment, and one
// full 16x16 block: the sizes where padding and stride errors tend to show.
constexpr size_case k_sizes[] = {{1, 1}, {3, 5}, {1001, 7}, {16, 16}};

// Lossy outputs at quality 95 of the smooth fixture: the mean error per
// byte stays below this (measured: at most 1.7 for JPEG and WebP, 0.9 for
// JPEG XL).
constexpr double k_lossy_mean_tolerance = 3.0;

// FFmpeg finds a TGA file only by the extension "tga".
std::string readable_copy(const std::string& path, const char* ext)
{
    // Other extensions are read in place. For "targa" the duplicate gets a second suffix, so
    // "out.targa" is read as "out.targa.tga" while the original stays as the encoder wrote it.
    if (strcmp(ext, "targa") != 0) return path;
    const std::string copy = path + ".tga";
    std::filesystem::copy_file(path, copy);
    return copy;
}

using matrix_param = std::tuple<int, int, int>;  // format index, size index, channels

class FormatMatrix : public testing::TestWithParam<matrix_param> {};

// Encodes one format, size and channel count, then compares the decoded pixels by the fidelity the
// writer table claims for the row. A format whose required component is missing from the FFmpeg
// build is skipped, not failed.
TEST_P(FormatMatrix, WritesAFileThatDecodesBack)
{
    const writer_case& f = formats()[static_cast<size_t>(std::get<0>(GetParam()))];
    const std::string reason = missing_component(f.need);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const size_case& s = k_sizes[std::get<1>(GetParam())];
    const int channels = std::get<2>(GetParam());
    // Lossy codecs get gentle gradients so that the mean error stays small, while exact and
    // palette formats get pixels where a single shifted or swapped byte shows up.
    const bytes src = f.kind == fidelity::lossy ? smooth_pixels(s.w, s.h, channels) : busy_pixels(s.w, s.h, channels);
    picture in = make_picture(s.w, s.h, channels, src);
    temp_dir dir;
    const std::string out = dir.file(std::string("out.") + f.ext);

    const int64_t n = encode(in, out, f.ext, 95);
    ASSERT_GT(n, 0) << error_text();
    EXPECT_EQ(n, file_size(out));

    const decoded_image d = ff_read_image(readable_copy(out, f.ext));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.codec, f.codec);
    ASSERT_EQ(d.width, s.w);
    ASSERT_EQ(d.height, s.h);
    // The decoder helper returns four channels for each format, so a three-channel source is
    // widened before the comparison.
    const bytes want = channels == 4 ? src : rgb_to_rgba(src);
    switch (f.kind) {
    case fidelity::exact:
        EXPECT_EQ(d.rgba, want);
        break;
    case fidelity::palette: {
        // The file holds exactly the quantiser's palette and indices.
        std::vector<uint8_t> idx(static_cast<size_t>(s.w) * s.h);
        uint32_t pal[256];
        // Quantising the same picture again gives the expected result, which relies on the
        // quantiser being deterministic. The third argument is the row stride of the index buffer,
        // here the width with no padding.
        ASSERT_EQ(gif_quantize(&in, idx.data(), s.w, pal, nullptr), 1);
        bytes q;
        // Palette entries hold red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, so
        // 0x102030 becomes 16, 32, 48. The expected alpha is 255 whatever the top byte holds.
        for (uint8_t i : idx) q.insert(q.end(), {static_cast<unsigned char>(pal[i] >> 16),
                                                 static_cast<unsigned char>(pal[i] >> 8),
                                                 static_cast<unsigned char>(pal[i]), 255});
        EXPECT_EQ(d.rgba, q);
        break;
    }
    case fidelity::lossy: {
        // Colour and alpha are averaged apart; in one mean over four channels, a perfect alpha
        // would hide part of the colour error.
        EXPECT_LT(mean_abs_diff(rgba_to_rgb(d.rgba), rgba_to_rgb(want)), k_lossy_mean_tolerance);
        bytes alpha_got, alpha_want;
        for (size_t i = 3; i < want.size(); i += 4) {
            alpha_got.push_back(d.rgba[i]);
            alpha_want.push_back(want[i]);
        }
        // JPEG stores no alpha, so a four-channel source is expected to come back opaque.
        if (strcmp(f.codec, "mjpeg") == 0) alpha_want.assign(alpha_want.size(), 255);
        EXPECT_LT(mean_abs_diff(alpha_got, alpha_want), k_lossy_mean_tolerance);
        break;
    }
    // Reaching this means that a table row and its engine disagree, so the case fails instead of
    // passing without a comparison.
    case fidelity::icon:
        FAIL() << "the FFmpeg writer makes no icons";
    }
}

INSTANTIATE_TEST_SUITE_P(AllWritable, FormatMatrix,
                         testing::Combine(testing::Range(0, static_cast<int>(formats().size())),
                                          testing::Range(0, static_cast<int>(std::size(k_sizes))),
                                          testing::Values(3, 4)),
                         [](const testing::TestParamInfo<matrix_param>& i) {
                             // The generated name joins extension, size and channel count, as in
                             // png_3x5_c4. GoogleTest accepts only letters, digits and underscores
                             // here and needs unique names, so table extensions must keep to that.
                             const size_case& s = k_sizes[std::get<1>(i.param)];
                             return std::string(formats()[static_cast<size_t>(std::get<0>(i.param))].ext) + "_" +
                                    std::to_string(s.w) + "x" + std::to_string(s.h) + "_c" +
                                    std::to_string(std::get<2>(i.param));
                         });

// Quality 100 has to select the lossless mode, so the pixels must match exactly, where the matrix
// run at quality 95 allows a mean error.
TEST(FfEncode, JxlAtFullQualityIsLossless)
{
    for (int channels : {3, 4}) {
        const bytes src = smooth_pixels(33, 9, channels);
        picture in = make_picture(33, 9, channels, src);
        temp_dir dir;
        ASSERT_GT(encode(in, dir.file("a.jxl"), "jxl", 100), 0) << error_text();
        const decoded_image d = ff_read_image(dir.file("a.jxl"));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.rgba, channels == 4 ? src : rgb_to_rgba(src));
    }
}

// The writer has to look at the pixels, not just at the channel count: a four-channel picture that
// is opaque throughout is stored without alpha, and the decoded pixel format shows which layout
// was chosen.
TEST(FfEncode, AlphaIsKeptOnlyWhenSomePixelIsNotOpaque)
{
    struct alpha_case {
        const char* ext;
        const char* opaque_fmt;
        const char* alpha_fmt;
    };
    const alpha_case cases[] = {
        {"png", "rgb24", "rgba"},
        {"tiff", "rgb24", "rgba"},
        {"bmp", "bgr24", "bgra"},
        {"tga", "bgr24", "bgra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        temp_dir dir;
        bytes px = smooth_pixels(7, 3, 4, 255);
        picture opaque = make_picture(7, 3, 4, px);
        const std::string o = dir.file(std::string("o.") + c.ext);
        const std::string a = dir.file(std::string("a.") + c.ext);
        ASSERT_GT(encode(opaque, o, c.ext), 0) << error_text();
        decoded_image d = ff_read_image(o);
        EXPECT_EQ(d.pix_fmt, c.opaque_fmt);
        EXPECT_EQ(d.rgba, px);

        // This is the alpha byte of the last pixel, set one step below opaque. A scan that stops
        // early or tolerates near-opaque values would miss it and drop the channel.
        px[px.size() - 1] = 254;
        picture one = make_picture(7, 3, 4, px);
        ASSERT_GT(encode(one, a, c.ext), 0) << error_text();
        d = ff_read_image(a);
        EXPECT_EQ(d.pix_fmt, c.alpha_fmt);
        EXPECT_EQ(d.rgba, px);
    }
}

// The quantiser scale runs against quality: 31 is the coarsest and 2 the finest, so the loop at
// the end demands that it never rises as quality goes up.
TEST(FfEncode, JpegQscaleTable)
{
    const std::pair<int, int> table[] = {{1, 31}, {10, 29}, {25, 24}, {50, 17}, {75, 10},
                                         {85, 7}, {90, 5},  {95, 4},  {100, 2}};
    for (auto [q, want] : table) EXPECT_EQ(jpeg_qscale(q), want) << "quality " << q;
    // FFmpeg takes the scale in lambda units of 118 per step, so quality 85 with scale 7 gives 7 *
    // 118 = 826.
    EXPECT_EQ(jpeg_qscale(85) * FF_QP2LAMBDA, 826);
    for (int q = 1; q < 100; ++q) EXPECT_GE(jpeg_qscale(q), jpeg_qscale(q + 1));
}

TEST(FfEncode, JxlDistanceMapping)
{
    EXPECT_EQ(jxl_distance(100), 0.0);
    EXPECT_DOUBLE_EQ(jxl_distance(90), 1.0);
    EXPECT_DOUBLE_EQ(jxl_distance(30), 6.4);
    EXPECT_EQ(jxl_distance(1), 15.0);
    for (int q = 1; q < 100; ++q) {
        EXPECT_GE(jxl_distance(q), jxl_distance(q + 1)) << q;
        EXPECT_LE(jxl_distance(q), 15.0);
    }
}

// Lower quality must give a smaller file: the setting reaches the encoder.
TEST(FfEncode, QualityReachesTheEncoder)
{
    const bytes px = pattern_pixels(96, 64, 3);
    picture in = make_picture(96, 64, 3, px);
    for (const char* ext : {"jpg", "webp", "jxl"}) {
        SCOPED_TRACE(ext);
        temp_dir dir;
        // The file names have no extension, so the format can only come from the ext argument.
        const int64_t low = encode(in, dir.file("l"), ext, 10);
        const int64_t mid = encode(in, dir.file("m"), ext, 50);
        const int64_t high = encode(in, dir.file("h"), ext, 95);
        // Only the smallest size needs this check: if the later encodes failed with -1, the strict
        // comparisons below would fail too.
        ASSERT_GT(low, 0) << error_text();
        EXPECT_LT(low, mid);
        EXPECT_LT(mid, high);
    }
}

// The value of the pHYs chunk (pixels per metre, unit byte), or -1.
int64_t png_phys_ppm(const bytes& png)
{
    // Chunks start after the 8-byte signature. Each takes 4 bytes of length, 4 of type, the
    // payload and 4 of CRC, hence the 12 in both the bound and the step.
    for (size_t p = 8; p + 12 <= png.size();) {
        const uint32_t len = (uint32_t(png[p]) << 24) | (png[p + 1] << 16) | (png[p + 2] << 8) | png[p + 3];
        // The payload starts at p + 8 with the horizontal density, followed by the vertical one at
        // p + 12 and the unit at p + 16. Unit 1 means metres; with another unit the number is no
        // density per metre and the chunk is passed over. Only the horizontal value is returned.
        if (memcmp(&png[p + 4], "pHYs", 4) == 0 && len == 9 && png[p + 16] == 1)
            return (int64_t(png[p + 8]) << 24) | (png[p + 9] << 16) | (png[p + 10] << 8) | png[p + 11];
        p += 12 + len;
    }
    return -1;
}

// XResolution of the first IFD of a little-endian TIFF as numerator /
// denominator, or -1.
double tiff_xresolution(const bytes& t)
{
    auto u16 = [&](size_t o) { return uint32_t(t[o]) | (uint32_t(t[o + 1]) << 8); };
    auto u32 = [&](size_t o) { return u16(o) | (u16(o + 2) << 16); };
    // The helper reads little-endian fields only, so a file that does not begin with "II" is
    // reported as having no resolution.
    if (t.size() < 8 || t[0] != 'I' || t[1] != 'I') return -1;
    const size_t ifd = u32(4);
    if (ifd + 2 > t.size()) return -1;
    const uint32_t n = u16(ifd);
    // An IFD is a 2-byte entry count followed by 12-byte entries. The second condition stops the
    // loop when the next entry would run past the end of the buffer, whatever the count says.
    for (uint32_t i = 0; i < n && ifd + 2 + 12 * (i + 1) <= t.size(); ++i) {
        const size_t e = ifd + 2 + 12 * i;
        // Tag 282 is XResolution and type 5 a rational. Its 8 bytes do not fit the 4-byte value
        // field, so that field holds an offset to numerator and denominator; 3000 over 10 would
        // give 300.0. A zero denominator counts as absent.
        if (u16(e) == 282 && u16(e + 2) == 5) {
            const size_t off = u32(e + 8);
            if (off + 8 > t.size() || u32(off + 4) == 0) return -1;
            return double(u32(off)) / u32(off + 4);
        }
    }
    return -1;
}

TEST(FfEncode, DpiLandsInPngAndTiffOnly)
{
    const bytes px = smooth_pixels(5, 4, 3);
    picture in = make_picture(5, 4, 3, px);
    temp_dir dir;
    // Returns a value, so it has to use EXPECT: GoogleTest's ASSERT macros work only in functions
    // returning void. The dpi is part of the file name, which keeps the runs for one extension
    // apart.
    auto write_with_dpi = [&](const char* ext, int dpi) {
        convopts o = default_opts();
        o.dpi = dpi;
        const std::string out = dir.file(std::string("d") + std::to_string(dpi) + "." + ext);
        EXPECT_GT(encode(in, out, ext, o), 0) << error_text();
        return read_file(out);
    };
    // One inch is 254 tenths of a millimetre, so 300 dpi is 3000000 / 254 = 11811 pixels per metre
    // after integer division.
    EXPECT_EQ(png_phys_ppm(write_with_dpi("png", 300)), 300 * 10000 / 254);
    EXPECT_EQ(png_phys_ppm(write_with_dpi("png", 0)), -1);
    // Zero and negative values both count as not set, and then no pHYs chunk is written at all.
    EXPECT_EQ(png_phys_ppm(write_with_dpi("png", -5)), -1);
    EXPECT_EQ(tiff_xresolution(write_with_dpi("tiff", 300)), 300.0);
    EXPECT_EQ(tiff_xresolution(write_with_dpi("tif", 150)), 150.0);
    // Without a dpi the TIFF still carries a positive resolution. It must differ from 300, or the
    // check above could pass without the option having any effect.
    const double tiff_default = tiff_xresolution(write_with_dpi("tiff", 0));
    EXPECT_GT(tiff_default, 0.0);
    EXPECT_NE(tiff_default, 300.0);
    for (const char* ext : {"jpg", "webp", "bmp", "gif", "tga"}) {
        SCOPED_TRACE(ext);
        // Whole files are compared, so a density written into any of these formats, for example in
        // a JPEG header, would show as a difference.
        EXPECT_EQ(write_with_dpi(ext, 300), write_with_dpi(ext, 0));
    }
}

// Lookup is case-sensitive, so "PNG" and "Jpg" are as unknown as "xyz". The call must fail before
// it touches the output path or the byte count.
TEST(FfEncode, ExtensionsWithoutAnEntryFailBeforeWriting)
{
    const bytes px = smooth_pixels(2, 2, 3);
    picture in = make_picture(2, 2, 3, px);
    temp_dir dir;
    for (const char* ext : {"PNG", "ICO", "Jpg", "xyz", ""}) {
        const std::string out = dir.file(std::string("o.") + ext);
        convopts o = default_opts();
        // A marker value that shows whether a failing call writes to the byte count.
        int64_t n = 77;
        clear_error();
        EXPECT_EQ(encode_file(in, metadata{}, out.c_str(), ext, o, &n), false);
        EXPECT_EQ(error_text(), std::string("no ffmpeg encoder for .") + ext + " (use heic/avif path)");
        EXPECT_EQ(n, 77);
        EXPECT_FALSE(file_exists(out));
    }
}

// A width of 65536 is one more than a 16-bit field can hold, so the encoder itself refuses to
// open. The message names the encoder, not the extension: "targa" for tga.
TEST(FfEncode, EncoderRefusalIsReportedWithoutAFile)
{
    // GIF and TGA store 16-bit sides.
    const int w = 65536;
    const bytes px(static_cast<size_t>(w) * 3, 9);
    picture in = make_picture(w, 1, 3, px);
    temp_dir dir;
    const std::pair<const char*, const char*> cases[] = {{"gif", "gif"}, {"tga", "targa"}};
    for (auto [ext, encoder] : cases) {
        const std::string out = dir.file(std::string("wide.") + ext);
        EXPECT_EQ(encode(in, out, ext), -1);
        EXPECT_EQ(error_text(), std::string("avcodec_open2 failed for '") + encoder + "'");
        EXPECT_FALSE(file_exists(out));
    }
}

TEST(FfEncode, CannotOpenOutputNamesThePathAsPassed)
{
    const bytes px = smooth_pixels(2, 2, 3);
    picture in = make_picture(2, 2, 3, px);
    temp_dir dir;
    // Taken as a plain path, the URL needs a directory called "http:", so opening it fails just as
    // for the missing folder. The message must repeat the string unchanged, without any prefix
    // added on the way.
    const std::string paths[] = {dir.file("missing/x.png"), dir.file("missing/x.gif"),
                                 "http://127.0.0.1:9/x.png", "concat:" + dir.file("a.png")};
    for (const auto& p : paths) {
        const bool gif = p.size() > 4 && p.compare(p.size() - 4, 4, ".gif") == 0;
        EXPECT_EQ(encode(in, p, gif ? "gif" : "png"), -1);
        EXPECT_EQ(error_text(), "cannot open output '" + p + "'");
    }
}

// Returns bare names as raw bytes. Directory order is unspecified, so callers compare a single
// entry or only the count.
std::vector<std::string> dir_entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Names that FFmpeg would read as a protocol, a pattern or a glob are written
// literally, for every kind of muxer.
TEST(FfEncode, OutputNamesAreTakenLiterally)
{
    const char* names[] = {"a:b", "100%", "x%d", "frame%03d", "*", "with space", "caf\xc3\xa9",
                           "raw\xff\xfe", "file:x", "q?x=1#f", "concat:y"};
    const bytes px = smooth_pixels(4, 3, 3);
    picture in = make_picture(4, 3, 3, px);
    for (const char* ext : {"png", "jpg", "webp", "gif", "jxl"}) {
        for (const char* name : names) {
            SCOPED_TRACE(std::string(name) + "." + ext);
            temp_dir dir;
            const std::string leaf = std::string(name) + "." + ext;
            const int64_t n = encode(in, dir.file(leaf), ext);
            ASSERT_GT(n, 0) << error_text();
            // The directory must hold exactly this one name: a pattern such as x%d expanded to a
            // number, or a stripped prefix, would leave a different entry.
            EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{leaf});
            EXPECT_EQ(n, file_size(dir.file(leaf)));
        }
    }
}

TEST(FfEncode, LongPathsAreWrittenWhole)
{
    temp_dir dir;
    std::string path = dir.path;
    // Six components of 200 characters plus slashes add 1206 bytes, which passes 1023 while each
    // component stays below the usual limit of 255 for a single name.
    for (int i = 0; i < 6; ++i) {
        path += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    const bytes px = smooth_pixels(4, 3, 4);
    picture in = make_picture(4, 3, 4, px);
    for (const char* ext : {"png", "tiff", "jpg", "gif", "webp"}) {
        const std::string leaf = std::string(40, 'z') + "." + ext;
        const std::string out = path + "/" + leaf;
        ASSERT_GT(out.size(), 1023u);
        const int64_t n = encode(in, out, ext);
        ASSERT_GT(n, 0) << error_text();
        EXPECT_EQ(n, file_size(out));
    }
    // Five separate files also show that no name was cut short to a shared prefix, which would
    // have made later outputs replace earlier ones.
    EXPECT_EQ(dir_entries(path).size(), 5u);
}

// The bytes image2 would write: the single packet of out remuxed through it.
bytes remux_through_image2(const std::string& in_path, const std::string& out_path)
{
    AVFormatContext* raw = nullptr;
    AVDictionary* opts = nullptr;
    // Turns off name patterns in the image2 demuxer, so a percent sign in the path is not read as
    // a frame number.
    av_dict_set(&opts, "pattern_type", "none", 0);
    const int rc = avformat_open_input(&raw, in_path.c_str(), av_find_input_format("image2"), &opts);
    av_dict_free(&opts);
    // On failure avformat_open_input frees the context itself, so there is nothing to hand to a
    // holder yet.
    if (rc < 0) return {};
    input_ctx_ptr in(raw);
    raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "image2", out_path.c_str()) < 0) return {};
    output_ctx_ptr out(raw);
    AVStream* st = avformat_new_stream(out.get(), nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, in->streams[0]->codecpar) < 0) return {};
    AVDictionary* mux_opts = nullptr;
    // Tells image2 that the name stands for one file to overwrite and not for a numbered sequence.
    av_dict_set(&mux_opts, "update", "1", 0);
    const int hr = avformat_write_header(out.get(), &mux_opts);
    av_dict_free(&mux_opts);
    if (hr < 0) return {};
    packet_ptr pkt(av_packet_alloc());
    if (av_read_frame(in.get(), pkt.get()) < 0) return {};
    pkt->stream_index = 0;
    // The image2 muxer opens and closes its own files, so no avio_open is needed and the data is
    // on disk when it is read back. Any failure returns an empty buffer, which cannot equal the
    // non-empty file in the caller.
    if (av_write_frame(out.get(), pkt.get()) < 0 || av_write_trailer(out.get()) < 0) return {};
    return read_file(out_path);
}

TEST(FfEncode, Image2pipeWritesWhatImage2Would)
{
    const bytes px = smooth_pixels(9, 5, 4);
    picture in = make_picture(9, 5, 4, px);
    for (const char* ext : {"png", "jpg", "bmp", "tiff", "tga", "jxl"}) {
        SCOPED_TRACE(ext);
        temp_dir dir;
        const std::string a = dir.file(std::string("a.") + ext);
        ASSERT_GT(encode(in, a, ext), 0) << error_text();
        const bytes mine = read_file(a);
        EXPECT_EQ(remux_through_image2(a, dir.file(std::string("b.") + ext)), mine);
    }
}

// libswscale reads past the end of the source rows; what it finds there must
// never reach the file. The second run starts from a heap full of junk.
TEST(FfEncode, SmallOddPicturesEncodeTheSameTwice)
{
    const size_case sizes[] = {{1, 1}, {3, 5}, {5, 3}, {1001, 7}, {7, 1001}};
    for (const char* ext : {"jpg", "png", "webp", "tiff", "bmp", "tga", "gif", "jxl"}) {
        for (const auto& s : sizes) {
            for (int channels : {3, 4}) {
                SCOPED_TRACE(std::string(ext) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
                const bytes px = pattern_pixels(s.w, s.h, channels, 200);
                temp_dir dir;
                bytes first, second;
                {
                    picture in = make_picture(s.w, s.h, channels, px);
                    ASSERT_GT(encode(in, dir.file("1"), ext), 0) << error_text();
                    first = read_file(dir.file("1"));
                }
                std::vector<void*> junk;
                for (int i = 0; i < 8; ++i) {
                    // Blocks of about the size of the pixel buffer make it likely that the
                    // allocator reuses them for the second picture. Each is filled with its own
                    // value, 0xA5 to 0xAC, so stray reads would differ from those of the first
                    // run.
                    const size_t n = px.size() + k_pixel_slack;
                    void* p = malloc(n);
                    memset(p, 0xA5 + i, n);
                    junk.push_back(p);
                }
                for (void* p : junk) free(p);
                {
                    picture in = make_picture(s.w, s.h, channels, px);
                    ASSERT_GT(encode(in, dir.file("2"), ext), 0) << error_text();
                    second = read_file(dir.file("2"));
                }
                EXPECT_EQ(first, second);
            }
        }
    }
}

// An APP1 block of exactly total bytes: FF E1, length, "Exif\0\0", filler.
bytes exif_block(size_t total, unsigned char second = 0xE1)
{
    bytes b(total, 0x4D);
    b[0] = 0xFF;
    b[1] = second;
    // The length field counts itself but not the two marker bytes: a total of 4000 stores 3998, as
    // 0x0F 0x9E. The total must be at least 4 for the header writes and at most 65537 for the
    // field to hold it.
    const size_t len = total - 2;
    b[2] = static_cast<unsigned char>(len >> 8);
    b[3] = static_cast<unsigned char>(len);
    // Shorter blocks have no room for the 10 bytes of marker, length and identifier and keep plain
    // filler.
    if (total >= 10) memcpy(&b[4], "Exif\0\0", 6);
    return b;
}

// Encodes each case with and without the metadata and compares the two files. The rows mark the
// edges: 17 bytes are spliced in but 16 are not, marker E2 is turned away, keep_exif 0 turns
// splicing off, and other formats stay byte for byte the same.
TEST(FfEncode, ExifIsSplicedIntoJpegOutputsOnly)
{
    const bytes px = smooth_pixels(12, 8, 3);
    picture in = make_picture(12, 8, 3, px);
    struct exif_case {
        const char* ext;
        int keep_exif;
        size_t block_len;
        unsigned char marker;
        bool grows;
    };
    const exif_case cases[] = {
        {"jpg", 1, 200, 0xE1, true},   {"jpeg", 1, 17, 0xE1, true},  {"jpg", 1, 16, 0xE1, false},
        {"jpg", 1, 10, 0xE1, false},   {"jpg", 1, 200, 0xE2, false}, {"jpg", 0, 200, 0xE1, false},
        {"png", 1, 200, 0xE1, false},  {"webp", 1, 200, 0xE1, false}, {"tiff", 1, 200, 0xE1, false},
        {"gif", 1, 200, 0xE1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ext) + " len " + std::to_string(c.block_len));
        temp_dir dir;
        const std::string plain = dir.file(std::string("plain.") + c.ext);
        const std::string with = dir.file(std::string("with.") + c.ext);
        ASSERT_GT(encode(in, plain, c.ext), 0) << error_text();
        bytes block = exif_block(c.block_len, c.marker);
        metadata meta;
        meta.exif = make_block(block);
        convopts o = default_opts();
        o.keep_exif = c.keep_exif;
        const int64_t n = encode(in, with, c.ext, o, meta);
        ASSERT_GT(n, 0) << error_text();
        EXPECT_EQ(n, file_size(with));
        const bytes a = read_file(plain);
        const bytes b = read_file(with);
        if (!c.grows) {
            EXPECT_EQ(a, b);
            continue;
        }
        // The block belongs directly after the two-byte start marker FF D8, so the result is those
        // 2 bytes, the block, then the plain file from its third byte on.
        ASSERT_EQ(b.size(), a.size() + block.size());
        EXPECT_EQ(b[0], 0xFF);
        EXPECT_EQ(b[1], 0xD8);
        EXPECT_EQ(bytes(b.begin() + 2, b.begin() + 2 + block.size()), block);
        EXPECT_EQ(bytes(b.begin() + 2 + block.size(), b.end()), bytes(a.begin() + 2, a.end()));
    }
}

// A picture of few colours laid out on the quantiser's cut grid comes back
// from a GIF exactly.
TEST(FfEncode, GifOfFewColoursIsLossless)
{
    const unsigned char reds[4] = {0, 60, 120, 180};
    bytes px;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) px.insert(px.end(), {reds[x / 4], 7, 200});
    picture stripes = make_picture(16, 4, 3, px);
    const bytes one(static_cast<size_t>(9) * 5 * 3, 77);
    picture flat = make_picture(9, 5, 3, one);
    for (const picture* in : {&stripes, &flat}) {
        temp_dir dir;
        ASSERT_GT(encode(*in, dir.file("a.gif"), "gif"), 0) << error_text();
        const decoded_image d = ff_read_image(dir.file("a.gif"));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(rgba_to_rgb(d.rgba), picture_bytes(*in));
    }
}

// A splice that cannot be written (file-size limit) leaves the encoder's file,
// the call succeeds and the byte count is the size on disk.
TEST(FfEncode, FailedSpliceKeepsTheJpegAndItsSize)
{
    const bytes px = smooth_pixels(64, 48, 3);
    picture in = make_picture(64, 48, 3, px);
    temp_dir dir;
    const std::string plain = dir.file("plain.jpg");
    const std::string out = dir.file("out.jpg");
    const int64_t plain_size = encode(in, plain, "jpg");
    ASSERT_GT(plain_size, 0) << error_text();
    bytes block = exif_block(4000);
    metadata meta;
    meta.exif = make_block(block);
    convopts o = default_opts();
    o.keep_exif = 1;
    // Empties the stdio buffers before the fork, so the child does not carry a copy of pending
    // output that could be printed twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // By default SIGXFSZ kills the process at the limit; when it is ignored, the write fails
        // with an error that the encoder can handle.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        // The plain JPEG fits with 1000 bytes to spare, but the copy with the 4000-byte block does
        // not, so only the splice fails. The lowered hard limit would bind this whole process,
        // hence the child.
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(plain_size + 1000);
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
        const int64_t n = encode(in, out, "jpg", o, meta);
        // _exit skips exit handlers and destructors, so the child neither runs the test
        // framework's ending nor cleans up objects that the parent still uses. Code 10 means the
        // limit could not be set, 11 that the result was wrong.
        _exit(n == plain_size && file_size(out) == plain_size ? 0 : 11);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(out), read_file(plain));
    // Just the plain file and the output may remain, so a temporary file left by the failed splice
    // would be noticed.
    EXPECT_EQ(dir_entries(dir.path).size(), 2u);
}

// Carries the arguments through the void pointer of run_with_file_limit. The picture and the
// extension are borrowed and must outlive the call.
struct limited_encode {
    const picture* img;
    std::string out;
    const char* ext;
};

std::string ff_encode_in_child(void* arg)
{
    const auto* w = static_cast<const limited_encode*>(arg);
    // A marker that must still be there after a failed encode; the caller looks for it in the
    // report.
    int64_t bytes_out = -7;
    clear_error();
    const convopts opts = default_opts();
    const int ok = encode_file(*w->img, metadata{}, w->out.c_str(), w->ext, opts, &bytes_out);
    // Packs everything into one string, such as "0|-7|gone|write_frame failed". The message comes
    // last, so the fixed part can be checked as a prefix.
    return std::to_string(ok) + "|" + std::to_string(bytes_out) + "|" + (file_exists(w->out) ? "left" : "gone") +
           "|" + error_text();
}

// A full disk or a file-size limit fails the call for every muxer, and the
// truncated file does not stay behind.
TEST(FfEncode, FileSizeLimitFailsAndRemovesThePartialFile)
{
    // Noisy pixels at this size keep even the compressed formats well above the 100-byte limit.
    const bytes px = busy_pixels(160, 120, 3);
    picture in = make_picture(160, 120, 3, px);
    for (const char* ext : {"png", "jpg", "bmp", "tiff", "tga", "webp", "gif", "jxl"}) {
        SCOPED_TRACE(ext);
        temp_dir dir;
        limited_encode w{&in, dir.file(std::string("o.") + ext), ext};
        const std::string limited = run_with_file_limit(100, ff_encode_in_child, &w);
        const std::string head = "0|-7|gone|";
        ASSERT_EQ(limited.substr(0, head.size()), head) << limited;
        const std::string message = limited.substr(head.size());
        // Where the limit strikes depends on the muxer and its buffering: at the packet, at the
        // trailer or when the output is completed.
        EXPECT_TRUE(message == "write_frame failed" || message == "write_trailer failed" ||
                    message == "cannot write output '" + w.out + "'")
            << message;
        // The same job under a limit of 1 GiB must succeed with an empty message, which shows that
        // the small limit alone caused the failure.
        const std::string unlimited = run_with_file_limit(1L << 30, ff_encode_in_child, &w);
        EXPECT_EQ(unlimited, "1|" + std::to_string(file_size(w.out)) + "|left|");
    }
}

}  // namespace

namespace {

// libwebp's own lossy encoding of packed RGB(A) pixels, given to it whole as
// ARGB, with the settings FFmpeg's wrapper gives it (libwebp's defaults,
// method 4, the quality asked for): what a BGRA frame of the picture made.
bytes libwebp_whole_picture(const bytes& px, int w, int h, int channels, int quality)
{
    WebPConfig config;
    EXPECT_TRUE(WebPConfigInit(&config));
    config.quality = static_cast<float>(quality);
    config.method = 4;
    WebPPicture pic;
    EXPECT_TRUE(WebPPictureInit(&pic));
    // Has to be set before the import, which otherwise converts the pixels to YUV at once.
    pic.use_argb = 1;
    pic.width = w;
    pic.height = h;
    const int ok = channels == 4 ? WebPPictureImportRGBA(&pic, px.data(), w * 4)
                                 : WebPPictureImportRGB(&pic, px.data(), w * 3);
    EXPECT_TRUE(ok);
    WebPMemoryWriter mem;
    WebPMemoryWriterInit(&mem);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &mem;
    EXPECT_TRUE(WebPEncode(&config, &pic)) << pic.error_code;
    // The bytes are copied out before the writer's buffer is released in the next step.
    bytes out(mem.mem, mem.mem + mem.size);
    WebPMemoryWriterClear(&mem);
    WebPPictureFree(&pic);
    return out;
}

// The payload of the first chunk named `fourcc` in a RIFF WebP file, or
// nothing.
bytes webp_chunk(const bytes& file, const char* fourcc)
{
    // Skips the 12-byte file header: "RIFF", a size and "WEBP". Chunks follow, each with a 4-byte
    // name and a little-endian length.
    size_t at = 12;
    while (at + 8 <= file.size()) {
        const size_t len = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | static_cast<size_t>(file[at + 7]) << 24;
        // A chunk that claims more bytes than remain ends the search, and the caller gets an empty
        // result.
        if (at + 8 + len > file.size()) break;
        if (memcmp(&file[at], fourcc, 4) == 0) return bytes(file.begin() + at + 8, file.begin() + at + 8 + len);
        // Payloads of odd length are padded by one byte that the length does not count, so a
        // length of 5 advances by 8 + 5 + 1 = 14.
        at += 8 + len + (len & 1);
    }
    return {};
}

}  // namespace

// The WebP writer makes libwebp's YUV planes a band of rows at a time
// instead of handing over a whole BGRA frame; the coded picture must be
// exactly the one libwebp makes of the whole picture. Sides cover one band,
// several, an odd last band and odd widths; opaque RGBA takes the same road.
TEST(FfEncode, LossyWebpIsTheBitstreamOfTheWholePicture)
{
    struct webp_case {
        int w, h, channels, quality;
    };
    constexpr webp_case k_cases[] = {
        {301, 203, 3, 80}, {1000, 129, 3, 40}, {64, 64, 3, 95}, {17, 1, 3, 80}, {333, 131, 4, 80}, {2, 300, 3, 75},
    };
    temp_dir dir;
    for (const webp_case& c : k_cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.channels));
        bytes px = photo_pixels(c.w, c.h, static_cast<uint32_t>(c.w));
        if (c.channels == 4) {
            // Alpha starts at 255 throughout and only the three colour bytes are copied over, so
            // the picture has four channels but is fully opaque.
            bytes rgba(static_cast<size_t>(c.w) * c.h * 4, 255);
            for (size_t i = 0; i < static_cast<size_t>(c.w) * c.h; ++i) memcpy(&rgba[i * 4], &px[i * 3], 3);
            px = rgba;
        }
        const picture pic = make_picture(c.w, c.h, c.channels, px);
        const std::string out = dir.file("p.webp");
        ASSERT_GT(encode(pic, out, "webp", c.quality), 0) << error_text();
        // Just the lossy "VP8 " payload is compared, its name padded with a space, so differences
        // in the container around it do not matter.
        const bytes ours = webp_chunk(read_file(out), "VP8 ");
        const bytes theirs = webp_chunk(libwebp_whole_picture(px, c.w, c.h, c.channels, c.quality), "VP8 ");
        // Without this, a chunk absent from both files would compare as equal and the case would
        // prove nothing.
        ASSERT_FALSE(theirs.empty());
        // Comparing inside EXPECT_TRUE prints the two sizes on a mismatch instead of dumping both
        // buffers.
        EXPECT_TRUE(ours == theirs) << ours.size() << " bytes against " << theirs.size();
    }
}
