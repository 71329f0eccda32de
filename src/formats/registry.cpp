// The one list of formats. Catalogue order is the order of these tables.
#include "formats/registry.h"

#include <cstring>

#include "core/error.h"
#include "core/ext.h"
#include "formats/engines.h"
#include "ops/icc.h"

#include <cstdio>

namespace {

constexpr const char* k_ff_png[] = {"png", nullptr};
constexpr const char* k_ff_jpeg[] = {"jpg", "jpeg", nullptr};
constexpr const char* k_ff_bmp[] = {"bmp", nullptr};
constexpr const char* k_ff_tiff[] = {"tiff", "tif", nullptr};
constexpr const char* k_ff_webp[] = {"webp", nullptr};
constexpr const char* k_ff_still[] = {"gif", "ico", "psd", "tga", nullptr};
// TGA has no signature, so libavformat finds it only by the ".tga"
// extension; ".targa", which we read and write, names its decoder.
constexpr const char* k_ff_targa[] = {"targa", nullptr};
constexpr const char* k_ff_more[] = {"pcx", "sgi", nullptr};
constexpr const char* k_rgbe[] = {"hdr", nullptr};
constexpr const char* k_ff_jxl[] = {"jxl", nullptr};
constexpr const char* k_heif_hevc[] = {"heic", "heif", nullptr};
constexpr const char* k_heif_av1[] = {"avif", nullptr};
constexpr const char* k_raw[] = {"3fr", "fff", "cr2", "cr3", "iiq", "nef", "arw", "raf", "dng", "rwl",
                                 "orf", "sr2", "x3f", "rw2", "pef", "srw", "kdc", "dc2", "dcs", nullptr};

constexpr reader k_ff_fallback{"ffmpeg", nullptr, ff_load, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr reader k_readers[] = {
    {"ffmpeg", k_ff_png, ff_load, nullptr, nullptr, nullptr, nullptr, png_scan_metadata},
    {"ffmpeg", k_ff_jpeg, ff_load, nullptr, nullptr, nullptr, nullptr, jpeg_scan_metadata},
    {"ffmpeg", k_ff_bmp, ff_load, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ffmpeg", k_ff_tiff, ff_load, nullptr, nullptr, nullptr, nullptr, tiff_scan_metadata},
    {"ffmpeg", k_ff_webp, webp_load, nullptr, nullptr, nullptr, nullptr, webp_scan_metadata},
    {"ffmpeg", k_ff_still, ff_load, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ffmpeg", k_ff_targa, ff_load, nullptr, nullptr, "targa", nullptr, nullptr},
    {"ffmpeg", k_ff_more, ff_load, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"rgbe", k_rgbe, rgbe_load, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ffmpeg", k_ff_jxl, ff_load, nullptr, ff_can_decode_jxl, nullptr, jxl_ends_in_a_header, nullptr},
    {"libheif", k_heif_hevc, heif_load, heif_identify, heif_can_decode_hevc, nullptr, nullptr, nullptr},
    {"libheif", k_heif_av1, heif_load, heif_identify, heif_can_decode_av1, nullptr, nullptr, nullptr},
    {"libraw", k_raw, raw_load, raw_identify, nullptr, nullptr, nullptr, nullptr},
};

using px = pixel_layout;

// Peak bytes per pixel of the heavier encoders, picture included, measured
// on 16000x16000 pictures (a 1 MB file can declare that much): libjxl
// holds floating-point planes of several kinds, x265 and aom their
// reference frames, FFmpeg's TIFF encoder the whole uncompressed file.
constexpr int k_work_jxl = 96;
constexpr int k_work_tiff = 10;
constexpr int k_work_hevc = 16;
constexpr int k_work_av1 = 16;

// Every FFmpeg muxer here writes through an output that the writer opens
// itself as a plain local file. "image2" is avoided: it expands "%d" in the
// name and cuts names past 1023 bytes, while "image2pipe" writes the same
// bytes for a single picture to the output it is given.
constexpr writer k_writers[] = {
    // ext     engine     quality alpha  dpi    save      available
    {"png", "ffmpeg", false, true, true, ff_save, ff_writer_available,
     "image2pipe", "png", px::rgba, px::rgb24, nullptr, nullptr, 0, ff_embed_icc_png},
    {"jpg", "ffmpeg", true, false, false, ff_save, ff_writer_available,
     "image2pipe", "mjpeg", px::yuvj420p, px::yuvj420p, ff_tune_jpeg, jpeg_finish, 0, ff_embed_icc_jpeg},
    {"jpeg", "ffmpeg", true, false, false, ff_save, ff_writer_available,
     "image2pipe", "mjpeg", px::yuvj420p, px::yuvj420p, ff_tune_jpeg, jpeg_finish, 0, ff_embed_icc_jpeg},
    {"bmp", "ffmpeg", false, true, false, ff_save, ff_writer_available,
     "image2pipe", "bmp", px::bgra, px::bgr24, nullptr, nullptr, 0, nullptr},
    {"tiff", "ffmpeg", false, true, true, ff_save, ff_writer_available,
     "image2pipe", "tiff", px::rgba, px::rgb24, nullptr, nullptr, k_work_tiff, ff_embed_icc_tiff},
    {"tif", "ffmpeg", false, true, true, ff_save, ff_writer_available,
     "image2pipe", "tiff", px::rgba, px::rgb24, nullptr, nullptr, k_work_tiff, ff_embed_icc_tiff},
    {"webp", "ffmpeg", true, true, false, ff_save, ff_writer_available,
     "webp", "libwebp", px::bgra, px::webp_yuv420, ff_tune_webp, nullptr, 0, ff_embed_icc_webp},
    {"gif", "ffmpeg", false, false, false, ff_save, ff_writer_available,
     "gif", "gif", px::pal8, px::pal8, nullptr, nullptr, 0, nullptr},
    {"ico", "pixmill", false, true, false, ico_save, nullptr,
     nullptr, nullptr, px::rgba, px::rgb24, nullptr, nullptr, 0, nullptr},
    {"tga", "ffmpeg", false, true, false, ff_save, ff_writer_available,
     "image2pipe", "targa", px::bgra, px::bgr24, nullptr, nullptr, 0, nullptr},
    {"targa", "ffmpeg", false, true, false, ff_save, ff_writer_available,
     "image2pipe", "targa", px::bgra, px::bgr24, nullptr, nullptr, 0, nullptr},
    // A bare JPEG XL codestream, as FFmpeg's own image muxer writes it.
    {"jxl", "ffmpeg", true, true, false, jxl_save, ff_writer_available,
     "image2pipe", "libjxl", px::rgba, px::rgb24, ff_tune_jxl, nullptr, k_work_jxl, nullptr},
    {"heic", "libheif", true, true, false, heif_save, heif_writer_available,
     nullptr, "hevc", px::rgba, px::rgb24, nullptr, nullptr, k_work_hevc, nullptr},
    {"heif", "libheif", true, true, false, heif_save, heif_writer_available,
     nullptr, "hevc", px::rgba, px::rgb24, nullptr, nullptr, k_work_hevc, nullptr},
    {"avif", "libheif", true, true, false, heif_save, heif_writer_available,
     nullptr, "av1", px::rgba, px::rgb24, nullptr, nullptr, k_work_av1, nullptr},
};

constexpr engine_info k_engines[] = {
    {"ffmpeg", ff_version},
    {"libheif", heif_version},
    {"libraw", raw_version},
};

// The record's colour-profile text: the profile's own description, or the
// usual name of an nclx description.
void colour_name(metadata& meta)
{
    if (meta.icc) {
        (void)icc_description(meta.icc.data.get(), meta.icc.len, meta.color_profile, sizeof meta.color_profile);
        return;
    }
    if (!meta.nclx_primaries) return;
    const char* name = nullptr;
    if (nclx_is_srgb(meta.nclx_primaries, meta.nclx_transfer)) name = "sRGB";
    else if (meta.nclx_primaries == 12 && meta.nclx_transfer == 13) name = "Display P3";
    else if (meta.nclx_primaries == 9 && meta.nclx_transfer == 16) name = "BT.2100 PQ";
    else if (meta.nclx_primaries == 9 && meta.nclx_transfer == 18) name = "BT.2100 HLG";
    if (name)
        snprintf(meta.color_profile, sizeof meta.color_profile, "%s (nclx)", name);
    else
        snprintf(meta.color_profile, sizeof meta.color_profile, "nclx %d/%d", meta.nclx_primaries,
                 meta.nclx_transfer);
}

}  // namespace

engine_list engines_all() { return {k_engines, sizeof k_engines / sizeof k_engines[0]}; }

const reader& reader_for_ext(const char* ext)
{
    for (const reader& r : k_readers)
        for (const char* const* e = r.exts; *e; ++e)
            if (strcmp(*e, ext) == 0) return r;
    return k_ff_fallback;
}

const writer* writer_for_ext(const char* ext)
{
    for (const writer& w : k_writers)
        if (strcmp(w.ext, ext) == 0) return &w;
    return nullptr;
}

reader_list readers_all() { return {k_readers, sizeof k_readers / sizeof k_readers[0]}; }

writer_list writers_all() { return {k_writers, sizeof k_writers / sizeof k_writers[0]}; }

void formats_setup() { ffmpeg_setup(); }

bool decode_file(const char* path, picture* pic, metadata* meta) { return decode_file(path, convopts{}, pic, meta); }

bool decode_file(const char* path, const convopts& opts, picture* pic, metadata* meta)
{
    char ext[k_ext_size];
    path_lower_ext(path, ext);
    const reader& row = reader_for_ext(ext);
    if (!row.load(path, row, opts, pic, meta)) return false;
    // A reader that handed the file to another library names it itself.
    if (!*meta->engine) meta->engine = row.engine;
    colour_name(*meta);
    return true;
}

namespace {

bool encode_through(const picture& pic, const metadata& meta, const char* out_path, const char* ext,
                    const convopts& opts, int64_t* bytes, picture* spent)
{
    const writer* row = writer_for_ext(ext);
    if (!row) {
        // What the FFmpeg writer, which takes every extension no other
        // engine claims, says of one it has no encoder for.
        set_error("no ffmpeg encoder for .%s (use heic/avif path)", ext);
        return false;
    }
    constexpr int64_t k_default_work = 8;
    if (row->work_bytes_per_pixel > k_default_work && opts.max_pixels > 0) {
        const int64_t allowed = opts.max_pixels / row->work_bytes_per_pixel * k_default_work;
        const int64_t pixels = static_cast<int64_t>(pic.width) * pic.height;
        if (pixels > allowed) {
            set_error("picture too large: %dx%d exceeds %lld pixels for %s output (option max_pixels)", pic.width,
                      pic.height, static_cast<long long>(allowed), row->ext);
            return false;
        }
    }
    return row->save(pic, meta, out_path, *row, opts, bytes, spent);
}

}  // namespace

bool encode_file(const picture& pic, const metadata& meta, const char* out_path, const char* ext,
                 const convopts& opts, int64_t* bytes)
{
    return encode_through(pic, meta, out_path, ext, opts, bytes, nullptr);
}

bool encode_file_spending(picture* pic, const metadata& meta, const char* out_path, const char* ext,
                          const convopts& opts, int64_t* bytes)
{
    return encode_through(*pic, meta, out_path, ext, opts, bytes, pic);
}
