// Owning holders for the media libraries' objects. Declare them in the order
// of acquisition so that they are released in reverse.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>

// unique_ptr calls its deleter only for a non-null pointer, so none of these test for null.
// avformat_close_input closes the input and frees the context; it takes the address of the pointer
// to null it, which here clears only the parameter's copy.
struct input_ctx_deleter {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
// An output context: the I/O context is closed first when pixmill opened it.
struct output_ctx_deleter {
    void operator()(AVFormatContext* p) const
    {
        // The I/O context is reached through p, and avformat_free_context does not close it, so it
        // has to go first. Formats with AVFMT_NOFILE do their own I/O and are skipped.
        if (p->pb && !(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
        avformat_free_context(p);
    }
};
struct codec_ctx_deleter {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
// Freeing a frame also drops its references to the data buffers; a buffer that another frame still
// references stays alive.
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
struct heif_ctx_deleter {
    void operator()(heif_context* p) const { heif_context_free(p); }
};
struct heif_handle_deleter {
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
};
struct heif_image_deleter {
    void operator()(heif_image* p) const { heif_image_release(p); }
};
struct heif_encoder_deleter {
    void operator()(heif_encoder* p) const { heif_encoder_release(p); }
};
struct heif_nclx_deleter {
    void operator()(heif_color_profile_nclx* p) const { heif_nclx_color_profile_free(p); }
};
struct libraw_deleter {
    void operator()(libraw_data_t* p) const { libraw_close(p); }
};
// For images LibRaw allocated itself; they go back through its own call, not through free, and
// separately from the libraw_data_t handle.
struct libraw_image_deleter {
    void operator()(libraw_processed_image_t* p) const { libraw_dcraw_clear_mem(p); }
};
// The document owns its values and the strings copied into it, so nothing taken from it may be
// used after this. Text written from it is a separate allocation.
struct json_doc_deleter {
    void operator()(yyjson_mut_doc* p) const { yyjson_mut_doc_free(p); }
};
// Taking void* lets one deleter serve malloc_ptr of different types. Destructors are not run, so T
// must be plain data.
struct free_deleter {
    void operator()(void* p) const { free(p); }
};
struct file_deleter {
    void operator()(FILE* f) const { fclose(f); }
};

using input_ctx_ptr = std::unique_ptr<AVFormatContext, input_ctx_deleter>;
using output_ctx_ptr = std::unique_ptr<AVFormatContext, output_ctx_deleter>;
using codec_ctx_ptr = std::unique_ptr<AVCodecContext, codec_ctx_deleter>;
using frame_ptr = std::unique_ptr<AVFrame, frame_deleter>;
using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;
using sws_ptr = std::unique_ptr<SwsContext, sws_deleter>;
using dict_ptr = std::unique_ptr<AVDictionary, dict_deleter>;
using heif_ctx_ptr = std::unique_ptr<heif_context, heif_ctx_deleter>;
using heif_handle_ptr = std::unique_ptr<heif_image_handle, heif_handle_deleter>;
using heif_image_ptr = std::unique_ptr<heif_image, heif_image_deleter>;
using heif_encoder_ptr = std::unique_ptr<heif_encoder, heif_encoder_deleter>;
using heif_nclx_ptr = std::unique_ptr<heif_color_profile_nclx, heif_nclx_deleter>;
using libraw_ptr = std::unique_ptr<libraw_data_t, libraw_deleter>;
using libraw_image_ptr = std::unique_ptr<libraw_processed_image_t, libraw_image_deleter>;
using json_doc_ptr = std::unique_ptr<yyjson_mut_doc, json_doc_deleter>;
// Only for memory from malloc and its relatives such as strdup, never for memory from new.
template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;
// A file read with fclose on release; files written are closed by hand so
// that the close can be checked.
using file_ptr = std::unique_ptr<FILE, file_deleter>;
