/*
 * Encodes RGBA pixels into media files through FFmpeg and reads back the pixel format a file
 * decodes to. Frames pass from fill_frame, which converts them to the encoder's format, through
 * the encoder and drain into the muxer opened by open_output. Two further writers bypass encoding:
 * one muxes a raw packet with no known codec, the other lays out a silent WAV by hand. The holders
 * free the FFmpeg objects on early returns, so a failure simply ends the function, possibly
 * leaving a partial file behind.
 */
#include "support/ff_fixture.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <map>

#include "core/av_holders.h"

namespace {

// Byte order of the packed 8-bit layouts, converted by hand so that the
// fixtures hold exactly the bytes the test asked for.
struct packed_layout {
    AVPixelFormat fmt;
    int bpp;
    // For BGRA the order 2, 1, 0, 3 writes blue, green, red, alpha. In the three-byte layouts the
    // fourth number is not read.
    int order[4];  // source RGBA channel for each output byte
};
constexpr packed_layout k_packed[] = {
    {AV_PIX_FMT_RGBA, 4, {0, 1, 2, 3}}, {AV_PIX_FMT_BGRA, 4, {2, 1, 0, 3}}, {AV_PIX_FMT_ARGB, 4, {3, 0, 1, 2}},
    {AV_PIX_FMT_ABGR, 4, {3, 2, 1, 0}}, {AV_PIX_FMT_RGB24, 3, {0, 1, 2, 0}}, {AV_PIX_FMT_BGR24, 3, {2, 1, 0, 0}},
};

// Builds an exact palette with no quantising: colours get indices in order of first appearance,
// and a 257th distinct colour makes it fail.
bool fill_pal8(AVFrame* f, const bytes& rgba)
{
    std::map<uint32_t, int> index;
    auto* pal = reinterpret_cast<uint32_t*>(f->data[1]);
    // Unused palette slots become transparent black instead of leftover memory, which keeps the
    // output repeatable.
    memset(pal, 0, 256 * 4);
    for (int y = 0; y < f->height; ++y)
        for (int x = 0; x < f->width; ++x) {
            const unsigned char* p = &rgba[(static_cast<size_t>(y) * f->width + x) * 4];
            // FFmpeg palette entries are native 32-bit words with alpha on top, so opaque red is
            // 0xFFFF0000. Alpha is part of the key: the same colour at two opacities takes two
            // slots.
            const uint32_t argb = (uint32_t{p[3]} << 24) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
            auto it = index.find(argb);
            if (it == index.end()) {
                if (index.size() == 256) return false;
                const int i = static_cast<int>(index.size());
                it = index.emplace(argb, i).first;
                pal[i] = argb;
            }
            // Rows are stepped by linesize, which may exceed the width because of alignment
            // padding.
            f->data[0][static_cast<ptrdiff_t>(y) * f->linesize[0] + x] = static_cast<uint8_t>(it->second);
        }
    return true;
}

// Tries the exact conversions first and leaves the remaining formats to libswscale. The input must
// be tightly packed RGBA of exactly the frame's size; an empty or short buffer is refused before
// any pixel is read.
bool fill_frame(AVFrame* f, const bytes& rgba)
{
    const size_t n = static_cast<size_t>(f->width) * f->height * 4;
    if (rgba.size() != n) return false;
    if (f->format == AV_PIX_FMT_PAL8) return fill_pal8(f, rgba);
    for (const auto& l : k_packed) {
        if (l.fmt != f->format) continue;
        for (int y = 0; y < f->height; ++y)
            for (int x = 0; x < f->width; ++x) {
                const unsigned char* s = &rgba[(static_cast<size_t>(y) * f->width + x) * 4];
                uint8_t* d = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0] + x * l.bpp;
                for (int c = 0; c < l.bpp; ++c) d[c] = s[l.order[c]];
            }
        return true;
    }
    if (f->format == AV_PIX_FMT_YA8 || f->format == AV_PIX_FMT_RGBA64BE) {
        // Grey is taken from R; 16-bit samples are v * 257, so v comes back.
        const bool wide = f->format == AV_PIX_FMT_RGBA64BE;
        for (int y = 0; y < f->height; ++y)
            for (int x = 0; x < f->width; ++x) {
                const unsigned char* s = &rgba[(static_cast<size_t>(y) * f->width + x) * 4];
                uint8_t* d = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0] + x * (wide ? 8 : 2);
                if (wide) {
                    // Both bytes of a sample get the same value, so 0x80 becomes 0x8080, which is
                    // 128 * 257, and byte order makes no difference.
                    for (int c = 0; c < 8; ++c) d[c] = s[c / 2];
                } else {
                    d[0] = s[0];
                    d[1] = s[3];
                }
            }
        return true;
    }
    // libswscale reads past the end of a packed source: give it slack.
    bytes src(n + 64, 0);
    memcpy(src.data(), rgba.data(), n);
    sws_ptr sws(sws_getContext(f->width, f->height, AV_PIX_FMT_RGBA, f->width, f->height,
                               static_cast<AVPixelFormat>(f->format), SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT,
                               nullptr, nullptr, nullptr));
    if (!sws) return false;
    const uint8_t* planes[4] = {src.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {f->width * 4, 0, 0, 0};
    // sws_scale returns the number of rows it produced, so anything but the full height counts as
    // failure.
    if (sws_scale(sws.get(), planes, strides, 0, f->height, f->data, f->linesize) != f->height) return false;
    if (f->format == AV_PIX_FMT_YUVA420P) {
        // libswscale turns an alpha of 254 into 255 here; the alpha plane is
        // full size, so it is copied exactly.
        for (int y = 0; y < f->height; ++y)
            for (int x = 0; x < f->width; ++x)
                f->data[3][static_cast<ptrdiff_t>(y) * f->linesize[3] + x] =
                    rgba[(static_cast<size_t>(y) * f->width + x) * 4 + 3];
    }
    return true;
}

// Moves the packets the encoder has ready into the muxer. Called after each frame and once more
// after the flush, since an encoder may hold frames back and return several packets later.
bool drain(AVCodecContext* enc, AVFormatContext* oc, AVStream* st)
{
    packet_ptr pkt(av_packet_alloc());
    if (!pkt) return false;
    for (;;) {
        const int rc = avcodec_receive_packet(enc, pkt.get());
        // EAGAIN means the encoder wants another frame, and EOF means it has been flushed empty;
        // both are normal ends here.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        // Writing the header may replace the stream's time base. If a muxer picks 1/1000, a
        // timestamp of 3 in tenths of a second has to become 300.
        av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
        pkt->stream_index = st->index;
        if (av_interleaved_write_frame(oc, pkt.get()) < 0) return false;
    }
}

// An output context for `muxer` writing the literal file at path.
output_ctx_ptr open_output(const std::string& path, const char* muxer)
{
    const AVOutputFormat* ofmt = av_guess_format(muxer, nullptr, nullptr);
    // Muxers flagged NOFILE do their own output and must not be given an opened file.
    if (!ofmt || (ofmt->flags & AVFMT_NOFILE)) return nullptr;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, ofmt, nullptr, nullptr) < 0 || !raw) return nullptr;
    output_ctx_ptr oc(raw);
    // The explicit protocol stops a colon in the path from being taken for a protocol name.
    const std::string url = "file:" + path;
    if (avio_open(&oc->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) return nullptr;
    return oc;
}

// Appends the low n bytes of v, lowest first; n must be at most 4, the width of v.
void put_le(bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

// The order is fixed by FFmpeg: the encoder is opened before its parameters are copied to the
// stream, the header precedes the packets, and the trailer follows the flush. Frames are shown for
// a tenth of a second each. An empty list still writes header and trailer if the encoder and muxer
// accept that.
bool write_ff_frames(const std::string& path, const char* muxer, const char* encoder, const char* pix_fmt,
                     int width, int height, const std::vector<bytes>& frames)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    const AVPixelFormat pf = av_get_pix_fmt(pix_fmt);
    if (!codec || pf == AV_PIX_FMT_NONE) return false;
    output_ctx_ptr oc = open_output(path, muxer);
    if (!oc) return false;
    codec_ctx_ptr enc(avcodec_alloc_context3(codec));
    if (!enc) return false;
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = pf;
    enc->time_base = AVRational{1, 10};
    enc->framerate = AVRational{10, 1};
    // Such containers keep codec headers once in the file header instead of in the packets. The
    // flag must be set before the encoder is opened to have an effect.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) return false;
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, enc.get()) < 0) return false;
    st->time_base = enc->time_base;
    if (avformat_write_header(oc.get(), nullptr) < 0) return false;
    int64_t pts = 0;
    for (const bytes& rgba : frames) {
        frame_ptr f(av_frame_alloc());
        if (!f) return false;
        f->format = pf;
        f->width = width;
        f->height = height;
        if (av_frame_get_buffer(f.get(), 0) < 0 || !fill_frame(f.get(), rgba)) return false;
        f->pts = pts++;
        if (avcodec_send_frame(enc.get(), f.get()) < 0 || !drain(enc.get(), oc.get(), st)) return false;
    }
    // A null frame starts the flush; without it, frames still delayed in the encoder would be
    // missing from the file.
    if (avcodec_send_frame(enc.get(), nullptr) < 0 || !drain(enc.get(), oc.get(), st)) return false;
    if (av_write_trailer(oc.get()) < 0) return false;
    // Closing flushes the last buffered bytes, so a write error that shows up this late still
    // makes the result false.
    return avio_closep(&oc->pb) == 0;
}

bool write_ff_image(const std::string& path, const char* muxer, const char* encoder, const char* pix_fmt,
                    int width, int height, const bytes& rgba)
{
    return write_ff_frames(path, muxer, encoder, pix_fmt, width, height, {rgba});
}

// Makes a file whose container is valid but whose video stream names no codec. No encoder is
// involved: the stream parameters are set by hand and one key packet of filler bytes follows.
bool write_unknown_codec_video(const std::string& path)
{
    output_ctx_ptr oc = open_output(path, "nut");
    if (!oc) return false;
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    if (!st) return false;
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_NONE;
    st->codecpar->codec_tag = MKTAG('Q', 'Z', 'Q', 'Z');
    st->codecpar->width = 4;
    st->codecpar->height = 4;
    st->time_base = AVRational{1, 10};
    if (avformat_write_header(oc.get(), nullptr) < 0) return false;
    packet_ptr pkt(av_packet_alloc());
    // av_new_packet allocates the payload, which av_interleaved_write_frame then takes over.
    if (!pkt || av_new_packet(pkt.get(), 16) < 0) return false;
    memset(pkt->data, 0x5a, 16);
    pkt->stream_index = st->index;
    pkt->pts = pkt->dts = 0;
    pkt->flags |= AV_PKT_FLAG_KEY;
    if (av_interleaved_write_frame(oc.get(), pkt.get()) < 0) return false;
    if (av_write_trailer(oc.get()) < 0) return false;
    return avio_closep(&oc->pb) == 0;
}

bool write_wav_silence(const std::string& path, int samples)
{
    const uint32_t data_bytes = static_cast<uint32_t>(samples) * 2;
    const auto put_text = [](bytes& out, const char* text) {
        for (const char* c = text; *c; ++c) out.push_back(static_cast<unsigned char>(*c));
    };
    bytes b;
    put_text(b, "RIFF");
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36. For 8000 samples it is 36 + 16000 = 16036.
    put_le(b, 36 + data_bytes, 4);
    put_text(b, "WAVEfmt ");
    put_le(b, 16, 4);      // fmt chunk size
    put_le(b, 1, 2);       // PCM
    put_le(b, 1, 2);       // mono
    put_le(b, 8000, 4);    // sample rate
    put_le(b, 16000, 4);   // byte rate
    put_le(b, 2, 2);       // block align
    put_le(b, 16, 2);      // bits per sample
    put_text(b, "data");
    put_le(b, data_bytes, 4);
    // Zero is the silent level for signed 16-bit samples.
    b.insert(b.end(), data_bytes, 0);
    return write_file(path, b);
}

// Names the format of the first frame that comes out of the decoder, which can differ from what
// the container declares. Any failure gives an empty string, as does a file whose decoder yields
// no frame before the packets run out, since the decoder is not flushed at the end.
std::string ff_decoded_format(const std::string& path)
{
    AVFormatContext* raw = nullptr;
    const std::string url = "file:" + path;
    if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0) return "";
    input_ctx_ptr fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return "";
    const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return "";
    const AVCodec* dec = avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id);
    if (!dec) return "";
    codec_ctx_ptr ctx(avcodec_alloc_context3(dec));
    frame_ptr frame(av_frame_alloc());
    packet_ptr pkt(av_packet_alloc());
    if (!ctx || !frame || !pkt) return "";
    if (avcodec_parameters_to_context(ctx.get(), fmt->streams[index]->codecpar) < 0 ||
        avcodec_open2(ctx.get(), dec, nullptr) < 0)
        return "";
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        // Packets of other streams, and those the decoder rejects, are skipped rather than ending
        // the search.
        const bool ours = pkt->stream_index == index && avcodec_send_packet(ctx.get(), pkt.get()) >= 0;
        // av_read_frame hands over a new reference each time, so it has to be dropped on skipped
        // packets too.
        av_packet_unref(pkt.get());
        if (ours && avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
            return name ? name : "";
        }
    }
    return "";
}

bytes rgb_to_rgba(const bytes& rgb)
{
    bytes out;
    out.reserve(rgb.size() / 3 * 4);
    // An incomplete pixel at the end is dropped: 7 input bytes give two pixels, 8 output bytes.
    // Alpha is set to opaque.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return out;
}

// Alpha is discarded without blending, so a transparent pixel keeps its stored colour. Trailing
// bytes short of a full pixel are ignored.
bytes rgba_to_rgb(const bytes& rgba)
{
    bytes out;
    out.reserve(rgba.size() / 4 * 3);
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) out.insert(out.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    return out;
}
