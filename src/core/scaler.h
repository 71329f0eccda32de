// libswscale conversions, run on libswscale's own slice threads for large
// pictures: each thread converts a band of rows with the same filters, so
// the output is the same bytes as one thread's.
#pragma once

#include <cstdint>

#include "core/av_holders.h"

// The threads a conversion of this many pixels (the larger picture's) is
// given: one per half megapixel, at most 8, and at most this conversion's
// share of the machine's cores (see scaler_running).
[[nodiscard]] int scaler_threads(int64_t pixels);

// Counts a conversion as running while it lives. The conversions running
// at once (a batch job's workers, a host's threads) share the cores between
// them for their slice threads, instead of each starting threads for all
// of them.
struct scaler_running {
    scaler_running();
    ~scaler_running();
    scaler_running(const scaler_running&) = delete;
    scaler_running& operator=(const scaler_running&) = delete;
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
