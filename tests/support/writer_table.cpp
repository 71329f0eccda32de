#include "support/writer_table.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "support/heif_fixture.h"

// The alpha column follows the pixel formats the FFmpeg writer picks for
// real alpha (RGBA or BGRA for png, bmp, tiff, webp, tga and jxl; JPEG is
// YUV and GIF's palette is opaque), the HEIF writer's RGBA chroma and the
// icon's 4-channel entries. FFmpeg finds a TGA file only by the extension
// "tga", so a ".targa" file is read back as a copy.
const std::vector<writer_case>& writer_cases()
{
    static const std::vector<writer_case> cases = {
    {"png", fidelity::exact, true, "ffmpeg", "png", read_back::ffmpeg, needs::nothing},
    {"jpg", fidelity::lossy, false, "ffmpeg", "mjpeg", read_back::ffmpeg, needs::nothing},
    {"jpeg", fidelity::lossy, false, "ffmpeg", "mjpeg", read_back::ffmpeg, needs::nothing},
    {"bmp", fidelity::exact, true, "ffmpeg", "bmp", read_back::ffmpeg, needs::nothing},
    {"tiff", fidelity::exact, true, "ffmpeg", "tiff", read_back::ffmpeg, needs::nothing},
    {"tif", fidelity::exact, true, "ffmpeg", "tiff", read_back::ffmpeg, needs::nothing},
    {"webp", fidelity::lossy, true, "ffmpeg", "webp", read_back::ffmpeg, needs::nothing},
    {"gif", fidelity::palette, false, "ffmpeg", "gif", read_back::ffmpeg, needs::nothing},
    {"ico", fidelity::icon, true, nullptr, nullptr, read_back::none, needs::nothing},
    {"tga", fidelity::exact, true, "ffmpeg", "targa", read_back::ffmpeg, needs::nothing},
    {"targa", fidelity::exact, true, "ffmpeg", "targa", read_back::ffmpeg_tga_copy, needs::nothing},
    {"jxl", fidelity::lossy, true, "ffmpeg", "libjxl", read_back::ffmpeg, needs::jxl_codec},
    {"heic", fidelity::lossy, true, "libheif", nullptr, read_back::heif_hevc, needs::hevc_encoder},
    {"heif", fidelity::lossy, true, "libheif", nullptr, read_back::heif_hevc, needs::hevc_encoder},
    {"avif", fidelity::lossy, true, "libheif", nullptr, read_back::heif_av1, needs::av1_encoder},
    };
    return cases;
}

const writer_case* writer_case_for(const std::string& ext)
{
    for (const writer_case& c : writer_cases())
        if (ext == c.ext) return &c;
    return nullptr;
}

std::string missing_component(needs n)
{
    switch (n) {
    case needs::nothing:
        return "";
    case needs::hevc_encoder:
        return heif_fixture_can_encode(heif_fixture_codec::hevc) ? "" : "this libheif has no HEVC encoder";
    case needs::av1_encoder:
        return heif_fixture_can_encode(heif_fixture_codec::av1) ? "" : "this libheif has no AV1 encoder";
    case needs::jxl_codec:
        return avcodec_find_encoder_by_name("libjxl") && avcodec_find_decoder_by_name("libjxl")
                   ? ""
                   : "this FFmpeg has no libjxl encoder and decoder";
    }
    return "unknown requirement";
}
