// libswscale conversions, run on libswscale's own slice threads for large
// pictures: each thread converts a band of rows with the same filters, so
// the output is the same bytes as one thread's.
#pragma once

#include <cstdint>

#include "core/av_holders.h"

// The threads a conversion of this many pixels (the larger picture's) is
// given: one per half megapixel, at most 8 and at most the cores this
// thread's conversions may use (see scaler_core_share).
[[nodiscard]] int scaler_threads(int64_t pixels);

// While one lives on a thread, that thread's conversions use at most
// `cores` slice threads: a batch job's workers share the machine's cores
// between them instead of each starting threads for all of them. Without
// one, every core the machine has.
struct scaler_core_share {
    explicit scaler_core_share(int cores);
    ~scaler_core_share();
    scaler_core_share(const scaler_core_share&) = delete;
    scaler_core_share& operator=(const scaler_core_share&) = delete;

private:
    int outer_;
};

// A frame over the caller's packed plane, reference counted as libswscale's
// frame calls need but owning nothing; null when memory runs out.
[[nodiscard]] frame_ptr frame_borrowing(uint8_t* plane, int stride, int width, int height, AVPixelFormat format);

// Converts src into dst, a reference-counted frame whose sides, format and
// planes are set (av_frame_get_buffer), with the given scaler flags. false
// with a message.
[[nodiscard]] bool scaler_convert_frame(const AVFrame* src, AVFrame* dst, int flags);

// Converts src (a reference-counted frame: a decoded one, or one from
// frame_borrowing) into
// the caller's plane at dst with dst_stride bytes per row, dst_w x dst_h in
// dst_format, with the given scaler flags. false with a message.
[[nodiscard]] bool scaler_convert(const AVFrame* src, uint8_t* dst, int dst_stride, int dst_w, int dst_h,
                                  AVPixelFormat dst_format, int flags);
