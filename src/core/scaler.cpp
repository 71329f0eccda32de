/*
 * Runs libswscale conversions on several threads without overloading the machine. Callers pass
 * either two frames or, through scaler_convert, a plain destination plane that is wrapped in a
 * borrowing frame. Each conversion sizes its thread count from the picture and from g_running, the
 * process-wide count of live scaler_running objects.
 */
#include "core/scaler.h"

#include <algorithm>
#include <atomic>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
}

#include "core/error.h"

namespace {

// The frames handed to libswscale's frame API must be reference counted;
// these buffers only borrow the caller's planes.
void borrowed(void*, uint8_t*) {}

}  // namespace

// The frame never frees plane, which must outlive it. stride must be positive, as the buffer size
// is computed from it unsigned. An empty pointer means memory ran out.
frame_ptr frame_borrowing(uint8_t* plane, int stride, int width, int height, AVPixelFormat format)
{
    frame_ptr f(av_frame_alloc());
    if (!f) return f;
    f->format = format;
    f->width = width;
    f->height = height;
    f->data[0] = plane;
    f->linesize[0] = stride;
    f->buf[0] = av_buffer_create(plane, static_cast<size_t>(stride) * static_cast<size_t>(height), borrowed, nullptr, 0);
    if (!f->buf[0]) f.reset();
    return f;
}

namespace {

// Relaxed ordering is enough: the count only steers thread numbers and guards no other data.
std::atomic<int> g_running{0};

}  // namespace

scaler_running::scaler_running() { g_running.fetch_add(1, std::memory_order_relaxed); }

scaler_running::~scaler_running() { g_running.fetch_sub(1, std::memory_order_relaxed); }

int scaler_threads(int64_t pixels)
{
    // Below this a thread costs about what it saves: libswscale starts its
    // slice threads with each conversion.
    constexpr int64_t k_pixels_per_thread = 500 * 1000;
    constexpr int k_max_threads = 8;
    const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Shares the cores among running jobs: 16 cores and 4 jobs leave 4 each, so a 12-megapixel
    // picture, which could use 24 threads, gets 4. The inner max covers a count of 0.
    const int cores = std::max(1, machine / std::max(1, g_running.load(std::memory_order_relaxed)));
    const int64_t wanted = pixels / k_pixels_per_thread;
    // The upper bound is at least 1, as clamp requires, and pictures under 500000 pixels get one
    // thread.
    return static_cast<int>(std::clamp<int64_t>(wanted, 1, std::min(k_max_threads, cores)));
}

bool scaler_convert_frame(const AVFrame* src, AVFrame* dst, int flags)
{
    sws_ptr sws(sws_alloc_context());
    if (!sws) {
        set_error("sws_getContext failed");
        return false;
    }
    SwsContext* c = sws.get();
    // The work follows the larger of the two pictures.
    const int threads = scaler_threads(std::max(static_cast<int64_t>(dst->width) * dst->height,
                                                static_cast<int64_t>(src->width) * src->height));
    // The options have to be set before sws_init_context, which builds the scaler from them.
    if (av_opt_set_int(c, "srcw", src->width, 0) < 0 || av_opt_set_int(c, "srch", src->height, 0) < 0 ||
        av_opt_set_int(c, "src_format", src->format, 0) < 0 || av_opt_set_int(c, "dstw", dst->width, 0) < 0 ||
        av_opt_set_int(c, "dsth", dst->height, 0) < 0 || av_opt_set_int(c, "dst_format", dst->format, 0) < 0 ||
        av_opt_set_int(c, "sws_flags", flags, 0) < 0 || av_opt_set_int(c, "threads", threads, 0) < 0 ||
        sws_init_context(c, nullptr, nullptr) < 0) {
        set_error("sws_getContext failed");
        return false;
    }
    if (sws_scale_frame(c, dst, src) < 0) {
        set_error("sws_scale failed");
        return false;
    }
    return true;
}

bool scaler_convert(const AVFrame* src, uint8_t* dst, int dst_stride, int dst_w, int dst_h, AVPixelFormat dst_format,
                    int flags)
{
    // The result lands directly in dst, which needs room for dst_stride * dst_h bytes; dropping
    // the wrapper leaves those pixels in place.
    frame_ptr out = frame_borrowing(dst, dst_stride, dst_w, dst_h, dst_format);
    if (!out) {
        set_error("out of memory");
        return false;
    }
    return scaler_convert_frame(src, out.get(), flags);
}
