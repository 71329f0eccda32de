// libjpeg's scaled decoding into planes, the fast route's decoder: sides,
// layouts and sample values against FFmpeg's own reduced-scale JPEG
// decoder, and the files it must decline.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/av_holders.h"
#include "formats/libjpeg.h"
#include "support/fixtures.h"
#include "support/photo_fixture.h"

namespace {

struct jpeg_coding {
    const char* name;
    J_COLOR_SPACE space;  // the coded colour space
    int components;
    int y_h, y_v;         // the first component's sampling factors (the others 1x1)
    int scans;            // 0: baseline; otherwise a progressive script of about this many scans
};

void fail_hard(j_common_ptr cinfo)
{
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    ADD_FAILURE() << "libjpeg: " << text;
    longjmp(*static_cast<jmp_buf*>(cinfo->client_data), 1);
}

// A progressive script of about `want` scans: DC first, then each
// component's AC coefficients one band at a time, in successive
// approximation passes from bit 2 down to bit 0, which every decoder must
// take.
std::vector<jpeg_scan_info> many_scans(int components, int want)
{
    std::vector<jpeg_scan_info> s;
    jpeg_scan_info dc{};
    dc.comps_in_scan = components;
    for (int c = 0; c < components; ++c) dc.component_index[c] = c;
    s.push_back(dc);
    const int bands = std::max(1, std::min(63, (want - 1) / (3 * components)));
    for (int al = 2; al >= 0; --al)
        for (int c = 0; c < components; ++c)
            for (int b = 0; b < bands; ++b) {
                jpeg_scan_info ac{};
                ac.comps_in_scan = 1;
                ac.component_index[0] = c;
                ac.Ss = 1 + b * 63 / bands;
                ac.Se = (b + 1) * 63 / bands;
                ac.Ah = al == 2 ? 0 : al + 1;
                ac.Al = al;
                s.push_back(ac);
            }
    return s;
}

// The photograph of w x h coded as `coding` says, at quality 90.
bytes make_jpeg(const jpeg_coding& coding, int w, int h)
{
    const bytes rgb = photo_pixels(w, h, 7);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    jmp_buf back;
    c.err = jpeg_std_error(&err);
    err.error_exit = fail_hard;
    c.client_data = &back;
    unsigned char* out = nullptr;
    unsigned long out_n = 0;
    std::vector<jpeg_scan_info> script;
    if (setjmp(back)) {
        jpeg_destroy_compress(&c);
        free(out);
        return {};
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &out, &out_n);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = coding.components;
    c.in_color_space = coding.components == 1 ? JCS_GRAYSCALE : coding.components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, coding.space);
    jpeg_set_quality(&c, 90, TRUE);
    c.comp_info[0].h_samp_factor = coding.y_h;
    c.comp_info[0].v_samp_factor = coding.y_v;
    for (int i = 1; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (coding.scans > 0) {
        script = many_scans(c.num_components, coding.scans);
        c.scan_info = script.data();
        c.num_scans = static_cast<int>(script.size());
    }
    jpeg_start_compress(&c, TRUE);
    bytes row(static_cast<size_t>(w) * coding.components);
    while (c.next_scanline < c.image_height) {
        const unsigned char* src = &rgb[static_cast<size_t>(c.next_scanline) * w * 3];
        for (int x = 0; x < w; ++x) {
            if (coding.components == 1) {
                row[x] = static_cast<unsigned char>((src[3 * x] * 77 + src[3 * x + 1] * 150 + src[3 * x + 2] * 29) >> 8);
            } else {
                for (int k = 0; k < coding.components; ++k) row[static_cast<size_t>(x) * coding.components + k] = src[3 * x + k % 3];
            }
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes file(out, out + out_n);
    free(out);
    return file;
}

// FFmpeg's decode of the file at 1 / 2^shift (its lowres).
frame_ptr ffmpeg_decode(const bytes& file, int shift)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    codec_ctx_ptr ctx(avcodec_alloc_context3(codec));
    ctx->lowres = shift;
    packet_ptr pkt(av_packet_alloc());
    frame_ptr frame(av_frame_alloc());
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0 || av_new_packet(pkt.get(), static_cast<int>(file.size())) < 0)
        return nullptr;
    memcpy(pkt->data, file.data(), file.size());
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0 || avcodec_receive_frame(ctx.get(), frame.get()) < 0) return nullptr;
    return frame;
}

// PSNR of two 8-bit planes over w x h samples; the second is read at
// `step` samples per sample of the first, so that a full-size chroma plane
// can be held against a subsampled one at their shared positions.
double plane_psnr(const unsigned char* a, int a_stride, const unsigned char* b, int b_stride, int w, int h,
                  int step_x = 1, int step_y = 1)
{
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = a[static_cast<ptrdiff_t>(y) * step_y * a_stride + x * step_x] -
                             b[static_cast<ptrdiff_t>(y) * b_stride + x];
            sum += d * d;
        }
    const double mse = sum / (static_cast<double>(w) * h);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

constexpr jpeg_coding k_taken[] = {
    {"ycc420", JCS_YCbCr, 3, 2, 2, 0}, {"ycc422", JCS_YCbCr, 3, 2, 1, 0}, {"ycc440", JCS_YCbCr, 3, 1, 2, 0},
    {"ycc444", JCS_YCbCr, 3, 1, 1, 0}, {"grey", JCS_GRAYSCALE, 1, 1, 1, 0}, {"progressive", JCS_YCbCr, 3, 2, 2, 40},
};

}  // namespace

// Every layout at every scale: the sides libjpeg's scaling promises (the
// fast route's side maps rely on them), and planes that agree with FFmpeg's
// decoder at the same scale. Where libjpeg gives chroma at Y's size (its
// larger IDCT for subsampled chroma), the samples at FFmpeg's positions
// are compared.
TEST(LibjpegPlanes, EveryLayoutAtEveryScaleAgreesWithFfmpeg)
{
    constexpr int w = 333, h = 251;
    for (const jpeg_coding& coding : k_taken) {
        const bytes file = make_jpeg(coding, w, h);
        ASSERT_FALSE(file.empty()) << coding.name;
        for (int shift = 0; shift <= 2; ++shift) {
            SCOPED_TRACE(std::string(coding.name) + " at 1/" + std::to_string(1 << shift));
            jpeg_planes p;
            ASSERT_TRUE(jpeg_decode_planes(file.data(), file.size(), shift, 0, &p));
            EXPECT_EQ(p.width, (w + (1 << shift) - 1) >> shift);
            EXPECT_EQ(p.height, (h + (1 << shift) - 1) >> shift);
            EXPECT_EQ(p.count, coding.components);
            const frame_ptr ref = ffmpeg_decode(file, shift);
            ASSERT_TRUE(ref);
            ASSERT_EQ(ref->width, p.width);
            ASSERT_EQ(ref->height, p.height);
            EXPECT_GE(plane_psnr(p.data[0], p.stride[0], ref->data[0], ref->linesize[0], p.width, p.height), 40.0);
            if (coding.components == 1) continue;
            // FFmpeg's chroma keeps the file's subsampling.
            const int ref_h = coding.y_h - 1, ref_v = coding.y_v - 1;
            EXPECT_LE(p.chroma_h_shift, ref_h);
            EXPECT_LE(p.chroma_v_shift, ref_v);
            const int cw = (p.width + (1 << ref_h) - 1) >> ref_h, ch = (p.height + (1 << ref_v) - 1) >> ref_v;
            const int sx = 1 << (ref_h - p.chroma_h_shift), sy = 1 << (ref_v - p.chroma_v_shift);
            // Full-size chroma against subsampled chroma: only where both
            // have a sample of the same place, and less closely.
            const double floor = (sx > 1 || sy > 1) ? 28.0 : 40.0;
            for (int c = 1; c <= 2; ++c)
                EXPECT_GE(plane_psnr(p.data[c], p.stride[c], ref->data[c], ref->linesize[c], cw - 1, ch - 1, sx, sy),
                          floor)
                    << "plane " << c;
        }
    }
}

// What the route must leave to FFmpeg's decoder or the usual route: colour
// spaces and samplings without a planar YUV layout, damaged data, a flood
// of scans, and pictures beyond the ceiling.
TEST(LibjpegPlanes, DeclinesWhatItMustNotDecode)
{
    constexpr int w = 96, h = 64;
    const bytes good = make_jpeg(k_taken[0], w, h);
    ASSERT_FALSE(good.empty());
    jpeg_planes p;
    ASSERT_TRUE(jpeg_decode_planes(good.data(), good.size(), 1, 0, &p));

    struct declined {
        const char* name;
        bytes file;
        int64_t max_pixels;
    };
    std::vector<declined> cases = {
        {"cmyk", make_jpeg({"cmyk", JCS_CMYK, 4, 1, 1, 0}, w, h), 0},
        {"rgb coded", make_jpeg({"rgb", JCS_RGB, 3, 1, 1, 0}, w, h), 0},
        {"chroma subsampled twice as much as luma", make_jpeg({"ycc411", JCS_YCbCr, 3, 4, 1, 0}, w, h), 0},
        {"600 scans", make_jpeg({"scans", JCS_YCbCr, 3, 2, 2, 600}, w, h), 0},
        {"cut in the scan", bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() * 2 / 3)), 0},
        {"no JPEG at all", bytes(200, 'x'), 0},
        {"beyond the ceiling", good, int64_t{w} * h - 1},
    };
    for (const declined& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        jpeg_planes q;
        EXPECT_FALSE(jpeg_decode_planes(c.file.data(), c.file.size(), 1, c.max_pixels, &q));
        EXPECT_FALSE(q.block);
    }
    // The same picture with a few dozen scans is read.
    const bytes progressive = make_jpeg({"scans", JCS_YCbCr, 3, 2, 2, 60}, w, h);
    jpeg_planes q;
    EXPECT_TRUE(jpeg_decode_planes(progressive.data(), progressive.size(), 1, 0, &q));
}
