/*
 * Checks that a written file is a readable picture of the format its extension names. check_output
 * loads the file, compares its leading bytes with the extension, then hands the data to libheif,
 * to an FFmpeg decoder as one packet, or to a named FFmpeg demuxer reading from memory. Each route
 * decodes one picture and reports its size, or ok = false, in most cases with a reason. Pixel
 * values are not examined.
 */
#include "support/output_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}
#include <libheif/heif.h>

#include <cstring>
#include <memory>

#include "support/fixtures.h"

namespace {

// FFmpeg's free functions take the address of a pointer and null it; here that is the deleter's
// own copy, so the holder is not disturbed.
struct codec_ctx_free {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct frame_free {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct packet_free {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct input_close {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct avio_free {
    void operator()(AVIOContext* p) const
    {
        // avio_context_free leaves the buffer alone, so it goes first. It is reached through the
        // context because FFmpeg may have replaced the buffer that was handed in.
        if (p) av_freep(&p->buffer);
        avio_context_free(&p);
    }
};
struct heif_ctx_free {
    void operator()(heif_context* p) const { heif_context_free(p); }
};
struct heif_handle_free {
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
};
struct heif_image_free {
    void operator()(heif_image* p) const { heif_image_release(p); }
};

struct codec_for_ext {
    const char* ext;
    AVCodecID codec;  // AV_CODEC_ID_NONE: through the named demuxer
    const char* demuxer;
};
// HEIC, HEIF and AVIF have no row because check_output sends them to libheif before it searches
// here.
constexpr codec_for_ext k_codecs[] = {
    {"png", AV_CODEC_ID_PNG, nullptr},    {"jpg", AV_CODEC_ID_MJPEG, nullptr},  {"jpeg", AV_CODEC_ID_MJPEG, nullptr},
    {"bmp", AV_CODEC_ID_BMP, nullptr},    {"tiff", AV_CODEC_ID_TIFF, nullptr},  {"tif", AV_CODEC_ID_TIFF, nullptr},
    {"webp", AV_CODEC_ID_WEBP, nullptr},  {"gif", AV_CODEC_ID_GIF, nullptr},    {"tga", AV_CODEC_ID_TARGA, nullptr},
    {"targa", AV_CODEC_ID_TARGA, nullptr}, {"jxl", AV_CODEC_ID_JPEGXL, nullptr}, {"ico", AV_CODEC_ID_NONE, "ico"},
};

// Borrows both the opened decoder and the packet; the caller keeps ownership of them.
output_check decoded(AVCodecContext* cc, AVPacket* pkt)
{
    output_check r;
    std::unique_ptr<AVFrame, frame_free> frame(av_frame_alloc());
    if (!frame) return r;
    bool got = false;
    if (avcodec_send_packet(cc, pkt) >= 0) got = avcodec_receive_frame(cc, frame.get()) == 0;
    // The null packet ends the input, which makes a decoder that delays its output release the
    // picture.
    if (!got && avcodec_send_packet(cc, nullptr) >= 0) got = avcodec_receive_frame(cc, frame.get()) == 0;
    if (!got) {
        r.why = "the decoder gave no picture";
        return r;
    }
    r.ok = frame->width > 0 && frame->height > 0;
    r.width = frame->width;
    r.height = frame->height;
    if (!r.ok) r.why = "the decoder gave an empty picture";
    return r;
}

// The whole file as one packet to the format's decoder: every still format
// here but ICO is one picture a file.
output_check ff_decode_whole(const std::string& data, AVCodecID id)
{
    output_check r;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) {
        r.why = "no decoder in this FFmpeg";
        return r;
    }
    std::unique_ptr<AVCodecContext, codec_ctx_free> cc(avcodec_alloc_context3(codec));
    std::unique_ptr<AVPacket, packet_free> pkt(av_packet_alloc());
    if (!cc || !pkt || avcodec_open2(cc.get(), codec, nullptr) < 0 ||
        av_new_packet(pkt.get(), static_cast<int>(data.size())) < 0) {
        r.why = "decoder setup failed";
        return r;
    }
    // The bytes are copied because decoders may read a little past the end; av_new_packet supplies
    // the zeroed padding for that.
    memcpy(pkt->data, data.data(), data.size());
    return decoded(cc.get(), pkt.get());
}

// A read position over borrowed data. The string must outlive the AVIO context, and at must stay
// within 0 and the size, or the subtraction in mem_read would wrap.
struct mem_source {
    const std::string* data;
    size_t at;
};

// Hands out at most what is left: read 4096 at a time, a 10000-byte file gives 4096, 4096, 1808
// and then AVERROR_EOF. The end has to be reported by that code, not by a count of 0.
int mem_read(void* opaque, uint8_t* buf, int size)
{
    auto* m = static_cast<mem_source*>(opaque);
    const size_t left = m->data->size() - m->at;
    if (left == 0) return AVERROR_EOF;
    const size_t n = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
    memcpy(buf, m->data->data() + m->at, n);
    m->at += n;
    return static_cast<int>(n);
}

// The ICO demuxer seeks to each entry's offset.
int64_t mem_seek(void* opaque, int64_t offset, int whence)
{
    auto* m = static_cast<mem_source*>(opaque);
    const auto size = static_cast<int64_t>(m->data->size());
    // A query for the total size, which must not move the position.
    if (whence & AVSEEK_SIZE) return size;
    int64_t at = offset;
    // AVSEEK_FORCE is a flag that may be mixed into whence, so it is masked off before the
    // comparison.
    if ((whence & ~AVSEEK_FORCE) == SEEK_CUR) at += static_cast<int64_t>(m->at);
    else if ((whence & ~AVSEEK_FORCE) == SEEK_END) at += size;
    // Seeking exactly to the end is allowed; the next read then reports the end of the file.
    if (at < 0 || at > size) return AVERROR(EINVAL);
    m->at = static_cast<size_t>(at);
    return at;
}

// The declaration order matters: locals are destroyed in reverse, so the format context closes
// before the AVIO context it reads through, and src outlives both.
output_check ff_decode_demuxed(const std::string& data, const char* demuxer)
{
    output_check r;
    const AVInputFormat* fmt = av_find_input_format(demuxer);
    if (!fmt) {
        r.why = std::string("no demuxer ") + demuxer;
        return r;
    }
    mem_source src{&data, 0};
    auto* buf = static_cast<unsigned char*>(av_malloc(4096));
    if (!buf) return r;
    std::unique_ptr<AVIOContext, avio_free> io(avio_alloc_context(buf, 4096, 0, &src, mem_read, nullptr, mem_seek));
    if (!io) {
        // The buffer passes to the AVIO context only when that was created, so here it is still
        // ours to free.
        av_free(buf);
        return r;
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return r;
    raw->pb = io.get();
    // Tells FFmpeg that the I/O belongs to the caller. Without it, closing the input would also
    // close pb, which io frees itself.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A failed open frees the format context, so raw gets its holder only after success; io is
    // released by its own holder either way.
    if (avformat_open_input(&raw, nullptr, fmt, nullptr) < 0) {
        r.why = "the demuxer refused the file";
        return r;
    }
    std::unique_ptr<AVFormatContext, input_close> in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0 || in->nb_streams < 1) {
        r.why = "no stream";
        return r;
    }
    const AVCodecParameters* par = in->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    std::unique_ptr<AVCodecContext, codec_ctx_free> cc(codec ? avcodec_alloc_context3(codec) : nullptr);
    std::unique_ptr<AVPacket, packet_free> pkt(av_packet_alloc());
    if (!cc || !pkt || avcodec_parameters_to_context(cc.get(), par) < 0 || avcodec_open2(cc.get(), codec, nullptr) < 0) {
        r.why = "decoder setup failed";
        return r;
    }
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        // Packets of other streams are dropped, and the outcome of the first packet of stream 0 is
        // final, even when it does not decode.
        if (pkt->stream_index == 0) {
            // ICO gives its entries as streams; the first entry is enough.
            r = decoded(cc.get(), pkt.get());
            return r;
        }
        av_packet_unref(pkt.get());
    }
    r.why = "no packet";
    return r;
}

output_check heif_decode(const std::string& data)
{
    // A function-local static, so libheif is initialised once, on the first call, however many
    // files follow.
    static const bool inited = heif_init(nullptr).code == heif_error_Ok;
    (void)inited;
    output_check r;
    std::unique_ptr<heif_context, heif_ctx_free> ctx(heif_context_alloc());
    // libheif keeps pointing into data instead of copying it, so the string must live as long as
    // ctx; the caller's reference covers that.
    if (!ctx || heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr).code) {
        r.why = "libheif cannot read the file";
        return r;
    }
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code) {
        r.why = "no primary image";
        return r;
    }
    std::unique_ptr<heif_image_handle, heif_handle_free> handle(raw_handle);
    heif_image* raw_image = nullptr;
    // Asking for interleaved RGBA forces a full decode and colour conversion, so a file with sound
    // headers but broken picture data is refused here.
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code) {
        r.why = "libheif cannot decode the primary image";
        return r;
    }
    std::unique_ptr<heif_image, heif_image_free> image(raw_image);
    r.width = heif_image_get_width(image.get(), heif_channel_interleaved);
    r.height = heif_image_get_height(image.get(), heif_channel_interleaved);
    r.ok = r.width > 0 && r.height > 0;
    if (!r.ok) r.why = "libheif gave an empty picture";
    return r;
}

// The length is passed in because several signatures contain zero bytes, where a C string would
// end early.
bool starts_with(const std::string& data, const char* sig, size_t n)
{
    return data.size() >= n && memcmp(data.data(), sig, n) == 0;
}

}  // namespace

// Expects ext in lower case and without the dot; an unknown extension gives false.
bool magic_matches(const std::string& d, const std::string& ext)
{
    if (ext == "png") return starts_with(d, "\x89PNG\r\n\x1a\n", 8);
    if (ext == "jpg" || ext == "jpeg") return starts_with(d, "\xff\xd8\xff", 3);
    if (ext == "bmp") return starts_with(d, "BM", 2);
    if (ext == "tiff" || ext == "tif") return starts_with(d, "II*\0", 4) || starts_with(d, "MM\0*", 4);
    // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so the two names are
    // compared separately.
    if (ext == "webp") return starts_with(d, "RIFF", 4) && d.size() >= 12 && d.compare(8, 4, "WEBP") == 0;
    if (ext == "gif") return starts_with(d, "GIF87a", 6) || starts_with(d, "GIF89a", 6);
    // JPEG XL comes either as a bare codestream, with the two-byte mark, or in a box container,
    // with the twelve-byte one.
    if (ext == "jxl") return starts_with(d, "\xff\x0a", 2) || starts_with(d, "\0\0\0\x0cJXL \r\n\x87\n", 12);
    // The file starts with a four-byte box size, so the box type is found at offset 4.
    if (ext == "heic" || ext == "heif" || ext == "avif") return d.size() >= 12 && d.compare(4, 4, "ftyp") == 0;
    if (ext == "ico") return starts_with(d, "\0\0\1\0", 4);
    // TGA has no signature at its start, so the extension alone passes and the decoder has to
    // settle it.
    return ext == "tga" || ext == "targa";
}

output_check check_output(const std::string& path, const std::string& ext)
{
    output_check r;
    const bytes raw = read_file(path);
    const std::string data(raw.begin(), raw.end());
    if (data.empty()) {
        r.why = "the output is missing or empty";
        return r;
    }
    // Comes before decoding so that a file of another format gets its own message rather than a
    // decoder error.
    if (!magic_matches(data, ext)) {
        r.why = "the output does not start with the ." + ext + " signature";
        return r;
    }
    if (ext == "heic" || ext == "heif" || ext == "avif") return heif_decode(data);
    for (const auto& c : k_codecs) {
        if (ext != c.ext) continue;
        return c.demuxer ? ff_decode_demuxed(data, c.demuxer) : ff_decode_whole(data, c.codec);
    }
    // Each extension that magic_matches accepts has a row in k_codecs or goes to libheif, so this
    // is reached only if the two lists fall out of step.
    r.why = "no reader for ." + ext;
    return r;
}
