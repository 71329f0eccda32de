// The default decoding route: one still picture from anything libavformat
// opens and libavcodec decodes, converted to packed RGB24 or RGBA.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "core/error.h"
#include "core/ffmpeg_util.h"
#include "core/handles.h"
#include "core/routing.h"
#include "decode/engines.h"

namespace {

// image2 copies the URL into a 1024-byte buffer and opens that copy itself,
// so a longer name would be cut and could name some other file.
constexpr size_t k_image2_url_max = 1023;

// The offset of the alpha byte within each pixel of the four packed 8-bit
// layouts, or -1 for every other format.
int packed_alpha_offset(int fmt)
{
    switch (fmt) {
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_BGRA:
        return 3;
    case AV_PIX_FMT_ARGB:
    case AV_PIX_FMT_ABGR:
        return 0;
    default:
        return -1;
    }
}

// Whether a format other than the four packed ones can carry transparency:
// the descriptor's alpha flag, or a palette with an entry below 255. A
// palette whose entries are all opaque cannot produce a transparent pixel,
// so it skips the RGBA detour.
bool format_may_carry_alpha(const AVFrame* frame)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (!desc) return false;
    if (desc->flags & AV_PIX_FMT_FLAG_PAL) {
        if (!frame->data[1]) return false;
        // 256 native-endian 0xAARRGGBB entries.
        const auto* pal = reinterpret_cast<const uint32_t*>(frame->data[1]);
        for (int i = 0; i < 256; ++i)
            if ((pal[i] >> 24) != 0xff) return true;
        return false;
    }
    return (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

// 1 when some pixel's alpha byte (at `offset` within 4-byte pixels of plane
// 0) is not 255. Rows are stepped by the line size, which may be negative.
bool plane_has_alpha(const uint8_t* plane, int linesize, int width, int height, int offset)
{
    for (int r = 0; r < height; ++r) {
        const uint8_t* a = plane + static_cast<ptrdiff_t>(r) * linesize + offset;
        for (int c = 0; c < width; ++c, a += 4)
            if (*a != 255) return true;
    }
    return false;
}

// libswscale takes alpha wider than 8 bits down to 8 by rounding upward
// (65278, that is 254 * 257, becomes 255), so a barely transparent pixel
// would turn opaque. Such alpha is read again from the source and rounded to
// nearest into the converted RGBA frame. false when memory runs out.
[[nodiscard]] bool copy_wide_alpha(const AVFrame* src, AVFrame* dst)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(src->format));
    if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_ALPHA) || (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_FLOAT)))
        return true;
    const int comp = desc->nb_components - 1;  // alpha is always the last component
    const int depth = desc->comp[comp].depth;
    if (depth <= 8 || depth > 16) return true;
    malloc_ptr<uint32_t> line(static_cast<uint32_t*>(malloc(static_cast<size_t>(src->width) * sizeof(uint32_t))));
    if (!line) return false;
    const uint32_t max = (1u << depth) - 1;
    const uint8_t* planes[4] = {src->data[0], src->data[1], src->data[2], src->data[3]};
    for (int r = 0; r < src->height; ++r) {
        av_read_image_line2(line.get(), planes, src->linesize, desc, 0, r, comp,
                            src->width, 0, sizeof(uint32_t));
        uint8_t* a = dst->data[0] + static_cast<ptrdiff_t>(r) * dst->linesize[0] + 3;
        for (int c = 0; c < src->width; ++c, a += 4) *a = static_cast<uint8_t>((line.get()[c] * 255 + max / 2) / max);
    }
    return true;
}

// Reads packets of stream `index` until the decoder yields a frame of
// positive width. No flush packet is sent: a still picture comes out of its
// own packet.
[[nodiscard]] int read_first_frame(const char* path, AVFormatContext* fmt, AVCodecContext* ctx, int index,
                                   AVFrame* frame)
{
    packet_ptr pkt(av_packet_alloc());
    if (!pkt) {
        set_error("out of memory");
        return 0;
    }
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index != index || avcodec_send_packet(ctx, pkt.get()) < 0) {
            av_packet_unref(pkt.get());
            continue;
        }
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (frame->width > 0) {
                av_packet_unref(pkt.get());
                return 1;
            }
        }
        av_packet_unref(pkt.get());
    }
    set_error("no decodable frame in '%s'", path);
    return 0;
}

// FFmpeg 5.1's libjxl wrapper loops for ever when libjxl asks for more
// input while holding on to bytes it has not taken: it hands libjxl the same
// bytes again and again. That happens when a .jxl file ends inside one of the
// structures libjxl reads only whole: the codestream signature (the single
// byte FF), the 12-byte container signature (any file shorter than that
// which starts with a zero byte), or a box header of the container (8
// bytes, 16 with a 64-bit size). Such a file holds no picture, so it is
// refused before FFmpeg sees it. A file cut anywhere else fails in libjxl
// as it should.
bool jxl_ends_in_a_header(const char* path)
{
    static const unsigned char k_container[12] = {0x00, 0x00, 0x00, 0x0C, 0x4A, 0x58,
                                                  0x4C, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    file_ptr f(fopen(path, "rb"));
    if (!f) return false;
    unsigned char head[16];
    size_t n = fread(head, 1, sizeof k_container, f.get());
    if (n == 0) return false;
    if (n == 1 && head[0] == 0xFF) return true;
    // libjxl takes a leading zero byte for the start of a container and
    // waits for all 12 signature bytes before it looks at them.
    if (n < sizeof k_container) return head[0] == 0x00;
    if (memcmp(head, k_container, n) != 0) return false;
    // Box headers one after another; the box contents are skipped.
    for (;;) {
        n = fread(head, 1, 8, f.get());
        if (n == 0) return false;
        if (n < 8) return true;
        uint64_t box = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) | head[3];
        uint64_t header = 8;
        if (box == 1) {
            if (fread(head + 8, 1, 8, f.get()) < 8) return true;
            box = 0;
            for (int i = 8; i < 16; ++i) box = (box << 8) | head[i];
            header = 16;
        }
        // Size 0 runs to the end of the file; a size below its own header
        // is refused by libjxl itself.
        if (box == 0 || box < header) return false;
        const uint64_t skip = box - header;
        if (skip > static_cast<uint64_t>(INT64_MAX) || fseeko(f.get(), static_cast<off_t>(skip), SEEK_CUR) != 0)
            return false;
    }
}

[[nodiscard]] int ff_decode_frame(const char* path, imgbuf* img)
{
    // Declared so that the release order is: destination frame, decoder
    // context, decoded frame, format context.
    input_ctx_ptr fmt;
    frame_ptr frame(av_frame_alloc());
    codec_ctx_ptr ctx;
    frame_ptr dst;
    if (!frame) {
        set_error("out of memory");
        return 0;
    }

    {
        malloc_ptr<char> url(ffmpeg_file_url(path));
        AVDictionary* raw_opts = ffmpeg_file_only_options();
        dict_ptr opts(raw_opts);
        if (!url || !raw_opts) {
            set_error("out of memory");
            return 0;
        }
        AVFormatContext* raw_fmt = nullptr;
        const AVInputFormat* forced = nullptr;
        char ext[k_ext_size];
        path_lower_ext(path, ext);
        if (strcmp(ext, "jxl") == 0 && jxl_ends_in_a_header(path)) {
            set_error("no decodable frame in '%s'", path);
            return 0;
        }
        // TGA has no signature, so libavformat finds it only by the ".tga"
        // extension; ".targa", which we read and write, is named for it.
        if (strcmp(ext, "targa") == 0) {
            raw_fmt = avformat_alloc_context();
            forced = av_find_input_format("image2");
            if (!raw_fmt || !forced) {
                avformat_free_context(raw_fmt);
                set_error("out of memory");
                return 0;
            }
            raw_fmt->video_codec_id = AV_CODEC_ID_TARGA;
        }
        // Options the demuxer did not take (pattern_type for a *_pipe one)
        // come back in raw_opts and are released with it. A failed open
        // frees a context allocated above.
        const int rc = avformat_open_input(&raw_fmt, url.get(), forced, &raw_opts);
        opts.release();
        opts.reset(raw_opts);
        if (rc < 0) {
            set_error("cannot open input '%s'", path);
            return 0;
        }
        fmt.reset(raw_fmt);
        // A demuxer that opens the name itself (image2, chosen by extension
        // or by pattern characters in the name) has not touched the file yet:
        // check now that the name fits its buffer and the file opens, so a
        // missing file fails here like every other.
        if (fmt->iformat->flags & AVFMT_NOFILE) {
            AVIOContext* probe = nullptr;
            AVDictionary* probe_opts = ffmpeg_file_only_options();
            if (!probe_opts) {
                set_error("out of memory");
                return 0;
            }
            const int probe_rc = strlen(url.get()) > k_image2_url_max
                                     ? -1
                                     : avio_open2(&probe, url.get(), AVIO_FLAG_READ, nullptr, &probe_opts);
            av_dict_free(&probe_opts);
            avio_closep(&probe);
            if (probe_rc < 0) {
                set_error("cannot open input '%s'", path);
                return 0;
            }
        }
    }

    if (avformat_find_stream_info(fmt.get(), nullptr) < 0) {
        set_error("avformat_find_stream_info failed for '%s'", path);
        return 0;
    }
    int index = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0) {
        set_error("no video stream in '%s'", path);
        return 0;
    }
    const AVCodecParameters* par = fmt->streams[index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) {
        set_error("no ffmpeg decoder for codec %d", static_cast<int>(par->codec_id));
        return 0;
    }
    ctx.reset(avcodec_alloc_context3(decoder));
    if (!ctx) {
        set_error("avcodec_alloc_context3 failed");
        return 0;
    }
    (void)avcodec_parameters_to_context(ctx.get(), par);
    if (avcodec_open2(ctx.get(), decoder, nullptr) < 0) {
        set_error("avcodec_open2 failed");
        return 0;
    }
    if (!read_first_frame(path, fmt.get(), ctx.get(), index, frame.get())) return 0;

    const int width = frame->width;
    const int height = frame->height;
    const int offset = packed_alpha_offset(frame->format);
    // Formats other than the four packed ones go through RGBA when they may
    // hold transparency; the converted alpha then decides.
    const bool scan_after = offset < 0 && format_may_carry_alpha(frame.get());
    bool alpha = false;
    if (offset >= 0) alpha = plane_has_alpha(frame->data[0], frame->linesize[0], width, height, offset);
    const AVPixelFormat target = (alpha || scan_after) ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;

    dst.reset(av_frame_alloc());
    if (!dst) {
        set_error("out of memory");
        return 0;
    }
    dst->format = target;
    dst->width = width;
    dst->height = height;
    if (av_frame_get_buffer(dst.get(), 0) < 0) {
        set_error("frame alloc failed");
        return 0;
    }
    {
        sws_ptr sws(sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format), width, height, target,
                                   SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!sws) {
            set_error("sws_getContext failed");
            return 0;
        }
        (void)sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst->data, dst->linesize);
    }
    if (scan_after && !copy_wide_alpha(frame.get(), dst.get())) {
        set_error("out of memory");
        return 0;
    }
    if (scan_after) alpha = plane_has_alpha(dst->data[0], dst->linesize[0], dst->width, dst->height, 3);

    const int bpp = alpha ? 4 : 3;
    unsigned char* pixels = pixel_block_alloc(dst->width, dst->height, bpp);
    if (!pixels) {
        set_error("out of memory");
        return 0;
    }
    const size_t row = static_cast<size_t>(dst->width) * static_cast<size_t>(bpp);
    const uint8_t* src_row = dst->data[0];
    if (target == AV_PIX_FMT_RGBA && !alpha) {
        // Converted through RGBA but fully opaque: keep R, G, B only.
        for (int r = 0; r < dst->height; ++r, src_row += dst->linesize[0]) {
            unsigned char* out = pixels + static_cast<size_t>(r) * row;
            for (int c = 0; c < dst->width; ++c) memcpy(out + 3 * c, src_row + 4 * c, 3);
        }
    } else {
        for (int r = 0; r < dst->height; ++r, src_row += dst->linesize[0])
            memcpy(pixels + static_cast<size_t>(r) * row, src_row, row);
    }
    img->pixels = pixels;
    img->width = dst->width;
    img->height = dst->height;
    img->has_alpha = alpha ? 1 : 0;
    snprintf(img->engine, sizeof img->engine, "%s", "ffmpeg");
    return 1;
}

}  // namespace

int ff_decode(const char* path, imgbuf* img)
{
    // probe and batch reach this route without the pipeline's own call.
    ffmpeg_quiet_once();
    if (!ff_decode_frame(path, img)) {
        if (error_is_empty()) set_error("ffmpeg decode failed");
        return 0;
    }
    // After every FFmpeg object of the decode has been released.
    char ext[k_ext_size];
    path_lower_ext(path, ext);
    if (strcmp(ext, "jpg") == 0 || strcmp(ext, "jpeg") == 0) jpeg_scan_metadata(path, img);
    return 1;
}
