/*
 * Scales pictures through libswscale. picture_resize works out the missing side with
 * resize_target, skips work that would change nothing, and lets picture_scaled build a separate
 * picture that replaces the old one only on success. picture_scaled scales into an aligned FFmpeg
 * frame and then packs its rows.
 */
#include "core/resize.h"

#include "core/av_holders.h"
#include "core/error.h"
#include "core/scaler.h"

namespace {

int32_t side_from(double num, double mul, double den)
{
    double v = num * mul / den;
    // The product is formed in double, where two int32 sides cannot overflow, and a result too
    // large for int32 is capped because casting it would be undefined.
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(v);
}

}  // namespace

bool sws_can_take(int64_t width, int64_t height, int channels)
{
    constexpr int64_t k_plane_max = INT32_MAX;
    // Divides so that nothing overflows: for 30000 x 30000 RGBA, 2147483647 / 4 / 30000 is 17895,
    // less than the width, so it is refused.
    if (width > 0 && height > 0 && width <= k_plane_max / channels / height) return true;
    set_error("picture too large for the scaler: %lldx%lld", static_cast<long long>(width),
              static_cast<long long>(height));
    return false;
}

void resize_target(int32_t w0, int32_t h0, int32_t* width, int32_t* height)
{
    // Fills at most one side from the other: 4000 x 3000 with width 800 gives height 600.
    // Fractions are cut, so 10000 x 3 at width 100 gives 0, which the last lines raise to 1.
    if (*width <= 0) *width = side_from(w0, *height, h0);
    if (*height <= 0) *height = side_from(h0, *width, w0);
    if (*width < 1) *width = 1;
    if (*height < 1) *height = 1;
}

bool picture_scaled(const picture& src, int32_t width, int32_t height, picture* out)
{
    // The source must be within libswscale's reach; a target beyond it is
    // refused by FFmpeg's own frame allocation below.
    if (!sws_can_take(src.width, src.height, src.channels)) return false;
    const AVPixelFormat format = src.has_alpha() ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    frame_ptr frame(av_frame_alloc());
    if (!frame) {
        set_error("out of memory");
        return false;
    }
    frame->width = width;
    frame->height = height;
    frame->format = format;
    if (av_frame_get_buffer(frame.get(), 32) < 0) {
        set_error("av_frame_get_buffer failed");
        return false;
    }
    {
        // Borrows src's pixels, so src must outlive this frame. The stride fits in an int because
        // sws_can_take has passed.
        frame_ptr in = frame_borrowing(src.pixels.get(), src.width * src.channels, src.width, src.height, format);
        if (!in) {
            set_error("out of memory");
            return false;
        }
        if (!scaler_convert(in.get(), frame->data[0], frame->linesize[0], width, height, format, SWS_BICUBIC))
            return false;
    }
    picture scaled;
    if (!picture_alloc(&scaled, width, height, src.channels)) {
        set_error("out of memory");
        return false;
    }
    // The frame's rows may carry alignment padding, which a picture's packed rows must not have.
    rows_pack(frame->data[0], frame->linesize[0], scaled.pixels.get(), scaled.row_bytes(), height);
    *out = std::move(scaled);
    return true;
}

bool picture_resize(picture* pic, int32_t width, int32_t height)
{
    // Must precede resize_target, which would turn two missing sides into 1 x 1.
    if (width <= 0 && height <= 0) return true;
    resize_target(pic->width, pic->height, &width, &height);
    if (width == pic->width && height == pic->height) return true;
    picture scaled;
    if (!picture_scaled(*pic, width, height, &scaled)) return false;
    *pic = std::move(scaled);
    return true;
}
