/*
 * Tells whether WebP bytes announce an animation and turns the first composited frame into a
 * packed RGB or RGBA block. Decoding runs in two passes over the same bytes: a demuxer pass
 * settles validity, completeness and canvas size, then the animation decoder renders the frame.
 * The caller's allocator is called only after rendering has succeeded, and the outputs are set
 * last.
 */
#include "ops/webp_anim.h"

#include <cstring>
#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>

#include "core/error.h"

namespace {

struct demux_deleter {
    void operator()(WebPDemuxer* p) const { WebPDemuxDelete(p); }
};
struct anim_decoder_deleter {
    void operator()(WebPAnimDecoder* p) const { WebPAnimDecoderDelete(p); }
};
using demux_ptr = std::unique_ptr<WebPDemuxer, demux_deleter>;
using anim_decoder_ptr = std::unique_ptr<WebPAnimDecoder, anim_decoder_deleter>;

}  // namespace

bool webp_is_animated(const unsigned char* data, size_t len)
{
    if (!data) return false;
    WebPBitstreamFeatures features;
    return WebPGetFeatures(data, len, &features) == VP8_STATUS_OK && features.has_animation;
}

bool webp_first_frame(const unsigned char* data, size_t len,
                      unsigned char* (*alloc)(int64_t w, int64_t h, int channels), unsigned char** pixels,
                      int32_t* w, int32_t* h, int* channels)
{
    if (!data || len == 0) {
        set_error("webp: empty input");
        return false;
    }
    const WebPData bytes = {data, len};

    // The canvas size is checked from the header alone, before the animation
    // decoder allocates a canvas of that size.
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    demux_ptr demux(WebPDemuxPartial(&bytes, &state));
    if (!demux || state == WEBP_DEMUX_PARSE_ERROR) {
        set_error("webp: not a valid webp file");
        return false;
    }
    if (state == WEBP_DEMUX_PARSING_HEADER) {
        set_error("webp: file ends inside its header");
        return false;
    }
    const uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    // The product is taken in 64 bits so it cannot wrap before the comparison. 16384x16384 is
    // exactly 1 << 28 and passes; 16384x16385 is refused.
    if (width == 0 || height == 0 || static_cast<int64_t>(width) * height > k_webp_max_pixels) {
        set_error("webp: canvas of %ux%u is too large", width, height);
        return false;
    }
    // A file cut after its header gets this far, so an oversized canvas is reported ahead of the
    // truncation.
    if (state != WEBP_DEMUX_DONE) {
        set_error("webp: file ends early");
        return false;
    }
    demux.reset();

    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        set_error("webp: WebPAnimDecoderOptionsInit failed");
        return false;
    }
    // The alpha scan and both copies below rely on this order: four bytes per pixel, alpha last,
    // colours not premultiplied.
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    anim_decoder_ptr decoder(WebPAnimDecoderNew(&bytes, &options));
    if (!decoder) {
        set_error("webp: WebPAnimDecoderNew failed");
        return false;
    }
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    // The canvas belongs to the decoder, so its pixels must be copied out before the decoder is
    // destroyed on return.
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || !canvas) {
        set_error("webp: cannot decode the first frame");
        return false;
    }

    const size_t count = static_cast<size_t>(width) * height;
    bool opaque = true;
    // Stops at the first pixel whose alpha is below 255.
    for (size_t i = 0; i < count && opaque; ++i) opaque = canvas[i * 4 + 3] == 255;
    const int out_channels = opaque ? 3 : 4;
    unsigned char* out = alloc(width, height, out_channels);
    if (!out) {
        set_error("out of memory");
        return false;
    }
    if (opaque) {
        // Drops each alpha byte: pixel 1 moves from canvas bytes 4..6 to output bytes 3..5.
        for (size_t i = 0; i < count; ++i) memcpy(out + i * 3, canvas + i * 4, 3);
    } else {
        memcpy(out, canvas, count * 4);
    }
    *pixels = out;
    *w = static_cast<int32_t>(width);
    *h = static_cast<int32_t>(height);
    *channels = out_channels;
    return true;
}
