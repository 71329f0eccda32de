// libswscale's slice threads give the same bytes as one thread: every
// conversion of a large picture is compared with libswscale's one-thread
// sws_scale into FFmpeg's own padded frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <memory>
#include <thread>

#include "core/av_holders.h"
#include "core/error.h"
#include "core/resize.h"
#include "core/scaler.h"
#include "support/fixtures.h"
#include "support/test_picture.h"

namespace {

// One thread, the classic call, into a padded frame; the rows packed.
bytes one_thread(const AVFrame* src, int dst_w, int dst_h, AVPixelFormat dst_format, int channels,
                int flags = SWS_BICUBIC)
{
    sws_ptr sws(sws_getContext(src->width, src->height, static_cast<AVPixelFormat>(src->format), dst_w, dst_h,
                               dst_format, flags, nullptr, nullptr, nullptr));
    frame_ptr out(av_frame_alloc());
    if (!sws || !out) return {};
    out->format = dst_format;
    out->width = dst_w;
    out->height = dst_h;
    if (av_frame_get_buffer(out.get(), 0) < 0) return {};
    sws_scale(sws.get(), src->data, src->linesize, 0, src->height, out->data, out->linesize);
    const size_t row = static_cast<size_t>(dst_w) * channels;
    bytes packed(row * dst_h);
    for (int y = 0; y < dst_h; ++y) memcpy(&packed[y * row], out->data[0] + y * out->linesize[0], row);
    return packed;
}

// A photographic-sized source in a decoder's layout, filled with a texture.
frame_ptr source(int w, int h, AVPixelFormat format)
{
    frame_ptr f(av_frame_alloc());
    f->format = format;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    for (int p = 0; p < 4 && f->data[p]; ++p) {
        const int rows = p == 0 || format == AV_PIX_FMT_YUV444P ? h : (h + 1) / 2;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < f->linesize[p]; ++x)
                f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>((x * 7 + y * 13 + p * 50) ^ (x * y >> 5));
    }
    return f;
}

struct convert_case {
    const char* name;
    AVPixelFormat from;
    AVPixelFormat to;
    int channels;
    int w, h, dst_w, dst_h;
};

constexpr convert_case k_cases[] = {
    {"jpeg_420_to_rgb", AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_RGB24, 3, 3001, 1999, 3001, 1999},
    {"jpeg_444_to_rgb", AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_RGB24, 3, 3000, 2000, 3000, 2000},
    {"yuva_to_rgba", AV_PIX_FMT_YUVA420P, AV_PIX_FMT_RGBA, 4, 2500, 1800, 2500, 1800},
    {"rgb_resize_down", AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24, 3, 4000, 3001, 1024, 768},
    {"rgba_resize_up", AV_PIX_FMT_RGBA, AV_PIX_FMT_RGBA, 4, 1200, 900, 2500, 1875},
};

// The case through the threaded scaler into a padded block, the rows
// packed; empty when the conversion fails.
bytes threaded(const AVFrame* src, const convert_case& c)
{
    const int stride = (c.dst_w * c.channels + 63) / 64 * 64;
    bytes block(static_cast<size_t>(stride) * c.dst_h + 64);
    if (!scaler_convert(src, block.data(), stride, c.dst_w, c.dst_h, c.to, SWS_BICUBIC)) return {};
    bytes got;
    for (int y = 0; y < c.dst_h; ++y)
        got.insert(got.end(), block.begin() + y * stride, block.begin() + y * stride + c.dst_w * c.channels);
    return got;
}

class ScalerThreads : public testing::TestWithParam<convert_case> {};

TEST_P(ScalerThreads, SameBytesAsOneThread)
{
    const convert_case& c = GetParam();
    ASSERT_GT(scaler_threads(std::max(int64_t{c.dst_w} * c.dst_h, int64_t{c.w} * c.h)), 1)
        << "the case must use several threads";
    frame_ptr src = source(c.w, c.h, c.from);
    ASSERT_TRUE(src);
    const bytes want = one_thread(src.get(), c.dst_w, c.dst_h, c.to, c.channels);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(threaded(src.get(), c) == want) << error_text();
}

// Every thread count the conversions running at once may leave, not just
// the one a size picks by default: slice boundaries move with the count,
// the bytes must not.
TEST_P(ScalerThreads, SameBytesForEveryThreadCount)
{
    const convert_case& c = GetParam();
    frame_ptr src = source(c.w, c.h, c.from);
    ASSERT_TRUE(src);
    const bytes want = one_thread(src.get(), c.dst_w, c.dst_h, c.to, c.channels);
    ASSERT_FALSE(want.empty());
    const int64_t pixels = std::max(int64_t{c.dst_w} * c.dst_h, int64_t{c.w} * c.h);
    const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int running = 1; running <= machine; ++running) {
        std::vector<std::unique_ptr<scaler_running>> others;
        for (int i = 0; i < running; ++i) others.push_back(std::make_unique<scaler_running>());
        const int threads = scaler_threads(pixels);
        if (std::find(counts.begin(), counts.end(), threads) != counts.end()) continue;
        counts.push_back(threads);
        SCOPED_TRACE(threads);
        EXPECT_TRUE(threaded(src.get(), c) == want) << error_text();
    }
    if (machine > 1) {
        EXPECT_GT(counts.size(), 1u) << "several thread counts were compared";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScalerThreads, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<convert_case>& i) { return std::string(i.param.name); });

// The writers' conversions into the encoders' layouts, every plane
// compared: threads give the one-thread bytes there too.
TEST(ScalerThreads, EncoderLayoutsMatchOneThread)
{
    const int flags = SWS_BICUBIC | SWS_FULL_CHR_H_INP;
    for (AVPixelFormat to : {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_BGRA, AV_PIX_FMT_BGR24}) {
        SCOPED_TRACE(to);
        const bytes px = pattern_pixels(3001, 2001, 3);
        picture pic = make_picture(3001, 2001, 3, px);
        frame_ptr src = frame_borrowing(pic.pixels.get(), 3001 * 3, 3001, 2001, AV_PIX_FMT_RGB24);
        frame_ptr a(av_frame_alloc()), b(av_frame_alloc());
        for (AVFrame* f : {a.get(), b.get()}) {
            f->format = to;
            f->width = 3001;
            f->height = 2001;
            ASSERT_GE(av_frame_get_buffer(f, 32), 0);
        }
        sws_ptr one(sws_getContext(3001, 2001, AV_PIX_FMT_RGB24, 3001, 2001, to, flags, nullptr, nullptr, nullptr));
        sws_scale(one.get(), src->data, src->linesize, 0, 2001, a->data, a->linesize);
        ASSERT_TRUE(scaler_convert_frame(src.get(), b.get(), flags)) << error_text();
        for (int p = 0; p < 4 && a->data[p]; ++p) {
            const int rows = (to == AV_PIX_FMT_YUVJ420P && p > 0) ? 1001 : 2001;
            const int bytes_per_row = to == AV_PIX_FMT_YUVJ420P ? (p > 0 ? 1501 : 3001) : 3001 * (to == AV_PIX_FMT_BGRA ? 4 : 3);
            for (int y = 0; y < rows; ++y)
                ASSERT_EQ(memcmp(a->data[p] + y * a->linesize[p], b->data[p] + y * b->linesize[p], bytes_per_row), 0)
                    << "plane " << p << " row " << y;
        }
    }
}

// The picture resizer, through the threaded scaler, gives the one-thread bytes.
TEST(ScalerThreads, PictureResizeMatchesOneThread)
{
    const bytes px = pattern_pixels(3600, 2400, 3);
    picture pic = make_picture(3600, 2400, 3, px);
    frame_ptr src = frame_borrowing(pic.pixels.get(), 3600 * 3, 3600, 2400, AV_PIX_FMT_RGB24);
    ASSERT_TRUE(src);
    const bytes want = one_thread(src.get(), 1800, 1200, AV_PIX_FMT_RGB24, 3);
    ASSERT_TRUE(picture_resize(&pic, 1800, 1200)) << error_text();
    EXPECT_TRUE(picture_bytes(pic) == want);
}

// The conversions running at once share the cores: each gets the
// machine's count divided by theirs, at least one, and the share grows back
// as they end.
TEST(ScalerShare, RunningConversionsShareTheCores)
{
    constexpr int64_t k_big = 100 * 1000 * 1000;
    const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int alone = scaler_threads(k_big);
    EXPECT_EQ(alone, std::min(8, machine));
    EXPECT_EQ(scaler_threads(400 * 1000), 1);
    EXPECT_EQ(scaler_threads(1000 * 1000), std::min(alone, 2));
    {
        scaler_running a, b;
        EXPECT_EQ(scaler_threads(k_big), std::min(8, std::max(1, machine / 2)));
        int elsewhere = 0;
        std::thread([&] {
            scaler_running c;
            elsewhere = scaler_threads(k_big);
        }).join();
        EXPECT_EQ(elsewhere, std::min(8, std::max(1, machine / 3)));
        std::vector<std::unique_ptr<scaler_running>> crowd;
        for (int i = 0; i < 2 * machine; ++i) crowd.push_back(std::make_unique<scaler_running>());
        EXPECT_EQ(scaler_threads(k_big), 1);
    }
    EXPECT_EQ(scaler_threads(k_big), alone);
}

}  // namespace
