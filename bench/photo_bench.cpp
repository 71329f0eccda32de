// Whole conversions of the benchmark photographs (made by make-inputs.sh or
// bench/peers.sh) through pixmill_file, beside the codec floor of each job:
// the same libraries called directly with no pixmill code between them —
// JPEG decoded at a reduced DCT scale where the target is smaller (by
// libjpeg's raw-data mode, as the fast route does, or by FFmpeg's lowres),
// one swscale pass from the decoder's YUV straight to the encoder's size
// and format, one FFmpeg encode. pixmill cannot be faster than the floor
// row of its job; the gap is what its pipeline adds.
//
// The photographs are read from $PIXMILL_BENCH_INPUTS (default
// ~/.cache/pixmill-bench, where bench/peers.sh keeps them). Without them
// these rows are skipped with a message saying so.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "core/av_holders.h"
#include "core/holders.h"
#include "pixmill.h"
#include "support/fixtures.h"

namespace {

std::string photo_dir()
{
    if (const char* dir = getenv("PIXMILL_BENCH_INPUTS"); dir && *dir) return dir;
    if (const char* cache = getenv("XDG_CACHE_HOME"); cache && *cache) return std::string(cache) + "/pixmill-bench";
    if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/.cache/pixmill-bench";
    return "pixmill-bench";
}

// The photograph's path, or an empty text after skipping the row.
std::string photo_or_skip(benchmark::State& state, const char* name)
{
    std::string path = photo_dir() + "/" + name;
    if (file_exists(path)) return path;
    const std::string why = "photographs missing: no " + path +
                            " (make them with bench/peers.sh or ../shared/bench/make-inputs.sh DIR, and set "
                            "PIXMILL_BENCH_INPUTS=DIR)";
    state.SkipWithError(why.c_str());
    return {};
}

void BM_photo_pixmill(benchmark::State& state, const char* input, const char* out_name, const char* options)
{
    const std::string in = photo_or_skip(state, input);
    if (in.empty()) return;
    temp_dir dir;
    const std::string out = dir.file(out_name);
    for (auto _ : state) {
        const char* result = nullptr;
        if (!pixmill_file(in.c_str(), out.c_str(), options, &result)) {
            state.SkipWithError(pixmill_last_error());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(std::to_string(file_size(out)) + " bytes out");
}
BENCHMARK_CAPTURE(BM_photo_pixmill, big_jpg_to_webp_1024, "big.jpg", "out.webp", "{\"quality\":80,\"width\":1024}")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_photo_pixmill, mid_jpg_to_jpg_720, "mid.jpg", "out.jpg", "{\"quality\":80,\"width\":720}")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_photo_pixmill, mid_png_to_jpg, "mid.png", "out.jpg", "{\"quality\":85}")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The same jobs on the fast route (option "fast"): quarter-scale DCT where
// it covers the target, one swscale pass from the decoder's YUV into the
// encoder's.
BENCHMARK_CAPTURE(BM_photo_pixmill, big_jpg_to_webp_1024_fast, "big.jpg", "out.webp",
                  "{\"quality\":80,\"width\":1024,\"fast\":1}")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_photo_pixmill, mid_jpg_to_jpg_720_fast, "mid.jpg", "out.jpg",
                  "{\"quality\":80,\"width\":720,\"fast\":1}")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_photo_pixmill, big_jpg_to_jpg_160_fast, "big.jpg", "out.jpg",
                  "{\"quality\":80,\"width\":160,\"fast\":1}")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_photo_pixmill, big_jpg_to_jpg_160, "big.jpg", "out.jpg", "{\"quality\":80,\"width\":160}")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One job done with the libraries alone. encoder null: decode only.
struct floor_job {
    int lowres;             // JPEG DCT scale 1/2^lowres; the decoded width must still reach the target
    bool libjpeg;           // the JPEG decoded by libjpeg's raw-data mode instead of FFmpeg
    int width;              // target width, 0 for the decoded size; the height follows the full picture
    const char* encoder;    // FFmpeg encoder name, or null
    AVPixelFormat enc_fmt;  // what the encoder is fed
    int quality;            // libwebp quality, or the mjpeg qscale
};

struct floor_jpeg_error {
    jpeg_error_mgr mgr;
    jmp_buf back;
};

void floor_jpeg_exit(j_common_ptr c) { longjmp(reinterpret_cast<floor_jpeg_error*>(c->err)->back, 1); }

// libjpeg's planes at 1/2^lowres straight into an FFmpeg frame (a 4:2:0
// file: 4:2:0 planes at full scale, 4:4:4 below it, where libjpeg
// reconstructs chroma at Y's size). Sets *full_w and *full_h to the file's
// sides. Empty text on success.
[[nodiscard]] std::string floor_libjpeg_decode(const std::vector<unsigned char>& file, int lowres, AVFrame* frame,
                                               int* full_w, int* full_h)
{
    jpeg_decompress_struct d{};
    floor_jpeg_error err{};
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = floor_jpeg_exit;
    JSAMPROW rows[3][32];
    JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};
    if (setjmp(err.back)) {
        jpeg_destroy_decompress(&d);
        return "libjpeg failed";
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    (void)jpeg_read_header(&d, TRUE);
    if (d.num_components != 3 || d.comp_info[0].h_samp_factor != 2 || d.comp_info[0].v_samp_factor != 2) {
        jpeg_destroy_decompress(&d);
        return "not a 4:2:0 JPEG";
    }
    d.raw_data_out = TRUE;
    d.scale_num = 1;
    d.scale_denom = 1u << lowres;
    jpeg_start_decompress(&d);
    *full_w = static_cast<int>(d.image_width);
    *full_h = static_cast<int>(d.image_height);
    const int lines = d.max_v_samp_factor * d.min_DCT_scaled_size;
    const bool chroma_full = d.comp_info[1].downsampled_width == d.comp_info[0].downsampled_width;
    frame->format = chroma_full ? AV_PIX_FMT_YUVJ444P : AV_PIX_FMT_YUVJ420P;
    frame->width = static_cast<int>(d.output_width) + 16;
    frame->height = static_cast<int>((d.output_height + lines - 1) / lines * lines);
    if (av_frame_get_buffer(frame, 64) < 0) {
        jpeg_destroy_decompress(&d);
        return "out of memory";
    }
    for (int row = 0; d.output_scanline < d.output_height; ++row)  {
        for (int c = 0; c < 3; ++c) {
            const int per_call = d.comp_info[c].v_samp_factor * d.comp_info[c].DCT_scaled_size;
            for (int k = 0; k < per_call; ++k)
                rows[c][k] = frame->data[c] + static_cast<ptrdiff_t>(row * per_call + k) * frame->linesize[c];
        }
        (void)jpeg_read_raw_data(&d, planes, static_cast<JDIMENSION>(lines));
    }
    frame->width = static_cast<int>(d.output_width);
    frame->height = static_cast<int>(d.output_height);
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return {};
}

// FFmpeg's decode of the input at 1/2^lowres into frame. Empty text on success.
[[nodiscard]] std::string floor_ffmpeg_decode(const std::string& in, int lowres, AVPacket* pkt, AVFrame* frame,
                                              int* full_w, int* full_h)
{
    input_ctx_ptr fmt;
    {
        AVFormatContext* raw = nullptr;
        if (avformat_open_input(&raw, in.c_str(), nullptr, nullptr) < 0) return "avformat_open_input failed";
        fmt.reset(raw);
    }
    // No avformat_find_stream_info: for a still picture it decodes the
    // picture once more just to learn its format.
    if (fmt->nb_streams < 1) return "no stream";
    const AVCodecParameters* par = fmt->streams[0]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) return "no decoder";
    codec_ctx_ptr dec(avcodec_alloc_context3(decoder));
    if (!dec || avcodec_parameters_to_context(dec.get(), par) < 0) return "decoder context failed";
    if (lowres > decoder->max_lowres) return "decoder cannot scale its DCT";
    dec->lowres = lowres;
    if (avcodec_open2(dec.get(), decoder, nullptr) < 0) return "avcodec_open2 (decoder) failed";

    if (av_read_frame(fmt.get(), pkt) < 0) return "av_read_frame failed";
    if (avcodec_send_packet(dec.get(), pkt) < 0) return "avcodec_send_packet failed";
    av_packet_unref(pkt);
    if (avcodec_receive_frame(dec.get(), frame) < 0) {
        (void)avcodec_send_packet(dec.get(), nullptr);
        if (avcodec_receive_frame(dec.get(), frame) < 0) return "no picture decoded";
    }
    *full_w = dec->coded_width > 0 ? dec->coded_width : frame->width;
    *full_h = dec->coded_height > 0 ? dec->coded_height : frame->height;
    return {};
}

// Returns an empty text on success, otherwise what failed.
[[nodiscard]] std::string floor_convert(const std::string& in, const std::string& out, const floor_job& job,
                                        int64_t* bytes_out)
{
    packet_ptr pkt(av_packet_alloc());
    frame_ptr frame(av_frame_alloc());
    if (!pkt || !frame) return "out of memory";
    int full_w = 0, full_h = 0;
    if (job.libjpeg) {
        FILE* f = fopen(in.c_str(), "rb");
        if (!f) return "cannot open the input";
        std::vector<unsigned char> file;
        unsigned char chunk[1 << 16];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) file.insert(file.end(), chunk, chunk + n);
        fclose(f);
        const std::string err = floor_libjpeg_decode(file, job.lowres, frame.get(), &full_w, &full_h);
        if (!err.empty()) return err;
    } else {
        const std::string err = floor_ffmpeg_decode(in, job.lowres, pkt.get(), frame.get(), &full_w, &full_h);
        if (!err.empty()) return err;
    }
    if (!job.encoder) {
        *bytes_out = 0;
        return {};
    }

    // The full size (before the DCT scale) sets the height, as pixmill's
    // resizer does: height = full height * width / full width, truncated.
    const int out_w = job.width > 0 ? job.width : frame->width;
    const int out_h = job.width > 0 ? static_cast<int>(static_cast<int64_t>(full_h) * out_w / full_w) : frame->height;
    if (frame->width < out_w) return "lowres scale too deep for this width";

    frame_ptr small(av_frame_alloc());
    if (!small) return "out of memory";
    small->format = job.enc_fmt;
    small->width = out_w;
    small->height = out_h;
    if (av_frame_get_buffer(small.get(), 0) < 0) return "out of memory";
    {
        sws_ptr sws(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), out_w,
                                   out_h, job.enc_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!sws) return "sws_getContext failed";
        if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, small->data, small->linesize) !=
            out_h)
            return "sws_scale failed";
    }

    const AVCodec* encoder = avcodec_find_encoder_by_name(job.encoder);
    if (!encoder) return std::string("no encoder ") + job.encoder;
    codec_ctx_ptr enc(avcodec_alloc_context3(encoder));
    if (!enc) return "out of memory";
    enc->width = out_w;
    enc->height = out_h;
    enc->pix_fmt = job.enc_fmt;
    enc->time_base = AVRational{1, 25};
    const bool mjpeg = std::string(job.encoder) == "mjpeg";
    if (mjpeg) {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = job.quality * FF_QP2LAMBDA;
        small->quality = enc->global_quality;
    } else {
        (void)av_opt_set_int(enc->priv_data, "quality", job.quality, 0);
    }
    if (avcodec_open2(enc.get(), encoder, nullptr) < 0) return "avcodec_open2 (encoder) failed";
    small->pts = 0;
    if (avcodec_send_frame(enc.get(), small.get()) < 0) return "avcodec_send_frame failed";
    (void)avcodec_send_frame(enc.get(), nullptr);

    // The encoders' packets are whole files (a RIFF WebP, a JFIF JPEG).
    FILE* f = fopen(out.c_str(), "wb");
    if (!f) return "cannot open the output";
    int64_t total = 0;
    bool ok = true;
    while (avcodec_receive_packet(enc.get(), pkt.get()) == 0) {
        ok = ok && fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f) == static_cast<size_t>(pkt->size);
        total += pkt->size;
        av_packet_unref(pkt.get());
    }
    ok = fclose(f) == 0 && ok;
    if (!ok || total == 0) return "writing the output failed";
    *bytes_out = total;
    return {};
}

void BM_floor(benchmark::State& state, const char* input, const char* out_name, floor_job job)
{
    const std::string in = photo_or_skip(state, input);
    if (in.empty()) return;
    av_log_set_level(AV_LOG_QUIET);
    temp_dir dir;
    const std::string out = dir.file(out_name);
    int64_t bytes = 0;
    for (auto _ : state) {
        const std::string err = floor_convert(in, out, job, &bytes);
        if (!err.empty()) {
            state.SkipWithError(err.c_str());
            return;
        }
    }
    if (job.encoder) state.SetLabel(std::to_string(bytes) + " bytes out");
}
// big.jpg is 6028 wide: a quarter-scale DCT gives 1507, still above 1024.
BENCHMARK_CAPTURE(BM_floor, big_jpg_to_webp_1024, "big.jpg", "out.webp",
                  floor_job{2, true, 1024, "libwebp", AV_PIX_FMT_YUV420P, 80})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// mid.jpg is 2725 wide: half scale gives 1363, quarter scale 682 < 720.
// qscale 8 is what quality 80 maps to.
BENCHMARK_CAPTURE(BM_floor, mid_jpg_to_jpg_720, "mid.jpg", "out.jpg", floor_job{1, true, 720, "mjpeg", AV_PIX_FMT_YUVJ420P, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// qscale 7 is what quality 85 maps to.
BENCHMARK_CAPTURE(BM_floor, mid_png_to_jpg, "mid.png", "out.jpg", floor_job{0, false, 0, "mjpeg", AV_PIX_FMT_YUVJ420P, 7})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Where the big job's time goes: the JPEG decode alone, at full and at
// quarter scale, by FFmpeg and by libjpeg.
BENCHMARK_CAPTURE(BM_floor, big_jpg_decode_only_libjpeg_quarter, "big.jpg", "unused",
                  floor_job{2, true, 0, nullptr, AV_PIX_FMT_NONE, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_floor, big_jpg_decode_only, "big.jpg", "unused", floor_job{0, false, 0, nullptr, AV_PIX_FMT_NONE, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_floor, big_jpg_decode_only_lowres2, "big.jpg", "unused",
                  floor_job{2, false, 0, nullptr, AV_PIX_FMT_NONE, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The other DCT scales, which the fast route leaves out: half scale takes
// longer than full scale (its 4x4 IDCT is plain C), an eighth barely less
// than a quarter.
BENCHMARK_CAPTURE(BM_floor, big_jpg_decode_only_lowres1, "big.jpg", "unused",
                  floor_job{1, false, 0, nullptr, AV_PIX_FMT_NONE, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_floor, big_jpg_decode_only_lowres3, "big.jpg", "unused",
                  floor_job{3, false, 0, nullptr, AV_PIX_FMT_NONE, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The 720-wide job through FFmpeg's decoder at full scale, the best it
// offers there (a quarter of mid.jpg is narrower than 720, and its half
// scale is slower than full).
BENCHMARK_CAPTURE(BM_floor, mid_jpg_to_jpg_720_full_scale, "mid.jpg", "out.jpg",
                  floor_job{0, false, 720, "mjpeg", AV_PIX_FMT_YUVJ420P, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
