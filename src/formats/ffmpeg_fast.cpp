// The fast route for JPEG inputs that are made smaller (option "fast").
//
// The usual route decodes the whole picture, converts it to full-size RGB,
// resizes the RGB and, for a JPEG or WebP output, has the encoder convert
// it back to YUV. Here libjpeg (or, for the files it declines, FFmpeg's
// JPEG decoder) reconstructs the picture at a half or a quarter of its
// size straight from the DCT coefficients where that still covers the
// target, and one libswscale pass takes the
// decoder's planes to the output's size: into the YUV layout the encoder
// takes for JPEG and WebP outputs, or into the packed RGB picture every
// other writer takes. The full-size RGB picture, its colour conversion and
// the RGB resize never happen. What stays is the entropy decoding of the
// whole file, which the DCT scale does not shorten.
//
// The route only ever sees files the usual route would read as JPEG; for
// everything else it declines and the usual route runs unchanged.
#include "formats/ffmpeg_fast.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/av_holders.h"
#include "core/error.h"
#include "core/ext.h"
#include "core/resize.h"
#include "formats/engines.h"
#include "formats/ffmpeg_steps.h"
#include "formats/libjpeg.h"
#include "ops/icc.h"
#include "ops/orient.h"

namespace {

// Encoders that take a YUV frame straight, and the layout each is given.
// mjpeg gets full-range 4:2:0, as the jpg/jpeg rows give it anyway.
// libwebp encodes lossy pictures as limited-range 4:2:0 and converts RGB
// input to that itself; FFmpeg's wrapper passes yuv420p planes through
// untouched (its lossless mode, which pixmill never asks for, would convert
// them back). Neither layout has alpha, and a JPEG input has none.
struct yuv_encoder {
    const char* encoder;
    AVPixelFormat format;
};
constexpr yuv_encoder k_yuv_encoders[] = {
    {"mjpeg", AV_PIX_FMT_YUVJ420P},
    {"libwebp", AV_PIX_FMT_YUV420P},
};

// side / 2^shift rounded up: the side FFmpeg's decoder gives at that scale.
int32_t side_at_scale(int32_t side, int shift) { return static_cast<int32_t>((int64_t{side} + (1 << shift) - 1) >> shift); }

// The sides a JPEG declares in its frame header: the first SOFn segment,
// found by walking the marker segments from the start of the image. false
// when the data ends, a length leaves the data or the scan starts before a
// frame header turns up.
[[nodiscard]] bool jpeg_declared_sides(const uint8_t* p, size_t n, int32_t* width, int32_t* height)
{
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
    size_t i = 2;
    while (i + 4 <= n) {
        if (p[i] != 0xFF) return false;
        const uint8_t marker = p[i + 1];
        if (marker == 0xFF) {  // fill byte before a marker
            ++i;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a segment
            i += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return false;
        const size_t len = (size_t{p[i + 2]} << 8) | p[i + 3];
        if (len < 2 || len > n - i - 2) return false;
        // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC): precision, then
        // height and width.
        const bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame_header) {
            if (len < 7) return false;
            *height = (int32_t{p[i + 5]} << 8) | p[i + 6];
            *width = (int32_t{p[i + 7]} << 8) | p[i + 8];
            return *width > 0 && *height > 0;
        }
        i += 2 + len;
    }
    return false;
}

// How one side of the shrunk frame is laid onto the output. The decoded
// samples stand for 2^shift full-size pixels each, but the last one of a
// side that is not a multiple of 2^shift stands for fewer: scaling all of
// them onto the target would stretch the picture by up to 7/8 of a sample,
// which shifts its far edge by up to half an output pixel, a shift fine
// detail shows plainly against the usual route. So the first `src` samples
// are scaled onto `dst` output samples, dst / src as near as integers allow
// to target / (full / 2^shift), and the first `target` outputs are kept.
struct side_map {
    int32_t src = 0;
    int32_t dst = 0;
    double drift = 0;  // how far the target's far edge lands from where the usual route puts it, in output pixels
};

side_map side_map_for(int32_t full, int shift, int32_t target)
{
    const int32_t decoded = side_at_scale(full, shift);
    side_map best{decoded, target, -1};
    // With or without the last, partial sample.
    const int32_t last = (full & ((1 << shift) - 1)) != 0 && decoded > 1 ? decoded - 1 : decoded;
    for (int32_t src = decoded; src >= last; --src) {
        const double exact = static_cast<double>(target) * src * (1 << shift) / full;
        const int32_t dst = exact < target + 0.5 ? target : static_cast<int32_t>(exact + 0.5);
        const double drift = std::fabs(dst - exact) * target / dst;
        if (best.drift < 0 || drift < best.drift) best = {src, dst, drift};
    }
    return best;
}

// The DCT scales worth decoding at, and how much larger than the target
// the decoded side must be. A scaled picture needs to be somewhat larger
// than the target: scaled by a factor near 1, libswscale's bicubic
// interpolates with a phase that wanders across the picture, and fine
// detail goes soft and sharp in bands (40 dB from the usual route at a
// factor of 1.04, 41.5 at 1.15, 44 at 1.5). 1/8, which keeps only each
// block's mean (a box filter), is 5 to 8 dB further from the usual route's
// bicubic resize than 1/4, for 3 ms less on a 20 MP photograph.
struct dct_scale {
    int shift;
    double min_factor;
};
// libjpeg's reduced IDCTs, on a 20 MP photograph: full scale 70 ms
// (with its chroma upsampling), 1/2 36, 1/4 32, 1/8 29.
constexpr dct_scale k_libjpeg_scales[] = {{2, 1.1}, {1, 1.1}};
// FFmpeg's, for the files libjpeg declines: full scale 50 ms, 1/2 59 (its
// 4x4 IDCT is plain C, the full one SIMD), 1/4 43. So 1/2 never pays there.
constexpr dct_scale k_ffmpeg_scales[] = {{2, 1.1}};

// The largest drift of the far edge, in output pixels, a scale may bring.
// It costs nothing visible, but fine detail compared pixel by pixel with
// the usual route shows it: foliage loses 6 dB when its edge is a quarter
// of a pixel off, a smooth photograph 4 dB at 0.17.
constexpr double k_max_drift = 0.2;

// The deepest DCT scale that covers the target by its factor in both sides
// and lays the picture within k_max_drift of where the usual route does;
// 0 (full size) when none does.
template <size_t N>
int lowres_for(const dct_scale (&scales)[N], int32_t w0, int32_t h0, int32_t width, int32_t height, int max_lowres)
{
    for (const dct_scale& s : scales) {
        if (s.shift > max_lowres || side_at_scale(w0, s.shift) < s.min_factor * width ||
            side_at_scale(h0, s.shift) < s.min_factor * height)
            continue;
        if (side_map_for(w0, s.shift, width).drift <= k_max_drift &&
            side_map_for(h0, s.shift, height).drift <= k_max_drift)
            return s.shift;
    }
    return 0;
}

// The layout the writer's encoder takes a YUV frame in, or AV_PIX_FMT_NONE
// when it goes through the packed RGB picture.
AVPixelFormat yuv_layout_for(const writer& row)
{
    if (row.save != ff_save || !row.encoder) return AV_PIX_FMT_NONE;
    for (const yuv_encoder& e : k_yuv_encoders) {
        if (strcmp(e.encoder, row.encoder) != 0) continue;
        const AVCodec* codec = avcodec_find_encoder_by_name(row.encoder);
        if (!codec || !codec->pix_fmts) return AV_PIX_FMT_NONE;
        for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
            if (*f == e.format) return e.format;
        return AV_PIX_FMT_NONE;
    }
    return AV_PIX_FMT_NONE;
}

// What the decode found: the full sides the file declares and the frame
// at the chosen DCT scale, FFmpeg's own or one over libjpeg's planes.
struct shrunk_decode {
    int32_t full_width = 0;
    int32_t full_height = 0;
    int shift = 0;  // the frame is 1 / 2^shift of the full size
    jpeg_planes planes;
    frame_ptr frame;  // released before the planes it may point into
};

// FFmpeg's planar layout for libjpeg's planes.
AVPixelFormat planes_format(const jpeg_planes& p)
{
    if (p.count == 1) return AV_PIX_FMT_GRAY8;
    if (p.chroma_h_shift == 1) return p.chroma_v_shift == 1 ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUVJ422P;
    return p.chroma_v_shift == 1 ? AV_PIX_FMT_YUVJ440P : AV_PIX_FMT_YUVJ444P;
}

// libjpeg decodes the packet at the deepest of its scales that suits the
// target; false when it declines the file, or when memory runs out, which
// FFmpeg's decoder meets in its turn.
[[nodiscard]] bool libjpeg_shrunk(const AVPacket* pkt, const convopts& opts, int32_t width, int32_t height,
                                  shrunk_decode* out)
{
    const int shift = lowres_for(k_libjpeg_scales, out->full_width, out->full_height, width, height, 3);
    if (!jpeg_decode_planes(pkt->data, static_cast<size_t>(pkt->size), shift, opts.max_pixels, &out->planes))
        return false;
    frame_ptr frame(av_frame_alloc());
    if (!frame) return false;
    frame->format = planes_format(out->planes);
    frame->width = out->planes.width;
    frame->height = out->planes.height;
    frame->color_range = AVCOL_RANGE_JPEG;
    for (int c = 0; c < out->planes.count; ++c) {
        frame->data[c] = out->planes.data[c];
        frame->linesize[c] = out->planes.stride[c];
    }
    out->shift = shift;
    out->frame = std::move(frame);
    return true;
}

enum class step { go_on, decline, fail };

// FFmpeg's JPEG decoder at its reduced scale, for the files libjpeg
// declines: go_on with out's frame set, decline or fail.
[[nodiscard]] step ffmpeg_shrunk(AVFormatContext* fmt, AVPacket* pkt, const convopts& opts, int32_t width,
                                 int32_t height, shrunk_decode* out)
{
    codec_ctx_ptr ctx;
    frame_ptr frame(av_frame_alloc());
    if (!frame) {
        set_error("out of memory");
        return step::fail;
    }
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!decoder) return step::decline;
    ctx.reset(avcodec_alloc_context3(decoder));
    if (!ctx) {
        set_error("out of memory");
        return step::fail;
    }
    if (avcodec_parameters_to_context(ctx.get(), fmt->streams[0]->codecpar) < 0) return step::decline;
    const int shift = lowres_for(k_ffmpeg_scales, out->full_width, out->full_height, width, height, decoder->max_lowres);
    ctx->lowres = shift;
    out->shift = shift;
    // The reader's guard: twice the ceiling, for the decoder's aligned stride.
    if (opts.max_pixels > 0) ctx->max_pixels = opts.max_pixels > INT64_MAX / 2 ? INT64_MAX : opts.max_pixels * 2;
    if (avcodec_open2(ctx.get(), decoder, nullptr) < 0) return step::decline;

    // As the reader does: packets until a frame of positive width.
    bool got = false;
    do {
        if (pkt->stream_index == 0 && avcodec_send_packet(ctx.get(), pkt) >= 0)
            while (!got && avcodec_receive_frame(ctx.get(), frame.get()) == 0) got = frame->width > 0;
        av_packet_unref(pkt);
    } while (!got && av_read_frame(fmt, pkt) >= 0);
    if (!got) return step::decline;

    out->frame = std::move(frame);
    return step::go_on;
}

// Opens the input the reader's way and, when it is a JPEG, decodes it at
// the DCT scale lowres_for picks for the target asked for in opts (whose
// sides it sets, as the usual route's resize would, in the stored
// orientation: swapped when swap_sides says the upright picture is turned
// a quarter): through libjpeg, or FFmpeg's decoder for the files libjpeg
// declines.
// decline when the input is not a JPEG, is beyond the pixel ceiling or
// fails to decode, or when the resize would not make it smaller.
[[nodiscard]] step jpeg_decode_shrunk(const char* path, const reader& row, const convopts& opts, bool swap_sides,
                                      int32_t* width, int32_t* height, shrunk_decode* out)
{
    // Declared so that the release order is: packet, demuxer.
    input_ctx_ptr fmt;
    packet_ptr pkt(av_packet_alloc());
    if (!pkt) {
        set_error("out of memory");
        return step::fail;
    }
    if (!ff_input_open(path, row, &fmt)) return step::decline;
    // No stream search: for a still picture it decodes the whole picture
    // once more, at full scale, only to learn its format. The image
    // demuxers name the codec from the container alone.
    if (fmt->nb_streams < 1 || fmt->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
        fmt->streams[0]->codecpar->codec_id != AV_CODEC_ID_MJPEG)
        return step::decline;
    // The first packet holds the frame header (a whole still JPEG, as the
    // JPEG demuxers hand it over).
    int rc = 0;
    while ((rc = av_read_frame(fmt.get(), pkt.get())) >= 0 && pkt->stream_index != 0) av_packet_unref(pkt.get());
    if (rc < 0 || !jpeg_declared_sides(pkt->data, static_cast<size_t>(pkt->size), &out->full_width, &out->full_height))
        return step::decline;
    // A picture beyond the ceiling is refused by the usual route, in its
    // words, before it decodes anything.
    if (opts.max_pixels > 0 && int64_t{out->full_width} * out->full_height > opts.max_pixels) return step::decline;

    // The target is set on the upright sides, as the usual route resizes
    // after turning the picture; the decode and the scale work on the
    // stored ones.
    if (swap_sides) {
        std::swap(*width, *height);
        resize_target(out->full_height, out->full_width, height, width);
    } else {
        resize_target(out->full_width, out->full_height, width, height);
    }
    if (*width > out->full_width || *height > out->full_height ||
        (*width == out->full_width && *height == out->full_height))
        return step::decline;
    if (!pixels_allowed(*width, *height, opts)) return step::fail;

    if (!libjpeg_shrunk(pkt.get(), opts, *width, *height, out)) {
        out->planes = jpeg_planes{};
        const step s = ffmpeg_shrunk(fmt.get(), pkt.get(), opts, *width, *height, out);
        if (s != step::go_on) return s;
    }
    const AVFrame* f = out->frame.get();
    // A frame of other sides than the header promised (a field picture, a
    // height given only after the scan) or one that may carry alpha (FFmpeg
    // gives Adobe CMYK as yuva444p) is left to the usual route.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) ||
        f->width != side_at_scale(out->full_width, out->shift) || f->height != side_at_scale(out->full_height, out->shift))
        return step::decline;
    if (!sws_can_take(f->width, f->height, 4)) return step::fail;
    for (int i = 0; i < 4 && f->data[i]; ++i)
        if (f->linesize[i] != 0 && !sws_can_take(std::abs(static_cast<int64_t>(f->linesize[i])), f->height, 1))
            return step::fail;
    return step::go_on;
}

// One libswscale pass from the decoded planes to the output in `format`:
// a new frame of width x height, scaled by the side maps.
[[nodiscard]] bool frame_scaled(const shrunk_decode& in, int32_t width, int32_t height, AVPixelFormat format,
                                int flags, frame_ptr* out)
{
    const side_map across = side_map_for(in.full_width, in.shift, width);
    const side_map down = side_map_for(in.full_height, in.shift, height);
    frame_ptr scaled(av_frame_alloc());
    if (!scaled) {
        set_error("av_frame_alloc failed");
        return false;
    }
    scaled->format = format;
    scaled->width = across.dst;
    scaled->height = down.dst;
    if (av_frame_get_buffer(scaled.get(), 32) < 0) {
        set_error("frame alloc failed");
        return false;
    }
    const AVFrame* src = in.frame.get();
    sws_ptr sws(sws_getContext(across.src, down.src, static_cast<AVPixelFormat>(src->format), across.dst, down.dst,
                               format, flags, nullptr, nullptr, nullptr));
    if (!sws) {
        set_error("sws_getContext failed");
        return false;
    }
    (void)sws_scale(sws.get(), src->data, src->linesize, 0, down.src, scaled->data, scaled->linesize);
    // The outputs past the target are cut off at the right and the bottom.
    scaled->width = width;
    scaled->height = height;
    *out = std::move(scaled);
    return true;
}

// The YUV route: the scaled frame goes to the FFmpeg writer's steps.
[[nodiscard]] bool save_yuv(const shrunk_decode& in, int32_t width, int32_t height, AVPixelFormat format,
                            const metadata& meta, const char* out_path, const writer& row, const convopts& opts,
                            int64_t* bytes)
{
    frame_ptr scaled;
    return frame_scaled(in, width, height, format, SWS_BICUBIC, &scaled) &&
           ff_save_frame(scaled.get(), meta, out_path, row, opts, bytes);
}

// The RGB route: the scaled picture, brought to sRGB as the option "icc"
// asks and turned upright when `turn` says so, goes to whichever writer
// the row names.
[[nodiscard]] bool save_rgb(const shrunk_decode& in, int32_t width, int32_t height, bool turn, metadata* meta,
                            const char* out_path, const char* ext, const convopts& opts, int64_t* bytes)
{
    // Without SWS_FULL_CHR_H_INT libswscale scales the chroma to half the
    // output width and shares each sample between two RGB pixels, which the
    // usual route (RGB resized from a full-size RGB picture) does not.
    frame_ptr scaled;
    if (!frame_scaled(in, width, height, AV_PIX_FMT_RGB24, SWS_BICUBIC | SWS_FULL_CHR_H_INT, &scaled)) return false;
    picture pic;
    if (!picture_alloc(&pic, width, height, 3)) {
        set_error("out of memory");
        return false;
    }
    rows_pack(scaled->data[0], scaled->linesize[0], pic.pixels.get(), pic.row_bytes(), height);
    scaled.reset();
    picture_apply_icc_option(opts, &pic, meta);
    if (turn && !picture_orient_upright(&pic, meta)) return false;
    return encode_file_spending(&pic, *meta, out_path, ext, opts, bytes);
}

}  // namespace

fast_outcome ff_fast_convert(const char* in_path, const char* out_path, const char* ext, const convopts& opts,
                             fast_written* written)
{
    if (!opts.fast || !opts.resize || (opts.width <= 0 && opts.height <= 0)) return fast_outcome::declined;
    char in_ext[k_ext_size];
    path_lower_ext(in_path, in_ext);
    const reader& in_row = reader_for_ext(in_ext);
    // FFmpeg's rows only, and not those that name their decoder; a file a
    // row refuses is refused by the usual route in its own words.
    if (in_row.load != ff_load || in_row.demux_codec || (in_row.refuse && in_row.refuse(in_path)))
        return fast_outcome::declined;
    const writer* out_row = writer_for_ext(ext);
    if (!out_row) return fast_outcome::declined;
    ffmpeg_setup();
    // The reader's metadata (the EXIF and ICC of a JPEG), read from the file
    // first. A picture to convert to sRGB or to turn upright is scaled in
    // its stored colours and orientation into the RGB picture, which is
    // then converted and turned (the YUV route writes only pictures that
    // need neither).
    metadata meta;
    meta.engine = in_row.engine;
    if (in_row.after_load) in_row.after_load(in_path, &meta);
    const bool to_srgb = opts.icc == icc_mode::srgb && (meta.icc || meta.nclx_primaries);
    const bool turn = opts.auto_orient && meta.orientation >= 2 && meta.orientation <= 8;
    const bool quarter_turn = turn && meta.orientation >= 5;

    int32_t width = opts.width;
    int32_t height = opts.height;
    shrunk_decode decoded;
    switch (jpeg_decode_shrunk(in_path, in_row, opts, quarter_turn, &width, &height, &decoded)) {
    case step::go_on: break;
    case step::fail: return fast_outcome::failed;
    case step::decline:
        // The usual route opens the file again and says what is wrong.
        clear_error();
        return fast_outcome::declined;
    }
    int64_t bytes = 0;
    const AVPixelFormat yuv = yuv_layout_for(*out_row);
    const bool saved = yuv != AV_PIX_FMT_NONE && !turn && !to_srgb
                           ? save_yuv(decoded, width, height, yuv, meta, out_path, *out_row, opts, &bytes)
                           : save_rgb(decoded, width, height, turn, &meta, out_path, ext, opts, &bytes);
    if (!saved) return fast_outcome::failed;
    written->bytes = bytes;
    written->width = quarter_turn ? height : width;
    written->height = quarter_turn ? width : height;
    return fast_outcome::done;
}
