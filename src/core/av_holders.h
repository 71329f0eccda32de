// Owning holders for FFmpeg's objects, used by the resizer here and by the
// FFmpeg engine. Declare them in the order of acquisition so that they are
// released in reverse.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

struct input_ctx_deleter {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
// An output context: the I/O context is closed first when pixmill opened it.
struct output_ctx_deleter {
    void operator()(AVFormatContext* p) const
    {
        if (p->pb && !(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
        avformat_free_context(p);
    }
};
struct codec_ctx_deleter {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct frame_deleter {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct packet_deleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct sws_deleter {
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};
struct dict_deleter {
    void operator()(AVDictionary* p) const { av_dict_free(&p); }
};

using input_ctx_ptr = std::unique_ptr<AVFormatContext, input_ctx_deleter>;
using output_ctx_ptr = std::unique_ptr<AVFormatContext, output_ctx_deleter>;
using codec_ctx_ptr = std::unique_ptr<AVCodecContext, codec_ctx_deleter>;
using frame_ptr = std::unique_ptr<AVFrame, frame_deleter>;
using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;
using sws_ptr = std::unique_ptr<SwsContext, sws_deleter>;
using dict_ptr = std::unique_ptr<AVDictionary, dict_deleter>;
