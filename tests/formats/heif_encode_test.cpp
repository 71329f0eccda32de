// The HEIF/AVIF writer, called directly and read back with libheif.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/av_holders.h"
#include "formats/heif_common.h"
#include "formats/registry.h"
#include "support/fixtures.h"
#include "support/heif_fixture.h"
#include "support/test_picture.h"

namespace {

struct format_case {
    const char* ext;
    heif_compression_format format;
    const char* name;
    const char* brand;       // main brand in the ftyp box
    const char* config_box;  // decoder configuration box of the coded image
    const char* other_box;   // the other format's box, which must be absent
};

constexpr format_case k_formats[] = {
    {"heic", heif_compression_HEVC, "HEVC", "heic", "hvcC", "av1C"},
    {"heif", heif_compression_HEVC, "HEVC", "heic", "hvcC", "av1C"},
    {"avif", heif_compression_AV1, "AV1", "avif", "av1C", "hvcC"},
};

void PrintTo(const format_case& c, std::ostream* os) { *os << c.ext; }

std::string case_name(const testing::TestParamInfo<format_case>& info) { return info.param.ext; }

#define SKIP_WITHOUT_ENCODER(fc)                                                            \
    do {                                                                                    \
        heif_setup();                                                                   \
        if (!heif_have_encoder_for_format((fc).format))                                     \
            GTEST_SKIP() << "this libheif build has no " << (fc).name << " encoder";        \
    } while (0)

struct heif_readback {
    heif_ctx_ptr ctx;
    heif_handle_ptr handle;
};

// Opens a written file with libheif and takes its primary image.
testing::AssertionResult heif_open(const std::string& path, heif_readback* rb)
{
    rb->ctx.reset(heif_context_alloc());
    if (!rb->ctx) return testing::AssertionFailure() << "heif_context_alloc failed";
    heif_error err = heif_context_read_from_file(rb->ctx.get(), path.c_str(), nullptr);
    if (err.code != heif_error_Ok) return testing::AssertionFailure() << "read: " << err.message;
    heif_image_handle* h = nullptr;
    err = heif_context_get_primary_image_handle(rb->ctx.get(), &h);
    rb->handle.reset(h);
    if (err.code != heif_error_Ok) return testing::AssertionFailure() << "primary: " << err.message;
    return testing::AssertionSuccess();
}

bool contains(const bytes& data, const char* fourcc)
{
    const std::string hay(data.begin(), data.end());
    return hay.find(fourcc) != std::string::npos;
}

// The payload of the first box along `path` (ISO BMFF: 32-bit size, fourcc;
// "meta" is a full box with 4 more header bytes). Empty when absent.
bytes find_box(const bytes& data, std::initializer_list<const char*> path)
{
    size_t begin = 0;
    size_t end = data.size();
    for (const char* want : path) {
        bool found = false;
        size_t off = begin;
        while (off + 8 <= end) {
            const size_t size = (static_cast<size_t>(data[off]) << 24) | (data[off + 1] << 16) |
                                (data[off + 2] << 8) | data[off + 3];
            if (size < 8 || off + size > end) return {};
            if (memcmp(&data[off + 4], want, 4) == 0) {
                begin = off + 8 + (strcmp(want, "meta") == 0 ? 4 : 0);
                end = off + size;
                found = true;
                break;
            }
            off += size;
        }
        if (!found) return {};
    }
    return bytes(data.begin() + static_cast<ptrdiff_t>(begin), data.begin() + static_cast<ptrdiff_t>(end));
}

bytes config_box(const bytes& data, const char* fourcc) { return find_box(data, {"meta", "iprp", "ipco", fourcc}); }

// Chroma subsampling as coded: 1 for 4:2:0, 3 for 4:4:4 (H.265 chroma_format_idc).
int coded_chroma(const bytes& data, heif_compression_format format)
{
    if (format == heif_compression_HEVC) {
        const bytes hvcc = config_box(data, "hvcC");
        return hvcc.size() > 16 ? hvcc[16] & 3 : -1;
    }
    const bytes av1c = config_box(data, "av1C");
    if (av1c.size() < 3) return -1;
    const int sub_x = (av1c[2] >> 3) & 1;
    const int sub_y = (av1c[2] >> 2) & 1;
    return sub_x && sub_y ? 1 : (!sub_x && !sub_y ? 3 : 2);
}

struct nclx_values {
    int primaries;
    int transfer;
    int matrix;
    int full_range;
};

// libheif keeps HEVC's colour description in the coded stream's VUI rather
// than in a box, and this libheif does not report it; FFmpeg's HEVC decoder
// reads the VUI. The single coded image is the whole mdat payload, in the
// length-prefixed form that hvcC describes.
testing::AssertionResult hevc_vui_nclx(const bytes& data, nclx_values* out)
{
    const bytes hvcc = config_box(data, "hvcC");
    const bytes mdat = find_box(data, {"mdat"});
    if (hvcc.empty() || mdat.empty()) return testing::AssertionFailure() << "no hvcC or mdat";
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) return testing::AssertionFailure() << "ffmpeg has no hevc decoder";
    codec_ctx_ptr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return testing::AssertionFailure() << "avcodec_alloc_context3 failed";
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(hvcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) return testing::AssertionFailure() << "no memory";
    memcpy(ctx->extradata, hvcc.data(), hvcc.size());
    ctx->extradata_size = static_cast<int>(hvcc.size());
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return testing::AssertionFailure() << "avcodec_open2 failed";
    packet_ptr pkt(av_packet_alloc());
    frame_ptr frame(av_frame_alloc());
    if (!pkt || !frame || av_new_packet(pkt.get(), static_cast<int>(mdat.size())) < 0)
        return testing::AssertionFailure() << "no memory";
    memcpy(pkt->data, mdat.data(), mdat.size());
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) return testing::AssertionFailure() << "send_packet failed";
    (void)avcodec_send_packet(ctx.get(), nullptr);
    if (avcodec_receive_frame(ctx.get(), frame.get()) < 0) return testing::AssertionFailure() << "no frame";
    *out = {frame->color_primaries, frame->color_trc, frame->colorspace, frame->color_range == AVCOL_RANGE_JPEG};
    return testing::AssertionSuccess();
}

// The nclx description as a reader finds it: libheif's colr box for AV1,
// the VUI for HEVC.
testing::AssertionResult read_nclx(const std::string& path, const bytes& data, heif_compression_format format,
                                   nclx_values* out)
{
    if (format == heif_compression_HEVC) return hevc_vui_nclx(data, out);
    heif_readback rb;
    testing::AssertionResult opened = heif_open(path, &rb);
    if (!opened) return opened;
    if (heif_image_handle_get_color_profile_type(rb.handle.get()) != heif_color_profile_type_nclx)
        return testing::AssertionFailure() << "no nclx profile";
    heif_color_profile_nclx* raw = nullptr;
    const heif_error err = heif_image_handle_get_nclx_color_profile(rb.handle.get(), &raw);
    heif_nclx_ptr nclx(raw);
    if (err.code != heif_error_Ok || !nclx) return testing::AssertionFailure() << (err.message ? err.message : "?");
    *out = {nclx->color_primaries, nclx->transfer_characteristics, nclx->matrix_coefficients,
            nclx->full_range_flag};
    return testing::AssertionSuccess();
}

// Mean absolute difference of the R and G channels (the smooth gradients of
// pattern_pixels) between a source picture and a decoded interleaved plane.
double mean_rg_error(const picture& src, const uint8_t* plane, int stride, int plane_px)
{
    const int src_px = src.channels;
    double sum = 0;
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            const unsigned char* s = src.pixels.get() + (static_cast<size_t>(y) * src.width + x) * src_px;
            const uint8_t* d = plane + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * plane_px;
            sum += std::abs(s[0] - d[0]) + std::abs(s[1] - d[1]);
        }
    return sum / (2.0 * src.width * src.height);
}

convopts default_opts()
{
    convopts opts;
    return opts;
}

// A width whose rows do not fill libheif's aligned plane stride.
constexpr int k_w = 37;
constexpr int k_h = 29;

class HeifEncodeFormat : public testing::TestWithParam<format_case> {};

TEST_P(HeifEncodeFormat, WritesTheCodingFormatOfTheExtension)
{
    const format_case& fc = GetParam();
    SKIP_WITHOUT_ENCODER(fc);
    temp_dir dir;
    picture src = make_picture(k_w, k_h, 3, pattern_pixels(k_w, k_h, 3));
    metadata src_meta;
    convopts opts = default_opts();
    const std::string out = dir.file(std::string("o.") + fc.ext);
    int64_t bytes_out = -1;
    ASSERT_EQ(encode_file(src, src_meta, out.c_str(), fc.ext, opts, &bytes_out), true) << error_text();

    const bytes data = read_file(out);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(bytes_out, static_cast<int64_t>(data.size()));
    EXPECT_EQ(heif_read_main_brand(data.data(), static_cast<int>(data.size())),
              heif_fourcc_to_brand(fc.brand));
    EXPECT_TRUE(contains(data, fc.config_box));
    EXPECT_FALSE(contains(data, fc.other_box));

    heif_readback rb;
    ASSERT_TRUE(heif_open(out, &rb));
    EXPECT_EQ(heif_image_handle_get_width(rb.handle.get()), k_w);
    EXPECT_EQ(heif_image_handle_get_height(rb.handle.get()), k_h);
    EXPECT_EQ(heif_image_handle_has_alpha_channel(rb.handle.get()), 0);
    EXPECT_EQ(heif_image_handle_get_luma_bits_per_pixel(rb.handle.get()), 8);
}

// AVIF asks the encoder for full chroma; HEVC keeps the encoder's default
// subsampling. Both are read from the coded stream's configuration box.
TEST_P(HeifEncodeFormat, ChromaIsFullOnlyForAvif)
{
    const format_case& fc = GetParam();
    SKIP_WITHOUT_ENCODER(fc);
    temp_dir dir;
    picture src = make_picture(k_w, k_h, 3, pattern_pixels(k_w, k_h, 3));
    metadata src_meta;
    convopts opts = default_opts();
    const std::string out = dir.file(std::string("o.") + fc.ext);
    int64_t bytes_out = 0;
    ASSERT_EQ(encode_file(src, src_meta, out.c_str(), fc.ext, opts, &bytes_out), 1) << error_text();
    EXPECT_EQ(coded_chroma(read_file(out), fc.format), fc.format == heif_compression_AV1 ? 3 : 1);
}

struct alpha_case {
    const char* what;
    int channels;
    unsigned char alpha;    // every pixel's alpha when channels is 4
    int odd_pixel;          // index of one pixel whose alpha becomes 254, or -1
    int expect_alpha;
};

constexpr alpha_case k_alpha_cases[] = {
    {"rgb", 3, 255, -1, 0},
    {"opaque rgba", 4, 255, -1, 0},
    {"one alpha 254", 4, 255, k_w * 5 + 7, 1},
    {"last alpha 254", 4, 255, k_w * k_h - 1, 1},
    {"half transparent", 4, 128, -1, 1},
};

// The layout follows real alpha, and rows land at the plane's stride: a row
// copied at the wrong stride or with the wrong pixel size would shear the
// picture far beyond the coding error.
TEST_P(HeifEncodeFormat, LayoutFollowsRealAlphaAndRowsSurvive)
{
    const format_case& fc = GetParam();
    SKIP_WITHOUT_ENCODER(fc);
    temp_dir dir;
    for (const alpha_case& c : k_alpha_cases) {
        SCOPED_TRACE(c.what);
        bytes px = pattern_pixels(k_w, k_h, c.channels, c.alpha);
        if (c.odd_pixel >= 0) px[static_cast<size_t>(c.odd_pixel) * 4 + 3] = 254;
        picture src = make_picture(k_w, k_h, c.channels, px);
        metadata src_meta;
        convopts opts = default_opts();
        opts.quality = 95;
        const std::string out = dir.file(std::string("a.") + fc.ext);
        int64_t bytes_out = 0;
        ASSERT_EQ(encode_file(src, src_meta, out.c_str(), fc.ext, opts, &bytes_out), 1)
            << error_text();

        heif_readback rb;
        ASSERT_TRUE(heif_open(out, &rb));
        EXPECT_EQ(heif_image_handle_has_alpha_channel(rb.handle.get()), c.expect_alpha);
        const heif_chroma want = c.expect_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
        heif_image* raw = nullptr;
        const heif_error err = heif_decode_image(rb.handle.get(), &raw, heif_colorspace_RGB, want, nullptr);
        heif_image_ptr decoded(raw);
        ASSERT_EQ(err.code, heif_error_Ok) << err.message;
        int stride = 0;
        const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
        ASSERT_NE(plane, nullptr);
        EXPECT_LT(mean_rg_error(src, plane, stride, c.expect_alpha ? 4 : 3), 4.0);
        if (c.expect_alpha && c.odd_pixel < 0) {
            EXPECT_NEAR(plane[3], c.alpha, 4);
            EXPECT_NEAR(plane[static_cast<size_t>(k_h - 1) * stride + (k_w - 1) * 4 + 3], c.alpha, 4);
        }
    }
}

TEST_P(HeifEncodeFormat, LowerQualityGivesASmallerFile)
{
    const format_case& fc = GetParam();
    SKIP_WITHOUT_ENCODER(fc);
    temp_dir dir;
    picture src = make_picture(64, 64, 3, pattern_pixels(64, 64, 3));
    metadata src_meta;
    int64_t sizes[2] = {0, 0};
    const int qualities[2] = {10, 95};
    for (int i = 0; i < 2; ++i) {
        convopts opts = default_opts();
        opts.quality = qualities[i];
        const std::string out = dir.file(std::to_string(i) + "." + fc.ext);
        ASSERT_EQ(encode_file(src, src_meta, out.c_str(), fc.ext, opts, &sizes[i]), 1)
            << error_text();
        EXPECT_EQ(sizes[i], file_size(out));
    }
    EXPECT_LT(sizes[0], sizes[1]);
}

struct profile_case {
    const char* what;
    const char* option;   // the "color_profile" text, or null
    int icc_len;          // 0: no ICC block
    bool expect_icc;
    int primaries;        // nclx values expected when no ICC is expected
    int transfer;
};

constexpr profile_case k_profile_cases[] = {
    {"no option", nullptr, 0, false, 1, 13},
    {"no option, icc present", nullptr, 64, false, 1, 13},
    {"keep without icc", "keep", 0, false, 1, 13},
    {"keep with 4-byte icc", "keep", 4, false, 1, 13},
    {"keep with 5-byte icc", "keep", 5, true, 0, 0},
    {"keep with icc", "keep", 64, true, 0, 0},
    {"display_p3", "display_p3", 0, false, 12, 13},
    {"display_p3 over icc", "display_p3", 64, false, 12, 13},
    {"other text", "adobe_rgb", 64, false, 1, 13},
    {"upper-case keep", "KEEP", 64, false, 1, 13},
};

TEST_P(HeifEncodeFormat, ColourProfileFollowsTheOption)
{
    const format_case& fc = GetParam();
    SKIP_WITHOUT_ENCODER(fc);
    temp_dir dir;
    for (const profile_case& c : k_profile_cases) {
        SCOPED_TRACE(c.what);
        picture src = make_picture(16, 16, 3, pattern_pixels(16, 16, 3));
        metadata src_meta;
        bytes icc(static_cast<size_t>(c.icc_len));
        for (size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<unsigned char>(i * 37 + 11);
        if (c.icc_len > 0) src_meta.icc = make_block(icc);
        convopts opts = default_opts();
        opts.color_profile.reset(c.option ? strdup(c.option) : nullptr);
        const std::string out = dir.file(std::string("p.") + fc.ext);
        int64_t bytes_out = 0;
        const int ok = encode_file(src, src_meta, out.c_str(), fc.ext, opts, &bytes_out);
        ASSERT_EQ(ok, 1) << error_text();

        heif_readback rb;
        ASSERT_TRUE(heif_open(out, &rb));
        const size_t raw_size = heif_image_handle_get_raw_color_profile_size(rb.handle.get());
        if (c.expect_icc) {
            EXPECT_EQ(heif_image_handle_get_color_profile_type(rb.handle.get()), heif_color_profile_type_rICC);
            ASSERT_EQ(raw_size, icc.size());
            bytes got(raw_size);
            const heif_error err = heif_image_handle_get_raw_color_profile(rb.handle.get(), got.data());
            ASSERT_EQ(err.code, heif_error_Ok) << err.message;
            EXPECT_EQ(got, icc);
            continue;
        }
        EXPECT_EQ(raw_size, 0u);
        nclx_values got{};
        ASSERT_TRUE(read_nclx(out, read_file(out), fc.format, &got));
        EXPECT_EQ(got.primaries, c.primaries);
        EXPECT_EQ(got.transfer, c.transfer);
        // HEVC is coded YCbCr with the BT.601 matrix, AV1 as RGB.
        EXPECT_EQ(got.matrix, fc.format == heif_compression_HEVC ? 6 : 0);
        EXPECT_EQ(got.full_range, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, HeifEncodeFormat, testing::ValuesIn(k_formats), case_name);

// A whole APP1 segment: marker, length, "Exif\0\0", then a TIFF-structured
// payload (libheif looks for the TIFF header in what it is given).
bytes exif_segment(int total_len)
{
    bytes seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    const int payload = total_len - static_cast<int>(seg.size());
    seg[2] = static_cast<unsigned char>((total_len - 2) >> 8);
    seg[3] = static_cast<unsigned char>(total_len - 2);
    const unsigned char tiff[] = {'I', 'I', '*', 0};
    for (int i = 0; i < payload; ++i)
        seg.push_back(i < 4 ? tiff[i] : static_cast<unsigned char>(0x40 + i));
    return seg;
}

struct exif_case {
    const char* what;
    int keep_exif;
    int exif_len;     // 0: no EXIF block
    int attached;     // payload bytes expected in the file
};

constexpr exif_case k_exif_cases[] = {
    {"17 bytes", 1, 17, 7},
    {"16 bytes", 1, 16, 0},
    {"12 bytes", 1, 12, 0},
    {"64 bytes", 1, 64, 54},
    {"not kept", 0, 64, 0},
    {"none", 1, 0, 0},
};

TEST(HeifEncode, ExifPayloadFromOffsetTen)
{
    SKIP_WITHOUT_ENCODER(k_formats[0]);
    temp_dir dir;
    for (const exif_case& c : k_exif_cases) {
        SCOPED_TRACE(c.what);
        picture src = make_picture(16, 16, 3, pattern_pixels(16, 16, 3));
        metadata src_meta;
        const bytes seg = c.exif_len ? exif_segment(c.exif_len) : bytes();
        if (c.exif_len) src_meta.exif = make_block(seg);
        convopts opts = default_opts();
        opts.keep_exif = c.keep_exif;
        const std::string out = dir.file("e.heic");
        int64_t bytes_out = 0;
        ASSERT_EQ(encode_file(src, src_meta, out.c_str(), "heic", opts, &bytes_out), 1)
            << error_text();

        heif_readback rb;
        ASSERT_TRUE(heif_open(out, &rb));
        heif_item_id ids[4] = {};
        const int count = heif_image_handle_get_list_of_metadata_block_IDs(rb.handle.get(), "Exif", ids, 4);
        if (c.attached == 0) {
            EXPECT_EQ(count, 0);
            continue;
        }
        ASSERT_EQ(count, 1);
        // libheif stores the payload behind a 4-byte offset to its TIFF header.
        const size_t size = heif_image_handle_get_metadata_size(rb.handle.get(), ids[0]);
        ASSERT_EQ(size, static_cast<size_t>(c.attached) + 4);
        bytes got(size);
        ASSERT_EQ(heif_image_handle_get_metadata(rb.handle.get(), ids[0], got.data()).code, heif_error_Ok);
        EXPECT_EQ(bytes(got.begin(), got.begin() + 4), bytes(4, 0));
        EXPECT_EQ(bytes(got.begin() + 4, got.end()), bytes(seg.begin() + 10, seg.end()));
    }
}

TEST(HeifEncode, MissingDirectoryFailsTheWrite)
{
    SKIP_WITHOUT_ENCODER(k_formats[0]);
    temp_dir dir;
    picture src = make_picture(16, 16, 3, pattern_pixels(16, 16, 3));
    metadata src_meta;
    convopts opts = default_opts();
    const std::string out = dir.file("missing/o.heic");
    int64_t bytes_out = -7;
    EXPECT_EQ(encode_file(src, src_meta, out.c_str(), "heic", opts, &bytes_out), 0);
    EXPECT_STREQ(error_text(), "heif write failed: No such file or directory");
    EXPECT_EQ(bytes_out, -7);
}

struct limited_write {
    const picture* img;
    std::string out;
};

std::string heif_encode_in_child(void* arg)
{
    const auto* w = static_cast<const limited_write*>(arg);
    convopts opts = default_opts();
    int64_t bytes_out = -7;
    clear_error();
    const int ok = encode_file(*w->img, metadata{}, w->out.c_str(), "heic", opts, &bytes_out);
    return std::to_string(ok) + "|" + std::to_string(bytes_out) + "|" + (file_exists(w->out) ? "left" : "gone") +
           "|" + error_text();
}

// A full disk or a file-size limit must fail the call, and the truncated
// file must not stay behind.
TEST(HeifEncode, FileSizeLimitFailsTheWriteAndRemovesThePartialFile)
{
    SKIP_WITHOUT_ENCODER(k_formats[0]);
    temp_dir dir;
    picture src = make_picture(64, 64, 3, pattern_pixels(64, 64, 3));
    metadata src_meta;
    limited_write w{&src, dir.file("o.heic")};
    EXPECT_EQ(run_with_file_limit(100, heif_encode_in_child, &w), "0|-7|gone|heif write failed: File too large");
    // The same call without the limit succeeds, so the limit is what failed it.
    const std::string unlimited = run_with_file_limit(1L << 30, heif_encode_in_child, &w);
    EXPECT_EQ(unlimited, "1|" + std::to_string(file_size(w.out)) + "|left|");
}

}  // namespace

namespace {

// A photographic test picture: smooth light and colour that changes over
// tens of pixels, with mild grain, the kind of detail chroma coding keeps.
bytes photo_pixels(int w, int h)
{
    bytes px(static_cast<size_t>(w) * h * 3);
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double n = static_cast<double>(seed >> 29) - 3.5;
            const double u = x / 23.0, v = y / 31.0;
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<unsigned char>(std::clamp(128 + 90 * std::sin(u) * std::cos(v * 0.7) + n, 0.0, 255.0));
            p[1] = static_cast<unsigned char>(std::clamp(110 + 60 * std::cos(u * 0.6 + v) + n, 0.0, 255.0));
            p[2] = static_cast<unsigned char>(std::clamp(140 + 80 * std::sin(v * 1.3 - u * 0.4) + n, 0.0, 255.0));
        }
    return px;
}

// PSNR of one channel of an RGBA plane against packed RGB.
double channel_psnr(const bytes& rgb, const bytes& rgba, int channel)
{
    double se = 0;
    const size_t n = rgb.size() / 3;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(rgb[i * 3 + channel]) - rgba[i * 4 + channel];
        se += d * d;
    }
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// libheif's own encoding of the same picture at the same quality, with no
// colour description set: its default RGB to YCbCr conversion.
bool libheif_default_heic(const std::string& path, int w, int h, const bytes& rgb, int quality)
{
    heif_setup();
    heif_ctx_ptr ctx(heif_context_alloc());
    heif_encoder* raw_encoder = nullptr;
    if (!ctx || heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder).code) return false;
    heif_encoder_ptr encoder(raw_encoder);
    (void)heif_encoder_set_lossy_quality(encoder.get(), quality);
    heif_image* raw_image = nullptr;
    if (heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw_image).code) return false;
    heif_image_ptr image(raw_image);
    if (heif_image_add_plane(image.get(), heif_channel_interleaved, w, h, 8).code) return false;
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y) memcpy(plane + static_cast<size_t>(y) * stride, &rgb[static_cast<size_t>(y) * w * 3], w * 3);
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_encode_image(ctx.get(), image.get(), encoder.get(), nullptr, &raw_handle).code) return false;
    heif_handle_ptr handle(raw_handle);
    // Written through a buffer of the test's own rather than libheif's file
    // writer, whose output stream hands the kernel bytes valgrind counts as
    // unset.
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* userdata) -> heif_error {
        auto* out = static_cast<bytes*>(userdata);
        const auto* p = static_cast<const unsigned char*>(data);
        out->insert(out->end(), p, p + size);
        return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
    };
    bytes file;
    if (heif_context_write(ctx.get(), &writer, &file).code) return false;
    return write_file(path, file);
}

// HEIC keeps its colour: every channel at quality 80 within 1 dB of
// libheif's own conversion and none below 37 dB. Coded as RGB in a 4:2:0
// stream, red and blue sat some 20 dB below green.
TEST(HeifEncode, HeicChannelsKeepTheirDetail)
{
    SKIP_WITHOUT_ENCODER(k_formats[0]);
    constexpr int w = 256, h = 192;
    const bytes rgb = photo_pixels(w, h);
    picture src = make_picture(w, h, 3, rgb);
    temp_dir dir;
    const std::string ours = dir.file("ours.heic");
    const std::string theirs = dir.file("theirs.heic");
    convopts opts;
    opts.quality = 80;
    int64_t n = 0;
    ASSERT_TRUE(encode_file(src, metadata{}, ours.c_str(), "heic", opts, &n)) << error_text();
    ASSERT_TRUE(libheif_default_heic(theirs, w, h, rgb, 80));
    int ow = 0, oh = 0, tw = 0, th = 0;
    const bytes a = heif_fixture_decode_rgba(ours, &ow, &oh);
    const bytes b = heif_fixture_decode_rgba(theirs, &tw, &th);
    ASSERT_EQ(ow, w);
    ASSERT_EQ(tw, w);
    for (int c = 0; c < 3; ++c) {
        const double got = channel_psnr(rgb, a, c);
        const double want = channel_psnr(rgb, b, c);
        EXPECT_GE(got, 37.0) << "channel " << c << " (libheif's own: " << want << ")";
        EXPECT_GE(got, want - 1.0) << "channel " << c << ": libheif's own gives " << want;
    }
}

}  // namespace
