/*
 * Reads the first picture of a file through FFmpeg's demuxer and decoder into packed RGBA, and
 * measures how far two byte buffers differ.
 */
#include "support/image_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <cstring>

#include "core/av_holders.h"

// Every failure returns early with ok still false. Size, format and codec names are filled in
// before the conversion, so they may be set even then; ok is set last.
decoded_image ff_read_image(const std::string& path)
{
    decoded_image out;
    // The explicit protocol keeps a colon in the path from being read as a protocol name, and
    // pattern_type none keeps a percent sign from being read as an image sequence.
    const std::string url = "file:" + path;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "pattern_type", "none", 0);
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
    // Options that the demuxer did not use remain in the dictionary and are released here.
    av_dict_free(&opts);
    if (rc < 0) return out;
    // Wrapped only after success, since a failed open has already freed the context.
    input_ctx_ptr in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return out;
    const int si = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (si < 0) return out;
    const AVCodec* codec = avcodec_find_decoder(in->streams[si]->codecpar->codec_id);
    if (!codec) return out;
    codec_ctx_ptr cc(avcodec_alloc_context3(codec));
    if (!cc || avcodec_parameters_to_context(cc.get(), in->streams[si]->codecpar) < 0 ||
        avcodec_open2(cc.get(), codec, nullptr) < 0)
        return out;
    frame_ptr frame(av_frame_alloc());
    packet_ptr pkt(av_packet_alloc());
    bool got = false;
    while (!got && av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == si && avcodec_send_packet(cc.get(), pkt.get()) >= 0)
            got = avcodec_receive_frame(cc.get(), frame.get()) == 0;
        av_packet_unref(pkt.get());
    }
    // A decoder may hold its frame back until it is told that the input has ended, which the null
    // packet does.
    if (!got) {
        avcodec_send_packet(cc.get(), nullptr);
        got = avcodec_receive_frame(cc.get(), frame.get()) == 0;
    }
    if (!got) return out;
    out.width = frame->width;
    out.height = frame->height;
    out.pix_fmt = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    out.codec = codec->name;
    // Converted into a frame of FFmpeg's own padded rows: libswscale may
    // leave the last columns of unpadded rows unwritten.
    frame_ptr rgba(av_frame_alloc());
    if (!rgba) return out;
    rgba->format = AV_PIX_FMT_RGBA;
    rgba->width = frame->width;
    rgba->height = frame->height;
    if (av_frame_get_buffer(rgba.get(), 0) < 0) return out;
    sws_ptr sws(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                               frame->width, frame->height, AV_PIX_FMT_RGBA,
                               SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (!sws) return out;
    sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, rgba->data, rgba->linesize);
    // The copy drops the row padding: at width 5 a packed row is 20 bytes, while linesize may be
    // larger.
    const size_t row = static_cast<size_t>(frame->width) * 4;
    out.rgba.resize(row * static_cast<size_t>(frame->height));
    for (int y = 0; y < frame->height; ++y)
        memcpy(out.rgba.data() + y * row, rgba->data[0] + static_cast<ptrdiff_t>(y) * rgba->linesize[0], row);
    out.ok = true;
    return out;
}

double mean_abs_diff(const bytes& a, const bytes& b)
{
    // A huge value makes mismatched or empty buffers fail a tolerance check. Otherwise {0, 10}
    // against {4, 10} gives 4 / 2 = 2.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

int max_abs_diff(const bytes& a, const bytes& b)
{
    // Far above 255, the largest real difference. Two empty buffers give 0 here, unlike in
    // mean_abs_diff.
    if (a.size() != b.size()) return 1 << 20;
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}
