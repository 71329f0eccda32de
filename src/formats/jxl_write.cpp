// JPEG XL outputs that carry an ICC profile: FFmpeg 5.1's libjxl wrapper
// sets a colour encoding before it would set a profile, which libjxl then
// refuses, so a profile kept under "icc":"keep" is written through libjxl
// directly. Every other JPEG XL output goes the FFmpeg way, byte for byte
// as before.
#include <jxl/encode.h>

#include <cstdlib>
#include <memory>

#include "core/error.h"
#include "core/file_io.h"
#include "formats/engines.h"
#include "formats/quality.h"

namespace {

struct jxl_encoder_deleter {
    void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
using jxl_encoder_ptr = std::unique_ptr<JxlEncoder, jxl_encoder_deleter>;

// The encoded codestream of pic with meta's profile, into *out.
[[nodiscard]] bool jxl_encode_with_profile(const picture& pic, const metadata& meta, const convopts& opts,
                                           byte_block* out)
{
    jxl_encoder_ptr enc(JxlEncoderCreate(nullptr));
    if (!enc) {
        set_error("out of memory");
        return false;
    }
    const bool alpha = picture_real_alpha(pic);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = static_cast<uint32_t>(pic.width);
    info.ysize = static_cast<uint32_t>(pic.height);
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.alpha_bits = alpha ? 8 : 0;
    info.num_extra_channels = alpha ? 1 : 0;
    // The pixels are in the profile's space; lossy coding works in libjxl's
    // own space and tags the result with the profile.
    const bool lossless = opts.lossless || jxl_distance(opts.quality) == 0.0;
    info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
    JxlEncoderFrameSettings* frame = nullptr;
    if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS ||
        JxlEncoderSetICCProfile(enc.get(), meta.icc.data.get(), meta.icc.len) != JXL_ENC_SUCCESS ||
        !(frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr))) {
        set_error("jxl: the encoder refused the picture or its profile");
        return false;
    }
    if (lossless)
        (void)JxlEncoderSetFrameLossless(frame, JXL_TRUE);
    else
        (void)JxlEncoderSetFrameDistance(frame, static_cast<float>(jxl_distance(opts.quality)));
    // A picture without real alpha is handed over without its fourth byte.
    picture rgb;
    const picture* src = &pic;
    if (pic.has_alpha() && !alpha) {
        if (!picture_alloc(&rgb, pic.width, pic.height, 3)) {
            set_error("out of memory");
            return false;
        }
        rows_pack_rgb(pic.pixels.get(), static_cast<ptrdiff_t>(pic.row_bytes()), rgb.pixels.get(),
                      static_cast<ptrdiff_t>(rgb.row_bytes()), pic.width, pic.height);
        src = &rgb;
    }
    const JxlPixelFormat format = {static_cast<uint32_t>(src->channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (JxlEncoderAddImageFrame(frame, &format, src->pixels.get(), src->row_bytes() * static_cast<size_t>(src->height)) !=
        JXL_ENC_SUCCESS) {
        set_error("jxl: the encoder refused the picture or its profile");
        return false;
    }
    JxlEncoderCloseInput(enc.get());
    size_t cap = 65536;
    malloc_ptr<unsigned char> buf(static_cast<unsigned char*>(malloc(cap)));
    size_t used = 0;
    for (;;) {
        if (!buf) {
            set_error("out of memory");
            return false;
        }
        uint8_t* next = buf.get() + used;
        size_t avail = cap - used;
        const JxlEncoderStatus st = JxlEncoderProcessOutput(enc.get(), &next, &avail);
        used = static_cast<size_t>(next - buf.get());
        if (st == JXL_ENC_SUCCESS) break;
        if (st != JXL_ENC_NEED_MORE_OUTPUT) {
            set_error("jxl: encoding failed");
            return false;
        }
        cap *= 2;
        auto* grown = static_cast<unsigned char*>(realloc(buf.get(), cap));
        if (grown) (void)buf.release();
        buf.reset(grown);
    }
    out->data = std::move(buf);
    out->len = used;
    return true;
}

}  // namespace

bool jxl_save(const picture& pic, const metadata& meta, const char* out_path, const writer& row, const convopts& opts,
              int64_t* bytes, picture* spent)
{
    if (opts.icc != icc_mode::keep || !meta.icc) return ff_save(pic, meta, out_path, row, opts, bytes, spent);
    byte_block file;
    return jxl_encode_with_profile(pic, meta, opts, &file) &&
           output_write_buffer(out_path, file.data.get(), file.len, bytes);
}
