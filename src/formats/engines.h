// The engines' entry points, named here for the registry alone: nothing
// above the formats layer calls an engine directly.
#pragma once

#include "formats/jpeg_meta.h"
#include "formats/registry.h"

// FFmpeg (ffmpeg_read.cpp, ffmpeg_write.cpp)
[[nodiscard]] bool ff_load(const char* path, const reader& row, const convopts& opts, picture* pic,
                           metadata* meta);
[[nodiscard]] bool ff_can_decode_jxl();
// WebP through FFmpeg, or libwebp's animation decoder for animated files
// (webp_read.cpp).
[[nodiscard]] bool webp_load(const char* path, const reader& row, const convopts& opts, picture* pic,
                             metadata* meta);
[[nodiscard]] bool jxl_ends_in_a_header(const char* path);
[[nodiscard]] bool ff_save(const picture& pic, const metadata& meta, const char* out_path, const writer& row,
                           const convopts& opts, int64_t* bytes, picture* spent);
[[nodiscard]] bool ff_writer_available(const writer& row);
// JPEG XL through FFmpeg, or through libjxl itself for a kept profile
// (jxl_write.cpp).
[[nodiscard]] bool jxl_save(const picture& pic, const metadata& meta, const char* out_path, const writer& row,
                            const convopts& opts, int64_t* bytes, picture* spent);
void ff_tune_jpeg(AVCodecContext* ctx, const convopts& opts);
void ff_tune_webp(AVCodecContext* ctx, const convopts& opts);
void ff_tune_jxl(AVCodecContext* ctx, const convopts& opts);
[[nodiscard]] bool ff_embed_icc_png(const char* path, const metadata& meta);
[[nodiscard]] bool ff_embed_icc_jpeg(const char* path, const metadata& meta);
[[nodiscard]] bool ff_embed_icc_webp(const char* path, const metadata& meta);
[[nodiscard]] bool ff_embed_icc_tiff(const char* path, const metadata& meta);

// Metadata FFmpeg does not hand over (file_meta.cpp): profiles and
// orientation of PNG, WebP and TIFF files.
void png_scan_metadata(const char* path, metadata* meta);
void webp_scan_metadata(const char* path, metadata* meta);
void tiff_scan_metadata(const char* path, metadata* meta);

// JPEG metadata (jpeg_meta.cpp): jpeg_scan_metadata and the EXIF splice
// are declared in jpeg_meta.h.
[[nodiscard]] bool jpeg_finish(const char* path, const convopts& opts, const metadata& meta);

// libheif (heif.cpp)
[[nodiscard]] bool heif_load(const char* path, const reader& row, const convopts& opts, picture* pic,
                           metadata* meta);
[[nodiscard]] bool heif_identify(const char* path, const reader& row, image_facts* facts);
[[nodiscard]] bool heif_can_decode_hevc();
[[nodiscard]] bool heif_can_decode_av1();
[[nodiscard]] bool heif_save(const picture& pic, const metadata& meta, const char* out_path, const writer& row,
                             const convopts& opts, int64_t* bytes, picture* spent);
[[nodiscard]] bool heif_writer_available(const writer& row);

// LibRaw (libraw.cpp)
[[nodiscard]] bool raw_load(const char* path, const reader& row, const convopts& opts, picture* pic,
                           metadata* meta);
[[nodiscard]] bool raw_identify(const char* path, const reader& row, image_facts* facts);

// pixmill's Radiance reader (rgbe.cpp)
[[nodiscard]] bool rgbe_load(const char* path, const reader& row, const convopts& opts, picture* pic,
                           metadata* meta);

// pixmill's icon writer (ico.cpp)
[[nodiscard]] bool ico_save(const picture& pic, const metadata& meta, const char* out_path, const writer& row,
                            const convopts& opts, int64_t* bytes, picture* spent);

// The FFmpeg engine's process-wide set-up (ffmpeg_read.cpp).
void ffmpeg_setup();

// The libraries' own version texts.
[[nodiscard]] const char* ff_version();
[[nodiscard]] const char* heif_version();
[[nodiscard]] const char* raw_version();
