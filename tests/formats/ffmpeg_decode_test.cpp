#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/error.h"
#include "formats/registry.h"
#include "support/ff_fixture.h"
#include "support/fixtures.h"
#include "support/image_io.h"

namespace {

// A decoded picture released on every path of a test.
struct decoded {
    picture img;
    metadata meta;
    int ok = 0;
    explicit decoded(const std::string& path)
    {
        clear_error();
        ok = decode_file(path.c_str(), &img, &meta);
    }
    bytes pixels() const
    {
        if (!img.pixels.get()) return {};
        const size_t n = static_cast<size_t>(img.width) * img.height * (img.has_alpha() ? 4 : 3);
        return bytes(img.pixels.get(), img.pixels.get() + n);
    }
};

// pattern_pixels in RGBA with every alpha 255 except the last pixel's.
bytes test_pixels(int w, int h, unsigned char last_alpha, bool grey = false)
{
    bytes px = pattern_pixels(w, h, 4, 255);
    if (grey)
        for (size_t i = 0; i < px.size(); i += 4) px[i + 1] = px[i + 2] = px[i];
    px.back() = last_alpha;
    return px;
}

// ---------------------------------------------------------------------------
// Transparency by decoded pixel format.

// Every byte within tol of want; tol 0 is exact equality.
void expect_near(const bytes& got, const bytes& want, int tol)
{
    ASSERT_EQ(got.size(), want.size());
    if (tol == 0) {
        EXPECT_EQ(got, want);
        return;
    }
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int{got[i]} - int{want[i]}));
    EXPECT_LE(worst, tol);
}

struct alpha_case {
    const char* label;
    const char* file;
    const char* muxer;
    const char* encoder;
    const char* pix_fmt;
    const char* decoded_as;         // what FFmpeg's decoder hands us for the transparent picture
    const char* decoded_as_opaque;  // ... and for the fully opaque one
    unsigned char alpha;            // the last pixel's alpha in the transparent picture
    bool grey;
    int tolerance;          // per byte against the source; -1: lossy, only alpha is checked
    bool keeps_hidden_rgb;  // false: a fully transparent pixel's colour is not stored
};

const alpha_case k_alpha_cases[] = {
    {"png_rgba", "a.png", "image2pipe", "png", "rgba", "rgba", "rgba", 254, false, 0, true},
    {"png_palette_trns", "a.png", "image2pipe", "png", "pal8", "pal8", "pal8", 254, false, 0, true},
    {"png_grey_alpha", "a.png", "image2pipe", "png", "ya8", "ya8", "ya8", 254, true, 0, true},
    {"png_rgba64", "a.png", "image2pipe", "png", "rgba64be", "rgba64be", "rgba64be", 254, false, 1, true},
    {"webp_lossy_alpha", "a.webp", "webp", "libwebp", "yuva420p", "yuva420p", "yuv420p", 0, false, -1, false},
    {"gif_transparent", "a.gif", "gif", "gif", "pal8", "bgra", "bgra", 0, false, 0, false},
    {"bmp_32bit", "a.bmp", "image2pipe", "bmp", "bgra", "bgra", "bgra", 254, false, 0, true},
    {"tga_32bit", "a.tga", "image2pipe", "targa", "bgra", "bgra", "bgra", 254, false, 0, true},
    {"xwd_abgr", "a.xwd", "image2pipe", "xwd", "abgr", "abgr", "abgr", 254, false, 0, true},
    {"xwd_argb", "a.xwd", "image2pipe", "xwd", "argb", "argb", "argb", 254, false, 0, true},
};

// Test names and failure output show the case by its name.
void PrintTo(const alpha_case& c, std::ostream* os) { *os << c.label; }

class FfDecodeAlpha : public testing::TestWithParam<alpha_case> {};

TEST_P(FfDecodeAlpha, KeepsTransparencyOnlyWhenSomePixelIsNotOpaque)
{
    const alpha_case& c = GetParam();
    constexpr int w = 7, h = 5;
    temp_dir dir;
    const std::string path = dir.file(c.file);
    const bytes src = test_pixels(w, h, c.alpha, c.grey);
    ASSERT_TRUE(write_ff_image(path, c.muxer, c.encoder, c.pix_fmt, w, h, src));
    ASSERT_EQ(ff_decoded_format(path), c.decoded_as);

    decoded d(path);
    ASSERT_EQ(d.ok, 1) << error_text();
    EXPECT_STREQ(error_text(), "");
    EXPECT_EQ(d.img.width, w);
    EXPECT_EQ(d.img.height, h);
    EXPECT_EQ(d.img.has_alpha(), 1);
    EXPECT_STREQ(d.meta.engine, "ffmpeg");
    const bytes got = d.pixels();
    ASSERT_EQ(got.size(), src.size());
    if (c.tolerance >= 0) {
        bytes want = src;
        if (!c.keeps_hidden_rgb) std::copy(got.end() - 4, got.end() - 1, want.end() - 4);
        expect_near(got, want, c.tolerance);  // R, G, B, A whatever the source byte order
        EXPECT_EQ(got.back(), c.alpha);
    } else {
        EXPECT_LE(std::abs(int{got.back()} - int{c.alpha}), 8);
        EXPECT_GE(got[3], 247);
    }
}

TEST_P(FfDecodeAlpha, FullyOpaqueVersionComesOutRgb)
{
    const alpha_case& c = GetParam();
    constexpr int w = 7, h = 5;
    temp_dir dir;
    const std::string path = dir.file(c.file);
    const bytes src = test_pixels(w, h, 255, c.grey);
    ASSERT_TRUE(write_ff_image(path, c.muxer, c.encoder, c.pix_fmt, w, h, src));
    if (c.decoded_as_opaque) {
        ASSERT_EQ(ff_decoded_format(path), c.decoded_as_opaque);
    }

    decoded d(path);
    ASSERT_EQ(d.ok, 1) << error_text();
    EXPECT_EQ(d.img.has_alpha(), 0);
    EXPECT_EQ(d.img.width, w);
    EXPECT_EQ(d.img.height, h);
    const bytes got = d.pixels();
    ASSERT_EQ(got.size(), static_cast<size_t>(w) * h * 3);
    if (c.tolerance >= 0) expect_near(got, rgba_to_rgb(src), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Formats, FfDecodeAlpha, testing::ValuesIn(k_alpha_cases),
                         [](const testing::TestParamInfo<alpha_case>& i) { return std::string(i.param.label); });

TEST(FfDecode, PaletteWithoutTransparencyIsRgb)
{
    temp_dir dir;
    const std::string path = dir.file("p.png");
    const bytes src = test_pixels(9, 4, 255);
    ASSERT_TRUE(write_ff_image(path, "image2pipe", "png", "pal8", 9, 4, src));
    ASSERT_EQ(ff_decoded_format(path), "pal8");
    decoded d(path);
    ASSERT_EQ(d.ok, 1) << error_text();
    EXPECT_EQ(d.img.has_alpha(), 0);
    EXPECT_EQ(d.pixels(), rgba_to_rgb(src));
}

TEST(FfDecode, AnimatedGifGivesItsFirstFrame)
{
    constexpr int w = 6, h = 4;
    bytes first(static_cast<size_t>(w) * h * 4), second(first.size());
    for (size_t i = 0; i < first.size(); i += 4) {
        const unsigned char a[4] = {200, 30, 10, 255}, b[4] = {10, 40, 220, 255};
        memcpy(&first[i], a, 4);
        memcpy(&second[i], b, 4);
    }
    temp_dir dir;
    const std::string path = dir.file("anim.gif");
    ASSERT_TRUE(write_ff_frames(path, "gif", "gif", "pal8", w, h, {first, second}));
    decoded d(path);
    ASSERT_EQ(d.ok, 1) << error_text();
    EXPECT_EQ(d.img.has_alpha(), 0);
    EXPECT_EQ(d.pixels(), rgba_to_rgb(first));
}

// TGA has no signature: both names we accept for it must read, whatever
// the case of the extension.
TEST(FfDecode, TgaReadsUnderEitherName)
{
    const bytes src = test_pixels(7, 5, 255);
    for (const char* name : {"t.tga", "t.targa", "T.TARGA"}) {
        SCOPED_TRACE(name);
        temp_dir dir;
        const std::string path = dir.file(name);
        ASSERT_TRUE(write_ff_image(path, "image2pipe", "targa", "bgr24", 7, 5, src));
        decoded d(path);
        ASSERT_EQ(d.ok, 1) << error_text();
        EXPECT_EQ(d.img.width, 7);
        EXPECT_EQ(d.img.height, 5);
        EXPECT_EQ(d.pixels(), rgba_to_rgb(src));
    }
}

// A JPEG XL file that ends inside a signature or a container box header
// made FFmpeg's libjxl wrapper spin for ever. Every cut of a small container
// must fail with a message, in a child that is killed if it hangs.
TEST(FfDecode, JxlCutInsideAHeaderFailsInsteadOfHanging)
{
    if (!avcodec_find_encoder_by_name("libjxl") || !avcodec_find_decoder_by_name("libjxl"))
        GTEST_SKIP() << "this FFmpeg has no libjxl";
    temp_dir dir;
    const std::string cs_path = dir.file("cs.jxl");
    ASSERT_TRUE(write_ff_image(cs_path, "image2pipe", "libjxl", "rgb24", 9, 6, test_pixels(9, 6, 255)));
    const bytes cs = read_file(cs_path);
    const auto be32 = [](uint32_t v) {
        return bytes{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                     static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    };
    bytes box = {0x00, 0x00, 0x00, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    const bytes ftyp_size = be32(20), jxlc_size = be32(static_cast<uint32_t>(8 + cs.size()));
    box.insert(box.end(), ftyp_size.begin(), ftyp_size.end());
    for (const char* t : {"ftyp", "jxl ", "\0\0\0\0", "jxl "}) box.insert(box.end(), t, t + 4);
    box.insert(box.end(), jxlc_size.begin(), jxlc_size.end());
    box.insert(box.end(), {'j', 'x', 'l', 'c'});
    box.insert(box.end(), cs.begin(), cs.end());

    const std::string whole = dir.file("whole.jxl");
    ASSERT_TRUE(write_file(whole, box));
    {
        decoded d(whole);
        ASSERT_EQ(d.ok, 1) << error_text();
        EXPECT_EQ(d.img.width, 9);
    }
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        for (size_t n = 1; n < 48; ++n) {
            const std::string cut = dir.file("cut" + std::to_string(n) + ".jxl");
            if (!write_file(cut, bytes(box.begin(), box.begin() + static_cast<long>(n)))) _exit(2);
            picture img;
            metadata meta;
            clear_error();
            const int ok = decode_file(cut.c_str(), &img, &meta);
            if (ok || !*error_text()) _exit(3);
        }
        // The lone first byte of a bare codestream, and short files that
        // start with a zero byte but are no container signature.
        const bytes shorts[] = {{0xFF}, {0x00, 0x60, 0x82}, {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}};
        for (const bytes& b : shorts) {
            const std::string path = dir.file("short.jxl");
            picture img;
            metadata meta;
            if (!write_file(path, b) || decode_file(path.c_str(), &img, &meta)) _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "a cut file hung the decoder";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---------------------------------------------------------------------------
// Exact pixels for lossless inputs, odd sizes included.

struct size_case {
    int w, h;
};

class FfDecodeRoundTrip : public testing::TestWithParam<std::tuple<size_case, const char*>> {};

TEST_P(FfDecodeRoundTrip, PngBytesComeBackExactly)
{
    const auto [sz, pix_fmt] = GetParam();
    const bool rgba = strcmp(pix_fmt, "rgba") == 0;
    bytes src = pattern_pixels(sz.w, sz.h, 4, 255);
    if (rgba)  // alpha varying across the picture, never all opaque
        for (size_t i = 3; i < src.size(); i += 4) src[i] = static_cast<unsigned char>(i * 37 % 251);
    temp_dir dir;
    const std::string path = dir.file("r.png");
    ASSERT_TRUE(write_ff_image(path, "image2pipe", "png", pix_fmt, sz.w, sz.h, src));
    decoded d(path);
    ASSERT_EQ(d.ok, 1) << error_text();
    EXPECT_EQ(d.img.width, sz.w);
    EXPECT_EQ(d.img.height, sz.h);
    EXPECT_EQ(d.img.has_alpha(), rgba ? 1 : 0);
    EXPECT_EQ(d.pixels(), rgba ? src : rgba_to_rgb(src));
    EXPECT_STREQ(d.meta.engine, "ffmpeg");
    EXPECT_EQ((d.meta.exif ? 1 : 0), 0);
    EXPECT_EQ(d.meta.exif.data.get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FfDecodeRoundTrip,
                         testing::Combine(testing::Values(size_case{1, 1}, size_case{3, 5}, size_case{1001, 7}),
                                          testing::Values("rgb24", "rgba")),
                         [](const auto& i) {
                             return std::to_string(std::get<0>(i.param).w) + "x" +
                                    std::to_string(std::get<0>(i.param).h) + "_" + std::get<1>(i.param);
                         });

// ---------------------------------------------------------------------------
// Failures: one message each, the path quoted as given.

TEST(FfDecodeFailure, EachProvokableMessage)
{
    temp_dir dir;
    const std::string missing = dir.file("missing.png");
    const std::string wav = dir.file("tone.wav");
    const std::string truncated = dir.file("cut.png");
    const std::string unknown = dir.file("odd.nut");
    ASSERT_TRUE(write_wav_silence(wav));
    ASSERT_TRUE(write_unknown_codec_video(unknown));
    {
        // Signature and header chunk only: the PNG demuxer opens it, no frame decodes.
        const std::string whole = dir.file("whole.png");
        ASSERT_TRUE(write_ff_image(whole, "image2pipe", "png", "rgb24", 4, 4, test_pixels(4, 4, 255)));
        bytes b = read_file(whole);
        ASSERT_GT(b.size(), 33u);
        b.resize(33);
        ASSERT_TRUE(write_file(truncated, b));
    }
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "cannot open input '" + missing + "'"},
        // Containers that are not still pictures are refused by content,
        // whatever their name says.
        {wav, "cannot open input '" + wav + "'"},
        {truncated, "no decodable frame in '" + truncated + "'"},
        {unknown, "cannot open input '" + unknown + "'"},
    };
    for (const auto& c : cases) {
        set_error("left over");
        picture img;
        metadata meta;
        EXPECT_EQ(decode_file(c.path.c_str(), &img, &meta), 0) << c.path;
        EXPECT_EQ(std::string(error_text()), c.message);
        EXPECT_EQ(img.pixels.get(), nullptr);
        EXPECT_EQ(img.width, 0);
        EXPECT_STREQ(meta.engine, "");
    }
}

// A listening socket on the loopback: any connection attempt shows up as a
// pending connection.
TEST(FfDecodeFailure, HttpInputFailsWithoutNetworkTraffic)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string urls[] = {
        "http://127.0.0.1:9/x.png",
        "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.png",
        "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
    };
    for (const auto& url : urls) {
        decoded d(url);
        EXPECT_EQ(d.ok, 0);
        EXPECT_EQ(std::string(error_text()), "cannot open input '" + url + "'");
    }
    EXPECT_LT(accept(s, nullptr, nullptr), 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    close(s);
}

// ---------------------------------------------------------------------------
// Names that FFmpeg would read as protocols or patterns open literally.

// Runs a test body inside dir so that relative names reach FFmpeg unchanged.
struct cwd_guard {
    std::string old;
    explicit cwd_guard(const std::string& dir)
    {
        char buf[4096];
        if (getcwd(buf, sizeof buf)) old = buf;
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~cwd_guard()
    {
        if (!old.empty()) {
            EXPECT_EQ(chdir(old.c_str()), 0);
        }
    }
};

TEST(FfDecodeNames, SpecialCharactersOpenTheLiteralFile)
{
    temp_dir dir;
    cwd_guard in_dir(dir.path);
    const bytes src = test_pixels(3, 2, 128);
    // If a pattern were expanded, y%d.png would read y1.png (and y%03d.png
    // y001.png), which hold a different picture.
    const bytes decoy = test_pixels(3, 2, 255);
    ASSERT_TRUE(write_ff_image("y1.png", "image2pipe", "png", "rgba", 3, 2, decoy));
    ASSERT_TRUE(write_ff_image("y001.png", "image2pipe", "png", "rgba", 3, 2, decoy));
    const std::string names[] = {
        "a:b.png", "file:c.png", "concat:d.png", "subfile:e.png", "100%.png", "y%d.png", "y%03d.png",
        "*.png", "q?.png", "{x}.png", "with space.png", "caf\xc3\xa9.png", "raw\xff\xfe.png", "y%d.tga",
        "a:b.tga", "noext", "dir.old:x",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const char* muxer = "image2pipe";
        const char* encoder = strstr(name.c_str(), ".tga") ? "targa" : "png";
        ASSERT_TRUE(write_ff_image(name, muxer, encoder, strcmp(encoder, "png") == 0 ? "rgba" : "bgra", 3, 2, src));
        decoded d(name);
        ASSERT_EQ(d.ok, 1) << error_text();
        EXPECT_EQ(d.pixels(), src);
        EXPECT_EQ(unlink(name.c_str()), 0);
        decoded gone(name);
        EXPECT_EQ(gone.ok, 0);
        EXPECT_EQ(std::string(error_text()), "cannot open input '" + name + "'");
    }
}

TEST(FfDecodeNames, LongPathsOpenOrFailCleanly)
{
    temp_dir dir;
    // Nested directories give a path well past image2's 1023-byte buffer.
    std::string deep = dir.path;
    while (deep.size() < 1500) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const bytes src = test_pixels(4, 3, 7);
    const std::string png = deep + "/long.png";
    ASSERT_TRUE(write_ff_image(png, "image2pipe", "png", "rgba", 4, 3, src));
    decoded d(png);
    ASSERT_EQ(d.ok, 1) << error_text();
    EXPECT_EQ(d.pixels(), src);

    // TGA has no content probe and is read by the demuxer that opens the name
    // itself through a fixed buffer: refused rather than read under a cut name.
    const std::string tga = deep + "/long.tga";
    ASSERT_TRUE(write_ff_image(tga, "image2pipe", "targa", "bgra", 4, 3, src));
    decoded t(tga);
    EXPECT_EQ(t.ok, 0);
    // The slot holds 1023 bytes of the message.
    EXPECT_EQ(std::string(error_text()), ("cannot open input '" + tga + "'").substr(0, k_error_slot_size - 1));
}

// ---------------------------------------------------------------------------
// JPEG inputs have their metadata captured, by extension only.

bytes with_exif_segment(const bytes& jpeg, const bytes& app1)
{
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

TEST(FfDecode, JpegMetadataIsCapturedForJpegExtensionsOnly)
{
    temp_dir dir;
    const std::string plain = dir.file("plain.jpg");
    ASSERT_TRUE(write_jpeg(plain, 8, 6, 3, pattern_pixels(8, 6, 3)));
    bytes app1 = {0xFF, 0xE1, 0x00, 0x18, 'E', 'x', 'i', 'f', 0, 0};
    for (int i = 0; i < 16; ++i) app1.push_back(static_cast<unsigned char>(0x40 + i));
    const bytes file = with_exif_segment(read_file(plain), app1);
    const struct {
        const char* name;
        bool scanned;
    } cases[] = {{"x.jpg", true}, {"x.JPEG", true}, {"x.Jpg", true}, {"x.png", false}, {"x.jpe", false},
                 {"x.jfif", false}, {"x", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(write_file(path, file));
        decoded d(path);
        ASSERT_EQ(d.ok, 1) << error_text();
        EXPECT_EQ(d.img.width, 8);
        EXPECT_EQ(d.img.height, 6);
        EXPECT_EQ(d.img.has_alpha(), 0);
        EXPECT_EQ((d.meta.exif ? 1 : 0), c.scanned ? 1 : 0);
        if (c.scanned) {
            ASSERT_EQ(d.meta.exif.len, static_cast<int>(app1.size()));
            EXPECT_EQ(bytes(d.meta.exif.data.get(), d.meta.exif.data.get() + d.meta.exif.len), app1);
        } else {
            EXPECT_EQ(d.meta.exif.data.get(), nullptr);
            EXPECT_EQ(d.meta.exif.len, 0);
        }
    }
}

}  // namespace

namespace {

// Every column of every row is converted, whatever the width: libswscale's
// converters write whole blocks of pixels, and a row without padding would
// keep its last columns unwritten (left-over heap bytes in the picture).
// The decoded picture matches the test's own FFmpeg conversion of the same
// frame in every column, within what their different chroma filters give
// at the picture's edges (up to 10 levels here; unwritten columns are off by
// a hundred and more).
TEST(FfDecode, EveryColumnOfOddWidthsIsConverted)
{
    temp_dir dir;
    const struct {
        int w, h;
    } sizes[] = {{38, 18}, {54, 34}, {100, 64}, {70, 30}, {49, 31}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        const std::string path = dir.file("odd.jpg");
        // Gentle gradients, so that the two conversions' chroma filters
        // agree within a level or two.
        bytes px(static_cast<size_t>(s.w) * s.h * 4);
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                unsigned char* p = &px[(static_cast<size_t>(y) * s.w + x) * 4];
                p[0] = static_cast<unsigned char>(40 + x * 2);
                p[1] = static_cast<unsigned char>(60 + y * 3);
                p[2] = static_cast<unsigned char>(100 + x + y);
                p[3] = 255;
            }
        // 4:2:0, as cameras write: the converter that leaves columns out.
        ASSERT_TRUE(write_ff_image(path, "image2pipe", "mjpeg", "yuvj420p", s.w, s.h, px));
        const decoded_image want = ff_read_image(path);
        ASSERT_TRUE(want.ok);
        picture img;
        metadata meta;
        ASSERT_TRUE(decode_file(path.c_str(), &img, &meta)) << error_text();
        ASSERT_EQ(img.channels, 3);
        const bytes got(img.pixels.get(), img.pixels.get() + img.row_bytes() * static_cast<size_t>(img.height));
        EXPECT_LE(max_abs_diff(got, rgba_to_rgb(want.rgba)), 12);
    }
}

}  // namespace
