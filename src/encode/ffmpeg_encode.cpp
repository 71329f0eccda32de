// ff_encode: one still picture written through FFmpeg.
#include "encode/ffmpeg_encode.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/ffmpeg_util.h"
#include "core/handles.h"
#include "encode/engines.h"
#include "encode/exif_splice.h"
#include "encode/gif_quantize.h"

namespace {

struct ff_format {
    const char* ext;
    // Every muxer here writes through an output that ff_encode opens itself
    // as a plain local file. "image2" is avoided: it expands "%d" in the
    // name and cuts names past 1023 bytes, while "image2pipe" writes the
    // same bytes for a single picture to the output it is given.
    const char* muxer;
    const char* encoder;
    AVPixelFormat alpha_fmt;   // when the picture has real alpha
    AVPixelFormat opaque_fmt;  // otherwise
};

constexpr ff_format k_ff_formats[] = {
    {"png", "image2pipe", "png", AV_PIX_FMT_RGBA, AV_PIX_FMT_RGB24},
    {"jpg", "image2pipe", "mjpeg", AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P},
    {"jpeg", "image2pipe", "mjpeg", AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P},
    {"bmp", "image2pipe", "bmp", AV_PIX_FMT_BGRA, AV_PIX_FMT_BGR24},
    {"tiff", "image2pipe", "tiff", AV_PIX_FMT_RGBA, AV_PIX_FMT_RGB24},
    {"tif", "image2pipe", "tiff", AV_PIX_FMT_RGBA, AV_PIX_FMT_RGB24},
    {"webp", "webp", "libwebp", AV_PIX_FMT_BGRA, AV_PIX_FMT_BGRA},
    {"gif", "gif", "gif", AV_PIX_FMT_PAL8, AV_PIX_FMT_PAL8},
    {"tga", "image2pipe", "targa", AV_PIX_FMT_BGRA, AV_PIX_FMT_BGR24},
    {"targa", "image2pipe", "targa", AV_PIX_FMT_BGRA, AV_PIX_FMT_BGR24},
    // A bare JPEG XL codestream, as FFmpeg's own image muxer writes it.
    {"jxl", "image2pipe", "libjxl", AV_PIX_FMT_RGBA, AV_PIX_FMT_RGB24},
};

const ff_format* ff_format_for(const char* ext)
{
    for (const ff_format& f : k_ff_formats)
        if (strcmp(f.ext, ext) == 0) return &f;
    return nullptr;
}

// Removes the output file on every failure path once it has been opened,
// so that no truncated picture is left behind looking like a result. It is
// declared before the output context, so it runs after the file is closed;
// only a regular file is removed (never a device or a pipe).
struct partial_output {
    const char* path = nullptr;
    ~partial_output()
    {
        if (path) (void)remove(path);
    }
};

bool ext_is(const char* ext, const char* a, const char* b = nullptr)
{
    return strcmp(ext, a) == 0 || (b && strcmp(ext, b) == 0);
}

}  // namespace

int jpeg_qscale(int quality)
{
    return std::clamp(31 - ((quality - 1) * 29) / 99, 2, 31);
}

// The usual JPEG-quality-to-distance curve: 100 is lossless (distance 0),
// 90 is distance 1 (visually lossless), falling linearly by 0.09 per step
// to 6.4 at 30, then growing geometrically below 30 up to the encoder's
// limit of 15, reached at quality 8. Monotonic: less quality, more distance.
double jxl_distance(int quality)
{
    if (quality >= 100) return 0.0;
    double d = quality >= 30 ? 0.1 + (100 - quality) * 0.09
                             : 6.4 + std::pow(2.5, (30 - quality) / 5.0) / 6.25;
    return std::min(d, 15.0);
}

int ff_encode(const imgbuf* img, const char* out_path, const char* ext, const convopts* opts,
              const imgbuf* meta, int64_t* bytes_out)
{
    ffmpeg_quiet_once();
    const int real_alpha = imgbuf_real_alpha(img);
    const ff_format* fmt = ff_format_for(ext);
    if (!fmt) {
        set_error("no ffmpeg encoder for .%s (use heic/avif path)", ext);
        return 0;
    }
    const AVPixelFormat pix_fmt = real_alpha ? fmt->alpha_fmt : fmt->opaque_fmt;
    const bool is_jpeg = ext_is(ext, "jpg", "jpeg");

    malloc_ptr<char> url(ffmpeg_file_url(out_path));
    if (!url) {
        set_error("out of memory");
        return 0;
    }

    // Declared in acquisition order: released packet, frame, encoder, then
    // the output's I/O context and the output context, then a partly
    // written file.
    partial_output partial;
    output_ctx_ptr oc;
    {
        AVFormatContext* raw = nullptr;
        if (avformat_alloc_output_context2(&raw, nullptr, fmt->muxer, url.get()) < 0 || !raw) {
            set_error("no muxer '%s'", fmt->muxer);
            return 0;
        }
        oc.reset(raw);
    }
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    if (!st) {
        set_error("avformat_new_stream failed");
        return 0;
    }
    st->time_base = AVRational{1, 25};

    const AVCodec* codec = avcodec_find_encoder_by_name(fmt->encoder);
    if (!codec) {
        set_error("no encoder '%s' in this ffmpeg build", fmt->encoder);
        return 0;
    }
    codec_ctx_ptr cc(avcodec_alloc_context3(codec));
    if (!cc) {
        set_error("avcodec_alloc_context3 failed");
        return 0;
    }
    cc->width = img->width;
    cc->height = img->height;
    cc->pix_fmt = pix_fmt;
    cc->time_base = AVRational{1, 25};

    // A value an encoder refuses leaves its default in place, so the results
    // of the option calls are not looked at.
    const int qscale = jpeg_qscale(opts->quality);
    if (ext_is(ext, "webp")) {
        (void)av_opt_set_int(cc->priv_data, "quality", opts->quality, 0);
    } else if (is_jpeg) {
        cc->flags |= AV_CODEC_FLAG_QSCALE;
        cc->global_quality = qscale * FF_QP2LAMBDA;
    } else if (ext_is(ext, "jxl")) {
        (void)av_opt_set_double(cc->priv_data, "distance", jxl_distance(opts->quality), 0);
    }
    if (opts->dpi > 0 && (ext_is(ext, "png") || ext_is(ext, "tiff", "tif")))
        (void)av_opt_set_int(cc->priv_data, "dpi", opts->dpi, 0);
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    if (avcodec_open2(cc.get(), codec, nullptr) < 0) {
        set_error("avcodec_open2 failed for '%s'", fmt->encoder);
        return 0;
    }
    if (avcodec_parameters_from_context(st->codecpar, cc.get()) < 0) {
        set_error("out of memory");
        return 0;
    }

    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        // Only FFmpeg's file protocol: the "file:" URL names the path itself.
        AVDictionary* io_opts = nullptr;
        int rc = av_dict_set(&io_opts, "protocol_whitelist", "file", 0);
        if (rc >= 0) rc = avio_open2(&oc->pb, url.get(), AVIO_FLAG_WRITE, nullptr, &io_opts);
        av_dict_free(&io_opts);
        if (rc < 0) {
            set_error("cannot open output '%s'", out_path);
            return 0;
        }
        struct stat sb;
        if (stat(out_path, &sb) == 0 && S_ISREG(sb.st_mode)) partial.path = out_path;
    }
    if (avformat_write_header(oc.get(), nullptr) < 0) {
        set_error("write_header failed for .%s", ext);
        return 0;
    }

    frame_ptr frame(av_frame_alloc());
    if (!frame) {
        set_error("av_frame_alloc failed");
        return 0;
    }
    frame->format = cc->pix_fmt;
    frame->width = cc->width;
    frame->height = cc->height;
    if (av_frame_get_buffer(frame.get(), 32) < 0) {
        set_error("frame alloc failed");
        return 0;
    }

    if (pix_fmt == AV_PIX_FMT_PAL8) {
        // The indices go straight into the frame's plane.
        if (!gif_quantize(img, frame->data[0], frame->linesize[0], reinterpret_cast<uint32_t*>(frame->data[1]),
                          nullptr)) {
            set_error("out of memory");
            return 0;
        }
    } else {
        const AVPixelFormat src_fmt = img->has_alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
        sws_ptr sws(sws_getContext(img->width, img->height, src_fmt, cc->width, cc->height, cc->pix_fmt,
                                   SWS_BICUBIC | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr));
        if (!sws) {
            set_error("sws failed");
            return 0;
        }
        const uint8_t* src[4] = {img->pixels, nullptr, nullptr, nullptr};
        const int src_stride[4] = {img->width * imgbuf_channels(img), 0, 0, 0};
        sws_scale(sws.get(), src, src_stride, 0, img->height, frame->data, frame->linesize);
    }
    frame->pts = 0;
    if (is_jpeg) frame->quality = qscale * FF_QP2LAMBDA;

    if (avcodec_send_frame(cc.get(), frame.get()) < 0) {
        set_error("send_frame failed");
        return 0;
    }
    (void)avcodec_send_frame(cc.get(), nullptr);

    packet_ptr pkt(av_packet_alloc());
    if (!pkt) {
        set_error("av_packet_alloc failed");
        return 0;
    }
    while (avcodec_receive_packet(cc.get(), pkt.get()) == 0) {
        av_packet_rescale_ts(pkt.get(), cc->time_base, st->time_base);
        pkt->stream_index = 0;
        const int rc = av_interleaved_write_frame(oc.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (rc < 0) {
            set_error("write_frame failed");
            return 0;
        }
    }
    if (av_write_trailer(oc.get()) < 0) {
        set_error("write_trailer failed");
        return 0;
    }
    // Closed here, and checked, so that the file is complete before the
    // EXIF splice and the size are taken, and a failed close is reported.
    if (oc->pb && avio_closep(&oc->pb) < 0) {
        set_error("cannot write output '%s'", out_path);
        return 0;
    }
    partial.path = nullptr;

    if (is_jpeg) (void)exif_splice(out_path, ext, opts, meta);
    struct stat sb;
    *bytes_out = stat(out_path, &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
    return 1;
}
