#include "pipeline/convert.h"

#include "core/error.h"
#include "core/file_io.h"
#include "core/resize.h"
#include "core/scaler.h"
#include "formats/ffmpeg_fast.h"
#include "formats/registry.h"
#include "ops/icc.h"
#include "ops/orient.h"

bool convert_file(const char* in_path, const char* out_path, const char* ext, const convopts& opts,
                  conversion* result)
{
    // Special files would make a reader or writer wait, perhaps for ever.
    if (!input_acceptable(in_path) || !output_acceptable(out_path)) return false;
    const scaler_running running;
    // --- fast route (option "fast"): JPEG inputs made smaller are shrunk
    // while decoding; anything it declines goes the usual way below.
    if (opts.fast) {
        fast_written fast;
        switch (ff_fast_convert(in_path, out_path, ext, opts, &fast)) {
        case fast_outcome::done:
            result->bytes = fast.bytes;
            result->width = fast.width;
            result->height = fast.height;
            return true;
        case fast_outcome::failed: return false;
        case fast_outcome::declined: break;
        }
    }
    // --- end of the fast route
    picture pic;
    metadata meta;
    if (!decode_file(in_path, opts, &pic, &meta)) {
        if (error_is_empty()) set_error("decode failed");
        return false;
    }
    picture_apply_icc_option(opts, &pic, &meta);
    // "auto_orient": the stored pixels turned upright by their EXIF
    // orientation before resizing.
    if (opts.auto_orient && !picture_orient_upright(&pic, &meta)) return false;
    if (opts.resize && (opts.width > 0 || opts.height > 0)) {
        int32_t width = opts.width;
        int32_t height = opts.height;
        resize_target(pic.width, pic.height, &width, &height);
        if (!pixels_allowed(width, height, opts) || !picture_resize(&pic, width, height)) return false;
    }
    // The picture is not needed after the write: its pixels go as soon as
    // the encoder has its own copy.
    result->width = pic.width;
    result->height = pic.height;
    int64_t bytes = 0;
    if (!encode_file_spending(&pic, meta, out_path, ext, opts, &bytes)) return false;
    result->bytes = bytes;
    return true;
}
