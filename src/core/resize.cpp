#include "core/resize.h"

#include <cstring>

#include "core/error.h"
#include "core/handles.h"

namespace {

int32_t side_from(double num, double mul, double den)
{
    double v = num * mul / den;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(v);
}

}  // namespace

void resize_target(int32_t w0, int32_t h0, int32_t* width, int32_t* height)
{
    if (*width <= 0) *width = side_from(w0, *height, h0);
    if (*height <= 0) *height = side_from(h0, *width, w0);
    if (*width < 1) *width = 1;
    if (*height < 1) *height = 1;
}

int imgbuf_resize(imgbuf* img, int32_t width, int32_t height)
{
    if (width <= 0 && height <= 0) return 1;
    const int32_t w0 = img->width;
    const int32_t h0 = img->height;
    resize_target(w0, h0, &width, &height);
    if (width == w0 && height == h0) return 1;

    const AVPixelFormat format = img->has_alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    const int channels = imgbuf_channels(img);

    frame_ptr frame(av_frame_alloc());
    if (!frame) {
        set_error("out of memory");
        return 0;
    }
    frame->width = width;
    frame->height = height;
    frame->format = format;
    if (av_frame_get_buffer(frame.get(), 32) < 0) {
        set_error("av_frame_get_buffer failed");
        return 0;
    }
    {
        sws_ptr sws(sws_getContext(w0, h0, format, width, height, format, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr));
        if (!sws) {
            set_error("sws_getContext failed");
            return 0;
        }
        const uint8_t* src[4] = {img->pixels, nullptr, nullptr, nullptr};
        const int src_stride[4] = {w0 * channels, 0, 0, 0};
        sws_scale(sws.get(), src, src_stride, 0, h0, frame->data, frame->linesize);
    }
    unsigned char* block = pixel_block_alloc(width, height, channels);
    if (!block) {
        set_error("out of memory");
        return 0;
    }
    const size_t row = static_cast<size_t>(width) * channels;
    for (int32_t r = 0; r < height; ++r)
        memcpy(block + r * row, frame->data[0] + static_cast<ptrdiff_t>(r) * frame->linesize[0], row);
    free(img->pixels);
    img->pixels = block;
    img->width = width;
    img->height = height;
    return 1;
}
