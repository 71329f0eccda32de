/*
 * Feeds the frames one by one to a libwebp animation encoder, then assembles the file and copies
 * it out. The holders release libwebp's memory on every return path, so a failed step can simply
 * return empty bytes.
 */
#include "support/webp_fixture.h"

#include <memory>

#include <webp/encode.h>
#include <webp/mux.h>

namespace {

struct anim_encoder_deleter {
    void operator()(WebPAnimEncoder* p) const { WebPAnimEncoderDelete(p); }
};
struct picture_holder {
    WebPPicture pic;
    picture_holder() { WebPPictureInit(&pic); }
    ~picture_holder() { WebPPictureFree(&pic); }
};
struct data_holder {
    WebPData data;
    data_holder() { WebPDataInit(&data); }
    ~data_holder() { WebPDataClear(&data); }
};

}  // namespace

bytes animated_webp(int w, int h, const std::vector<bytes>& frames)
{
    WebPAnimEncoderOptions eo;
    if (!WebPAnimEncoderOptionsInit(&eo)) return {};
    std::unique_ptr<WebPAnimEncoder, anim_encoder_deleter> enc(WebPAnimEncoderNew(w, h, &eo));
    if (!enc) return {};
    WebPConfig config;
    if (!WebPConfigInit(&config)) return {};
    config.lossless = 1;
    config.exact = 1;
    int timestamp = 0;
    for (const bytes& rgba : frames) {
        picture_holder p;
        // Set before the import so the pixels stay ARGB; a conversion to YUV would lose colour.
        p.pic.use_argb = 1;
        p.pic.width = w;
        p.pic.height = h;
        if (!WebPPictureImportRGBA(&p.pic, rgba.data(), w * 4)) return {};
        if (!WebPAnimEncoderAdd(enc.get(), &p.pic, timestamp, &config)) return {};
        timestamp += 100;
    }
    // The null frame ends the animation and fixes the last frame's duration: two frames start at 0
    // and 100, and this call passes 200.
    if (!WebPAnimEncoderAdd(enc.get(), nullptr, timestamp, nullptr)) return {};
    data_holder out;
    if (!WebPAnimEncoderAssemble(enc.get(), &out.data)) return {};
    return bytes(out.data.bytes, out.data.bytes + out.data.size);
}

