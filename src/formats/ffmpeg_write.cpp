// One still picture written through FFmpeg: the writer row names the muxer,
// the encoder, the pixel layouts and the per-format settings.
extern "C" {
#include <libavutil/opt.h>
}

#include <sys/mman.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/av_holders.h"
#include "core/error.h"
#include "core/file_io.h"
#include "core/resize.h"
#include "core/scaler.h"
#include "formats/engines.h"
#include "formats/ffmpeg_paths.h"
#include "formats/quality.h"
#include "ops/gif_quantize.h"
#include "ops/icc_chunks.h"
#include "ops/palette.h"
#include "ops/tiff_icc.h"

namespace {

AVPixelFormat layout_format(pixel_layout layout)
{
    switch (layout) {
    case pixel_layout::rgb24: return AV_PIX_FMT_RGB24;
    case pixel_layout::rgba: return AV_PIX_FMT_RGBA;
    case pixel_layout::bgr24: return AV_PIX_FMT_BGR24;
    case pixel_layout::bgra: return AV_PIX_FMT_BGRA;
    case pixel_layout::yuvj420p: return AV_PIX_FMT_YUVJ420P;
    case pixel_layout::webp_yuv420: return AV_PIX_FMT_YUV420P;
    case pixel_layout::pal8: return AV_PIX_FMT_PAL8;
    }
    return AV_PIX_FMT_NONE;
}

// The muxer's context and stream, and the encoder opened for the picture.
[[nodiscard]] bool ff_open_encoder(const picture& pic, const writer& row, AVPixelFormat pix_fmt,
                                   const convopts& opts, const char* url, output_ctx_ptr* oc, AVStream** st,
                                   codec_ctx_ptr* cc)
{
    {
        AVFormatContext* raw = nullptr;
        if (avformat_alloc_output_context2(&raw, nullptr, row.muxer, url) < 0 || !raw) {
            set_error("no muxer '%s'", row.muxer);
            return false;
        }
        oc->reset(raw);
    }
    *st = avformat_new_stream(oc->get(), nullptr);
    if (!*st) {
        set_error("avformat_new_stream failed");
        return false;
    }
    (*st)->time_base = AVRational{1, 25};

    const AVCodec* codec = avcodec_find_encoder_by_name(row.encoder);
    if (!codec) {
        set_error("no encoder '%s' in this ffmpeg build", row.encoder);
        return false;
    }
    cc->reset(avcodec_alloc_context3(codec));
    if (!*cc) {
        set_error("avcodec_alloc_context3 failed");
        return false;
    }
    AVCodecContext* c = cc->get();
    c->width = pic.width;
    c->height = pic.height;
    c->pix_fmt = pix_fmt;
    c->time_base = AVRational{1, 25};
    // A value an encoder refuses leaves its default in place, so the results
    // of the option calls are not looked at.
    if (row.tune) row.tune(c, opts);
    if (row.dpi && opts.dpi > 0) (void)av_opt_set_int(c->priv_data, "dpi", opts.dpi, 0);
    if ((*oc)->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    if (avcodec_open2(c, codec, nullptr) < 0) {
        set_error("avcodec_open2 failed for '%s'", row.encoder);
        return false;
    }
    if (avcodec_parameters_from_context((*st)->codecpar, c) < 0) {
        set_error("out of memory");
        return false;
    }
    return true;
}

// Starts the output's temporary file and opens it for the muxer (only
// FFmpeg's file protocol: the "file:" URL names the path itself), then
// writes the container header.
[[nodiscard]] bool ff_open_output(AVFormatContext* oc, const char* out_path, const writer& row, output_file* out)
{
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        if (!output_begin(out, out_path)) {
            if (!out->refused) set_error("cannot open output '%s'", out_path);
            return false;
        }
        malloc_ptr<char> url(ffmpeg_file_url(out->write_path));
        AVDictionary* io_opts = nullptr;
        int rc = url ? av_dict_set(&io_opts, "protocol_whitelist", "file", 0) : AVERROR(ENOMEM);
        if (rc >= 0) rc = avio_open2(&oc->pb, url.get(), AVIO_FLAG_WRITE, nullptr, &io_opts);
        av_dict_free(&io_opts);
        if (rc < 0) {
            set_error("cannot open output '%s'", out_path);
            return false;
        }
    }
    if (avformat_write_header(oc, nullptr) < 0) {
        set_error("write_header failed for .%s", row.ext);
        return false;
    }
    return true;
}

// Hands back to the kernel the pages of a spent picture's rows as they are
// consumed, so that the picture and the encoder's frame are never both held
// whole. The block's first page, which holds the allocator's bookkeeping,
// is kept.
struct row_releaser {
    static constexpr uintptr_t k_page = 4096;
    uintptr_t base;
    size_t row;
    bool release;
    uintptr_t released;

    row_releaser(const picture& pic, bool spent)
        : base(reinterpret_cast<uintptr_t>(pic.pixels.get())),
          row(pic.row_bytes()),
          release(spent),
          released((base + k_page) & ~(k_page - 1))
    {
    }
    // Rows [0, rows) are no longer read.
    void consumed(int32_t rows)
    {
        if (!release) return;
        const uintptr_t done = (base + static_cast<size_t>(rows) * row) & ~(k_page - 1);
        if (done <= released) return;
        (void)madvise(reinterpret_cast<void*>(released), done - released, MADV_DONTNEED);
        released = done;
    }
};

// RGB to BGRA is a plain reordering of bytes (libswscale's conversion
// between these packed layouts gives the same bytes, by test), done here row
// by row so that a spent picture's pages go back as they are read.
void rgb_to_bgra_releasing(const picture& pic, AVFrame* f, bool release)
{
    constexpr int32_t k_rows_per_release = 64;
    const unsigned char* base = pic.pixels.get();
    const size_t row = pic.row_bytes();
    row_releaser releaser(pic, release);
    for (int32_t y = 0; y < pic.height; ++y) {
        const unsigned char* s = base + static_cast<size_t>(y) * row;
        uint8_t* d = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
        for (int32_t x = 0; x < pic.width; ++x, s += 3, d += 4) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = 255;
        }
        if ((y + 1) % k_rows_per_release == 0) releaser.consumed(y + 1);
    }
}

struct webp_picture {
    WebPPicture p;
    webp_picture() { (void)WebPPictureInit(&p); }
    ~webp_picture() { WebPPictureFree(&p); }
    webp_picture(const webp_picture&) = delete;
    webp_picture& operator=(const webp_picture&) = delete;
};

// libwebp codes a lossy picture as 4:2:0 YUV made from its RGB by its own
// conversion, which it would run on a whole BGRA frame. That conversion
// averages each pair of rows on its own, so run here on bands of an even
// number of rows it makes the very same planes, without the frame's 4 bytes
// per pixel beside the picture.
[[nodiscard]] bool rgb_to_webp_yuv_releasing(const picture& pic, AVFrame* f, bool release)
{
    constexpr int32_t k_band = 64;
    static_assert(k_band % 2 == 0, "bands must keep the row pairs of the conversion");
    const size_t row = pic.row_bytes();
    const int32_t chroma_width = (pic.width + 1) / 2;
    row_releaser releaser(pic, release);
    for (int32_t y = 0; y < pic.height; y += k_band) {
        const int32_t rows = std::min(k_band, pic.height - y);
        webp_picture band;
        band.p.use_argb = 0;
        band.p.width = pic.width;
        band.p.height = rows;
        const uint8_t* src = pic.pixels.get() + static_cast<size_t>(y) * row;
        const int stride = static_cast<int>(row);
        const int ok = pic.channels == 4 ? WebPPictureImportRGBA(&band.p, src, stride)
                                         : WebPPictureImportRGB(&band.p, src, stride);
        if (!ok) {
            set_error("out of memory");
            return false;
        }
        for (int32_t r = 0; r < rows; ++r)
            memcpy(f->data[0] + static_cast<ptrdiff_t>(y + r) * f->linesize[0],
                   band.p.y + static_cast<ptrdiff_t>(r) * band.p.y_stride, static_cast<size_t>(pic.width));
        for (int32_t r = 0; r < (rows + 1) / 2; ++r) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(y / 2 + r);
            memcpy(f->data[1] + at * f->linesize[1], band.p.u + static_cast<ptrdiff_t>(r) * band.p.uv_stride,
                   static_cast<size_t>(chroma_width));
            memcpy(f->data[2] + at * f->linesize[2], band.p.v + static_cast<ptrdiff_t>(r) * band.p.uv_stride,
                   static_cast<size_t>(chroma_width));
        }
        releaser.consumed(y + rows);
    }
    return true;
}

// The encoder's frame, filled from the picture in the encoder's layout.
[[nodiscard]] bool ff_fill_frame(const picture& pic, const AVCodecContext* cc, pixel_layout layout,
                                 const convopts& opts, bool spent, frame_ptr* frame)
{
    frame->reset(av_frame_alloc());
    AVFrame* f = frame->get();
    if (!f) {
        set_error("av_frame_alloc failed");
        return false;
    }
    f->format = cc->pix_fmt;
    f->width = cc->width;
    f->height = cc->height;
    if (av_frame_get_buffer(f, 32) < 0) {
        set_error("frame alloc failed");
        return false;
    }
    if (cc->pix_fmt == AV_PIX_FMT_PAL8 && opts.adaptive_palette) {
        // A palette built from the picture's colours, with a transparent
        // entry for pixels below half alpha; FFmpeg's GIF encoder writes the
        // entry of alpha 0 as the transparent one.
        int used = 0;
        int transparent = -1;
        if (!palette_adaptive(pic.pixels.get(), pic.width, pic.height, pic.channels, opts.dither != 0, f->data[0],
                              f->linesize[0], reinterpret_cast<uint32_t*>(f->data[1]), &used, &transparent))
            return false;
    } else if (cc->pix_fmt == AV_PIX_FMT_PAL8) {
        // The indices go straight into the frame's plane.
        if (!gif_quantize(&pic, f->data[0], f->linesize[0], reinterpret_cast<uint32_t*>(f->data[1]), nullptr)) {
            set_error("out of memory");
            return false;
        }
    } else if (layout == pixel_layout::webp_yuv420) {
        if (!rgb_to_webp_yuv_releasing(pic, f, spent)) return false;
    } else if (cc->pix_fmt == AV_PIX_FMT_BGRA && pic.channels == 3) {
        rgb_to_bgra_releasing(pic, f, spent);
    } else {
        const AVPixelFormat src_fmt = pic.has_alpha() ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
        // SWS_FULL_CHR_H_INP keeps the colour of the last column of an odd
        // width when chroma is subsampled.
        frame_ptr src = frame_borrowing(pic.pixels.get(), pic.width * pic.channels, pic.width, pic.height, src_fmt);
        if (!src) {
            set_error("out of memory");
            return false;
        }
        if (!scaler_convert_frame(src.get(), f, SWS_BICUBIC | SWS_FULL_CHR_H_INP)) {
            set_error("sws failed");
            return false;
        }
    }
    f->pts = 0;
    // The quantiser scale of a fixed-quality encoder travels on the frame.
    if (cc->flags & AV_CODEC_FLAG_QSCALE) f->quality = cc->global_quality;
    return true;
}

// Encodes the one frame and writes its packets and the trailer.
[[nodiscard]] bool ff_write_packets(AVCodecContext* cc, AVFormatContext* oc, const AVStream* st, AVFrame* frame)
{
    if (avcodec_send_frame(cc, frame) < 0) {
        set_error("send_frame failed");
        return false;
    }
    (void)avcodec_send_frame(cc, nullptr);
    packet_ptr pkt(av_packet_alloc());
    if (!pkt) {
        set_error("av_packet_alloc failed");
        return false;
    }
    while (avcodec_receive_packet(cc, pkt.get()) == 0) {
        av_packet_rescale_ts(pkt.get(), cc->time_base, st->time_base);
        pkt->stream_index = 0;
        const int rc = av_interleaved_write_frame(oc, pkt.get());
        av_packet_unref(pkt.get());
        if (rc < 0) {
            set_error("write_frame failed");
            return false;
        }
    }
    if (av_write_trailer(oc) < 0) {
        set_error("write_trailer failed");
        return false;
    }
    return true;
}

// Encodes the filled frame, closes the file (checked, so that a failed close
// is reported), runs the finishing steps on the complete file and renames it
// over the target.
[[nodiscard]] bool ff_write_and_commit(AVCodecContext* cc, AVFormatContext* oc, const AVStream* st, AVFrame* frame,
                                       output_file* out, const writer& row, const convopts& opts,
                                       const metadata& meta, int64_t* bytes)
{
    if (!ff_write_packets(cc, oc, st, frame)) return false;
    if (oc->pb && avio_closep(&oc->pb) < 0) {
        set_error("cannot write output '%s'", out->path);
        return false;
    }
    if (opts.icc == icc_mode::keep && meta.icc && row.embed_icc && !row.embed_icc(out->write_path, meta)) return false;
    if (row.finish && !row.finish(out->write_path, opts, meta)) return false;
    return output_commit(out, bytes);
}

}  // namespace

namespace {

using embed_fn = bool (*)(const unsigned char* file, size_t len, const unsigned char* icc, size_t icc_len,
                          unsigned char** out, size_t* out_len);

// Rewrites the complete file at path with the profile added by `embed`.
[[nodiscard]] bool embed_with(const char* path, const metadata& meta, embed_fn embed)
{
    byte_block file;
    if (!file_read_whole(path, 0, SIZE_MAX - 1, &file)) {
        set_error("cannot read back '%s'", path);
        return false;
    }
    unsigned char* out = nullptr;
    size_t out_len = 0;
    if (!embed(file.data.get(), file.len, meta.icc.data.get(), meta.icc.len, &out, &out_len)) return false;
    malloc_ptr<unsigned char> hold(out);
    if (!file_replace(path, out, out_len)) {
        set_error("cannot write output '%s'", path);
        return false;
    }
    return true;
}

bool png_embed(const unsigned char* file, size_t len, const unsigned char* icc, size_t icc_len, unsigned char** out,
               size_t* out_len)
{
    return png_add_metadata(file, len, icc, icc_len, nullptr, 0, out, out_len);
}

bool webp_embed(const unsigned char* file, size_t len, const unsigned char* icc, size_t icc_len, unsigned char** out,
                size_t* out_len)
{
    return webp_add_metadata(file, len, icc, icc_len, nullptr, 0, out, out_len);
}

}  // namespace

bool ff_embed_icc_tiff(const char* path, const metadata& meta) { return embed_with(path, meta, tiff_add_icc); }
bool ff_embed_icc_png(const char* path, const metadata& meta) { return embed_with(path, meta, png_embed); }
bool ff_embed_icc_jpeg(const char* path, const metadata& meta) { return embed_with(path, meta, jpeg_add_icc); }
bool ff_embed_icc_webp(const char* path, const metadata& meta) { return embed_with(path, meta, webp_embed); }

bool ff_writer_available(const writer& row) { return avcodec_find_encoder_by_name(row.encoder) != nullptr; }

void ff_tune_jpeg(AVCodecContext* ctx, const convopts& opts)
{
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = jpeg_qscale(opts.quality) * FF_QP2LAMBDA;
}

void ff_tune_webp(AVCodecContext* ctx, const convopts& opts)
{
    (void)av_opt_set_int(ctx->priv_data, "quality", opts.quality, 0);
    if (opts.lossless) (void)av_opt_set_int(ctx->priv_data, "lossless", 1, 0);
}

// Distance 0 is libjxl's lossless coding.
void ff_tune_jxl(AVCodecContext* ctx, const convopts& opts)
{
    (void)av_opt_set_double(ctx->priv_data, "distance", opts.lossless ? 0.0 : jxl_distance(opts.quality), 0);
}

int jpeg_qscale(int quality) { return std::clamp(31 - ((quality - 1) * 29) / 99, 2, 31); }

// The usual JPEG-quality-to-distance curve: 100 is lossless (distance 0),
// 90 is distance 1 (visually lossless), falling linearly by 0.09 per step
// to 6.4 at 30, then growing geometrically below 30 up to the encoder's
// limit of 15, reached at quality 8. Monotonic: less quality, more distance.
double jxl_distance(int quality)
{
    if (quality >= 100) return 0.0;
    double d = quality >= 30 ? 0.1 + (100 - quality) * 0.09 : 6.4 + std::pow(2.5, (30 - quality) / 5.0) / 6.25;
    return std::min(d, 15.0);
}

bool ff_save(const picture& pic, const metadata& meta, const char* out_path, const writer& row,
             const convopts& opts, int64_t* bytes, picture* spent)
{
    ffmpeg_setup();
    if (!sws_can_take(pic.width, pic.height, 4)) return false;
    pixel_layout layout = picture_real_alpha(pic) ? row.alpha_layout : row.opaque_layout;
    // A layout of subsampled chroma would lose colour before lossless
    // coding; the alpha layout keeps every pixel.
    if (opts.lossless && layout == pixel_layout::webp_yuv420) layout = row.alpha_layout;
    const AVPixelFormat pix_fmt = layout_format(layout);
    output_file out;
    malloc_ptr<char> url(ffmpeg_file_url(out_path));
    if (!url) {
        set_error("out of memory");
        return false;
    }
    // Declared in acquisition order: released frame, encoder, then the
    // output's I/O context and the output context, then (through `out`) a
    // partly written file.
    output_ctx_ptr oc;
    AVStream* st = nullptr;
    codec_ctx_ptr cc;
    frame_ptr frame;
    if (!ff_open_encoder(pic, row, pix_fmt, opts, url.get(), &oc, &st, &cc) ||
        !ff_open_output(oc.get(), out_path, row, &out) || !ff_fill_frame(pic, cc.get(), layout, opts, spent != nullptr, &frame))
        return false;
    if (spent) spent->pixels.reset();
    return ff_write_and_commit(cc.get(), oc.get(), st, frame.get(), &out, row, opts, meta, bytes);
}

bool ff_save_frame(AVFrame* frame, const metadata& meta, const char* out_path, const writer& row,
                   const convopts& opts, int64_t* bytes)
{
    ffmpeg_setup();
    if (!sws_can_take(frame->width, frame->height, 4)) return false;
    output_file out;
    malloc_ptr<char> url(ffmpeg_file_url(out_path));
    if (!url) {
        set_error("out of memory");
        return false;
    }
    // The same steps, in the same order, as ff_save after its frame is
    // filled. The encoder takes its sides from a picture record, which
    // needs no pixels for that.
    picture sides;
    sides.width = frame->width;
    sides.height = frame->height;
    output_ctx_ptr oc;
    AVStream* st = nullptr;
    codec_ctx_ptr cc;
    if (!ff_open_encoder(sides, row, static_cast<AVPixelFormat>(frame->format), opts, url.get(), &oc, &st, &cc) ||
        !ff_open_output(oc.get(), out_path, row, &out))
        return false;
    frame->pts = 0;
    if (cc->flags & AV_CODEC_FLAG_QSCALE) frame->quality = cc->global_quality;
    return ff_write_and_commit(cc.get(), oc.get(), st, frame, &out, row, opts, meta, bytes);
}
