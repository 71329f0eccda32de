// The default reading route: one still picture from anything libavformat
// opens and libavcodec decodes, converted to packed RGB24 or RGBA. Also
// FFmpeg's process-wide set-up and the rules for handing it paths.
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "core/av_holders.h"
#include "core/error.h"
#include "core/resize.h"
#include "core/scaler.h"
#include "formats/engines.h"
#include "formats/ffmpeg_paths.h"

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

// libswscale takes alpha wider than 8 bits down to 8 by rounding upward
// (65278, that is 254 * 257, becomes 255), so a barely transparent pixel
// would turn opaque. Such alpha is read again from the source and rounded to
// nearest into the converted RGBA frame. false when memory runs out.
[[nodiscard]] bool copy_wide_alpha(const AVFrame* src, uint8_t* dst, ptrdiff_t dst_stride)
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
        uint8_t* a = dst + static_cast<ptrdiff_t>(r) * dst_stride + 3;
        for (int c = 0; c < src->width; ++c, a += 4) *a = static_cast<uint8_t>((line.get()[c] * 255 + max / 2) / max);
    }
    return true;
}

// A demuxer that opens the name itself (image2, chosen by extension or by
// pattern characters in the name) has not touched the file when the open
// returns: check that the name fits its buffer and the file opens, so a
// missing file fails here like every other.
[[nodiscard]] bool nofile_demuxer_can_open(const char* url)
{
    if (strlen(url) > k_image2_url_max) return false;
    AVDictionary* raw_opts = ffmpeg_file_only_options();
    dict_ptr opts(raw_opts);
    if (!raw_opts) return false;
    AVIOContext* probe = nullptr;
    const int rc = avio_open2(&probe, url, AVIO_FLAG_READ, nullptr, &raw_opts);
    opts.release();
    opts.reset(raw_opts);
    avio_closep(&probe);
    return rc >= 0;
}

// Opens path as a local file through the demuxer FFmpeg picks (or the one
// the reader names).
[[nodiscard]] bool ff_open_input(const char* path, const reader& row, input_ctx_ptr* fmt)
{
    malloc_ptr<char> url(ffmpeg_file_url(path));
    AVDictionary* raw_opts = ffmpeg_file_only_options();
    dict_ptr opts(raw_opts);
    if (!url || !raw_opts) {
        set_error("out of memory");
        return false;
    }
    AVFormatContext* raw_fmt = nullptr;
    const AVInputFormat* forced = nullptr;
    if (row.demux_codec) {
        const AVCodec* codec = avcodec_find_decoder_by_name(row.demux_codec);
        raw_fmt = avformat_alloc_context();
        forced = av_find_input_format("image2");
        if (!raw_fmt || !forced || !codec) {
            avformat_free_context(raw_fmt);
            set_error("out of memory");
            return false;
        }
        raw_fmt->video_codec_id = codec->id;
    }
    // Options the demuxer did not take (pattern_type for a *_pipe one) come
    // back in raw_opts and are released with it. A failed open frees a
    // context allocated above.
    const int rc = avformat_open_input(&raw_fmt, url.get(), forced, &raw_opts);
    opts.release();
    opts.reset(raw_opts);
    if (rc < 0) {
        set_error("cannot open input '%s'", path);
        return false;
    }
    fmt->reset(raw_fmt);
    if (((*fmt)->iformat->flags & AVFMT_NOFILE) && !nofile_demuxer_can_open(url.get())) {
        set_error("cannot open input '%s'", path);
        return false;
    }
    return true;
}

// Per-stream decoder options: the pixel ceiling, so that FFmpeg's decoders
// refuse a larger frame before allocating it (the stream search decodes a
// frame too). One dictionary per stream, released with the holder.
struct stream_options {
    AVDictionary** dicts = nullptr;
    unsigned count = 0;
    ~stream_options()
    {
        for (unsigned i = 0; i < count; ++i) av_dict_free(&dicts[i]);
        av_free(dicts);
    }
};

// FFmpeg's decoders hold the frame they allocate to max_pixels with its
// width rounded up to their stride alignment, and a refused frame leaves
// no size to report. So they are given a guard, twice the ceiling but at
// least the default ceiling, against frames far beyond what memory should
// hold, while the exact ceiling is checked against the declared and the
// decoded sizes with its own message.
int64_t decoder_max_pixels(const convopts& opts)
{
    const int64_t twice = opts.max_pixels > INT64_MAX / 2 ? INT64_MAX : opts.max_pixels * 2;
    return twice > k_default_max_pixels ? twice : k_default_max_pixels;
}

[[nodiscard]] bool ceiling_options(const convopts& opts, unsigned streams, stream_options* out)
{
    if (opts.max_pixels <= 0 || streams == 0) return true;
    out->dicts = static_cast<AVDictionary**>(av_calloc(streams, sizeof(AVDictionary*)));
    if (!out->dicts) return false;
    out->count = streams;
    for (unsigned i = 0; i < streams; ++i)
        if (av_dict_set_int(&out->dicts[i], "max_pixels", decoder_max_pixels(opts), 0) < 0) return false;
    return true;
}

// Whether the demuxer's header already names the codec of the first video
// stream. The stream search then only learns the picture's format, and
// does so by decoding the whole picture, which the decoder then does again.
// (The image demuxers mark themselves as able to add streams later, but
// only ever have their one; the frame is read from the first video stream
// either way.)
[[nodiscard]] bool video_codec_known(const AVFormatContext* fmt)
{
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* par = fmt->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) return par->codec_id != AV_CODEC_ID_NONE && par->codec_id != AV_CODEC_ID_PROBE;
    }
    return false;
}

// The first video stream's decoder, opened, once its declared size (where
// the header gives one) is known to be within the ceiling.
[[nodiscard]] bool ff_open_decoder(const char* path, AVFormatContext* fmt, const convopts& opts, codec_ctx_ptr* ctx,
                                   int* index)
{
    if (!video_codec_known(fmt)) {
        stream_options search;
        if (!ceiling_options(opts, fmt->nb_streams, &search)) {
            set_error("out of memory");
            return false;
        }
        if (avformat_find_stream_info(fmt, search.dicts) < 0) {
            set_error("avformat_find_stream_info failed for '%s'", path);
            return false;
        }
    }
    *index = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            *index = static_cast<int>(i);
            break;
        }
    }
    if (*index < 0) {
        set_error("no video stream in '%s'", path);
        return false;
    }
    const AVCodecParameters* par = fmt->streams[*index]->codecpar;
    if (!pixels_allowed(par->width, par->height, opts)) return false;
    // The image2 demuxer names SVG by extension; its renderer may read the
    // files a picture refers to, so SVG is not read at all.
    if (par->codec_id == AV_CODEC_ID_SVG) {
        set_error("cannot open input '%s'", path);
        return false;
    }
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) {
        set_error("no ffmpeg decoder for codec %d", static_cast<int>(par->codec_id));
        return false;
    }
    ctx->reset(avcodec_alloc_context3(decoder));
    if (!*ctx) {
        set_error("avcodec_alloc_context3 failed");
        return false;
    }
    (void)avcodec_parameters_to_context(ctx->get(), par);
    if (opts.max_pixels > 0) (*ctx)->max_pixels = decoder_max_pixels(opts);
    if (avcodec_open2(ctx->get(), decoder, nullptr) < 0) {
        set_error("avcodec_open2 failed");
        return false;
    }
    return true;
}

// Reads packets of stream `index` until the decoder yields a frame of
// positive width. No flush packet is sent: a still picture comes out of its
// own packet.
[[nodiscard]] bool read_first_frame(const char* path, AVFormatContext* fmt, AVCodecContext* ctx, int index,
                                    const convopts& opts, AVFrame* frame)
{
    packet_ptr pkt(av_packet_alloc());
    if (!pkt) {
        set_error("out of memory");
        return false;
    }
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index != index || avcodec_send_packet(ctx, pkt.get()) < 0) {
            av_packet_unref(pkt.get());
            continue;
        }
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (frame->width > 0) {
                av_packet_unref(pkt.get());
                return true;
            }
        }
        av_packet_unref(pkt.get());
    }
    // A decoder that read the sides from the header and then refused the
    // frame at its guard: the ceiling says why, in its own words.
    if (!pixels_allowed(ctx->width, ctx->height, opts)) return false;
    set_error("no decodable frame in '%s'", path);
    return false;
}

// The decoded frame as a packed RGB or RGBA picture: RGBA exactly when some
// pixel is not fully opaque.
[[nodiscard]] bool ff_frame_to_picture(const AVFrame* frame, const convopts& opts, picture* pic)
{
    const int width = frame->width;
    const int height = frame->height;
    if (!pixels_allowed(width, height, opts) || !sws_can_take(width, height, 4)) return false;
    // The decoder's planes are read by libswscale too, at their own widths.
    for (int i = 0; i < 4 && frame->data[i]; ++i)
        if (frame->linesize[i] != 0 && !sws_can_take(std::abs(static_cast<int64_t>(frame->linesize[i])), height, 1))
            return false;
    const int offset = packed_alpha_offset(frame->format);
    // Formats other than the four packed ones go through RGBA when they may
    // hold transparency; the converted alpha then decides.
    const bool scan_after = offset < 0 && format_may_carry_alpha(frame);
    bool alpha = offset >= 0 && rows_have_alpha(frame->data[0], frame->linesize[0], width, height, 4, offset);
    const AVPixelFormat target = (alpha || scan_after) ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;

    // Converted once, into the picture's own block. libswscale's converters
    // write whole blocks of pixels and leave the last columns of a row
    // unwritten when the row is not padded, so the rows are converted at a
    // padded, aligned stride and packed in place afterwards.
    const int channels = target == AV_PIX_FMT_RGBA ? 4 : 3;
    const size_t packed = static_cast<size_t>(width) * static_cast<size_t>(channels);
    const size_t stride = (packed + 63) & ~size_t{63};
    if (static_cast<uint64_t>(stride) * static_cast<uint64_t>(height) > SIZE_MAX - k_pixel_slack) {
        set_error("out of memory");
        return false;
    }
    // Aligned for the converters' block writes.
    unsigned char* raw = pixel_memory(stride * static_cast<size_t>(height) + k_pixel_slack);
    if (!raw) {
        set_error("out of memory");
        return false;
    }
    picture out;
    out.pixels.reset(raw);
    out.width = width;
    out.height = height;
    out.channels = channels;
    unsigned char* block = out.pixels.get();
    if (!scaler_convert(frame, block, static_cast<int>(stride), width, height, target, SWS_BICUBIC)) return false;
    if (scan_after) {
        if (!copy_wide_alpha(frame, block, static_cast<ptrdiff_t>(stride))) {
            set_error("out of memory");
            return false;
        }
        alpha = rows_have_alpha(block, static_cast<ptrdiff_t>(stride), width, height, 4, 3);
    }
    // Each row moves to a lower address, so a forward pass never overwrites
    // a row it has yet to move.
    for (int r = 1; r < height; ++r) memmove(block + static_cast<size_t>(r) * packed, block + static_cast<size_t>(r) * stride, packed);
    memset(block + static_cast<size_t>(height) * packed, 0, k_pixel_slack);
    // Converted through RGBA but fully opaque: keep R, G, B only.
    if (scan_after && !alpha) picture_drop_alpha(&out);
    *pic = std::move(out);
    return true;
}

// The profile FFmpeg's decoder found in the file (PNG, TIFF, JPEG, and
// others), kept in the record.
void ff_take_icc(const AVFrame* frame, metadata* meta)
{
    const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_ICC_PROFILE);
    if (!sd || sd->size == 0) return;
    meta->icc.data.reset(static_cast<unsigned char*>(malloc(sd->size)));
    if (!meta->icc.data) return;
    memcpy(meta->icc.data.get(), sd->data, sd->size);
    meta->icc.len = sd->size;
}

[[nodiscard]] bool ff_decode_first(const char* path, const reader& row, const convopts& opts, picture* pic,
                                   metadata* meta)
{
    // Declared so that the release order is: decoder context, decoded
    // frame, format context.
    input_ctx_ptr fmt;
    frame_ptr frame(av_frame_alloc());
    codec_ctx_ptr ctx;
    if (!frame) {
        set_error("out of memory");
        return false;
    }
    if (row.refuse && row.refuse(path)) {
        set_error("no decodable frame in '%s'", path);
        return false;
    }
    int index = -1;
    if (!ff_open_input(path, row, &fmt) || !ff_open_decoder(path, fmt.get(), opts, &ctx, &index) ||
        !read_first_frame(path, fmt.get(), ctx.get(), index, opts, frame.get()) ||
        !ff_frame_to_picture(frame.get(), opts, pic))
        return false;
    ff_take_icc(frame.get(), meta);
    return true;
}

}  // namespace

void ffmpeg_setup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_QUIET);
    });
}

char* ffmpeg_file_url(const char* path)
{
    static constexpr char prefix[] = "file:";
    size_t n = strlen(path);
    char* url = static_cast<char*>(malloc(sizeof prefix + n));
    if (!url) return nullptr;
    memcpy(url, prefix, sizeof prefix - 1);
    memcpy(url + sizeof prefix - 1, path, n + 1);
    return url;
}

// The demuxers pixmill reads pictures through: still-image formats only.
// FFmpeg picks a demuxer from the content, so without this list a text file
// named up.png holding a concat list or a playlist would be opened as one,
// and would read the files it names. SVG is left out: its renderer may load
// the files a picture refers to.
constexpr char k_image_demuxers[] =
    "image2,apng,gif,gif_pipe,ico,bmp_pipe,cri_pipe,dds_pipe,dpx_pipe,exr_pipe,gem_pipe,j2k_pipe,jpeg_pipe,"
    "jpegls_pipe,jpegxl_pipe,pam_pipe,pbm_pipe,pcx_pipe,pfm_pipe,pgm_pipe,pgmyuv_pipe,pgx_pipe,phm_pipe,"
    "photocd_pipe,pictor_pipe,png_pipe,ppm_pipe,psd_pipe,qdraw_pipe,qoi_pipe,sgi_pipe,sunrast_pipe,tiff_pipe,"
    "vbn_pipe,webp_pipe,xbm_pipe,xpm_pipe,xwd_pipe";

AVDictionary* ffmpeg_file_only_options()
{
    AVDictionary* d = nullptr;
    if (av_dict_set(&d, "protocol_whitelist", "file", 0) < 0 || av_dict_set(&d, "pattern_type", "none", 0) < 0 ||
        av_dict_set(&d, "format_whitelist", k_image_demuxers, 0) < 0) {
        av_dict_free(&d);
        return nullptr;
    }
    return d;
}

bool ff_can_decode_jxl() { return avcodec_find_decoder_by_name("libjxl") != nullptr; }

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

bool ff_load(const char* path, const reader& row, const convopts& opts, picture* pic, metadata* meta)
{
    ffmpeg_setup();
    if (!ff_decode_first(path, row, opts, pic, meta)) {
        if (error_is_empty()) set_error("ffmpeg decode failed");
        return false;
    }
    // After every FFmpeg object of the decode has been released.
    if (row.after_load) row.after_load(path, meta);
    return true;
}

const char* ff_version() { return av_version_info(); }

bool ff_input_open(const char* path, const reader& row, input_ctx_ptr* fmt) { return ff_open_input(path, row, fmt); }
