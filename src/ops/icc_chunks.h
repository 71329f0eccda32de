// ICC profiles and EXIF blocks in the containers pixmill reads and writes
// through FFmpeg, which carries neither: pure functions over whole files in
// memory. Every parser checks each length and offset against the bytes it
// was given and reads nothing outside them. Blocks handed back come from
// malloc and belong to the caller (free()); on any failure nothing is
// handed back and *out is left as it was.
//
// EXIF here is always the bare TIFF block ("II*\0" or "MM\0*" first), as
// PNG and WebP store it; exif_segment_tiff and exif_segment_build in
// ops/orient.h convert from and to the JPEG APP1 segment the metadata record holds.
#pragma once

#include <cstddef>

// What a reader found.
enum chunk_find : int {
    chunk_damaged = -1,  // the chunk is there but unusable; message set
    chunk_absent = 0,    // no such chunk (or not a file of that kind); no message
    chunk_found = 1,     // *out and *out_len set
};

// Profiles larger than this are refused by the readers and the builders.
inline constexpr size_t k_icc_max_size = 64u << 20;

// PNG: the profile of the first iCCP chunk before IDAT, inflated. Damaged
// ("png: damaged iccp chunk (...)") when its CRC is wrong, its name or
// compression byte is invalid, the zlib stream is broken or inflates beyond
// k_icc_max_size, or the profile's size field does not match its length.
[[nodiscard]] int png_read_iccp(const unsigned char* png, size_t len, unsigned char** out, size_t* out_len);

// PNG: the TIFF block of the first eXIf chunk. Damaged ("png: damaged exif
// chunk") when its CRC is wrong or it does not start with a byte-order mark.
[[nodiscard]] int png_read_exif(const unsigned char* png, size_t len, unsigned char** out, size_t* out_len);

// PNG: one whole iCCP chunk (length, type, data, CRC) holding icc,
// zlib-compressed, under the name "ICC Profile". false with "png: ..." when
// icc is shorter than an ICC header, its size field differs from icc_len
// (readers refuse such a chunk), it exceeds k_icc_max_size, or memory runs
// out.
[[nodiscard]] bool png_build_iccp(const unsigned char* icc, size_t icc_len, unsigned char** out, size_t* out_len);

// PNG: a copy of the file png[0..len) with an iCCP chunk for icc and an
// eXIf chunk for exif placed right after IHDR (either may be null with
// length 0 for "none"). Chunks the new ones supersede are left out: iCCP,
// sRGB and cICP when a profile is added, eXIf when EXIF is added; every
// other chunk is kept in order. false with "png: damaged file" when the
// file's signature, IHDR or chunk layout is broken (every chunk up to IEND
// must lie inside len; bytes after IEND are kept), with the builders'
// messages, or "exif: not a tiff block".
[[nodiscard]] bool png_add_metadata(const unsigned char* png, size_t len, const unsigned char* icc, size_t icc_len,
                                    const unsigned char* exif, size_t exif_len, unsigned char** out,
                                    size_t* out_len);

// WebP: the payload of the first ICCP chunk of a RIFF WebP file. Damaged
// ("webp: damaged iccp chunk") when the chunk runs past the file, is empty
// or exceeds k_icc_max_size.
[[nodiscard]] int webp_read_iccp(const unsigned char* webp, size_t len, unsigned char** out, size_t* out_len);

// WebP: the TIFF block of the first EXIF chunk; a leading "Exif\0\0" that
// some writers put there is skipped. Damaged ("webp: damaged exif chunk")
// when the chunk runs past the file or holds no byte-order mark.
[[nodiscard]] int webp_read_exif(const unsigned char* webp, size_t len, unsigned char** out, size_t* out_len);

// WebP: a copy of a still or animated WebP file with an ICCP chunk for icc
// and an EXIF chunk for exif (either may be null with length 0). A simple
// file (a lone VP8 or VP8L chunk) becomes an extended one: a VP8X chunk
// with the canvas size read from the bitstream header and the alpha flag
// from VP8L's alpha bit. The VP8X flags for ICC and EXIF are set, ICCP goes
// right after VP8X, EXIF after the image data (before any XMP chunk), an
// existing chunk of the same kind is dropped, and the RIFF size is
// rewritten. false with "webp: damaged file" for a broken RIFF layout or
// bitstream header or a file without image data, "webp: not a webp file", "webp: file too large",
// "exif: not a tiff block", or "webp: out of memory".
[[nodiscard]] bool webp_add_metadata(const unsigned char* webp, size_t len, const unsigned char* icc, size_t icc_len,
                                     const unsigned char* exif, size_t exif_len, unsigned char** out,
                                     size_t* out_len);

// JPEG: the APP2 "ICC_PROFILE" segments that carry icc, each with its
// 1-based sequence number and the count, at most 65519 profile bytes per
// segment, concatenated into one block to splice after SOI. false with
// "jpeg: ..." for an empty profile, one beyond k_icc_max_size or one needing
// more than 255 segments, or out of memory.
[[nodiscard]] bool jpeg_build_icc_segments(const unsigned char* icc, size_t icc_len, unsigned char** out,
                                           size_t* out_len);

// JPEG: a copy of the file with the profile's segments placed after SOI and
// the APP0 (JFIF) and APP1 (EXIF) segments that directly follow it; APP2
// ICC_PROFILE segments already in the file are left out. Everything from
// SOS on is copied as it is. false with "jpeg: damaged file" when the file
// does not start with SOI or a marker segment before SOS is broken, or with
// jpeg_build_icc_segments' messages.
[[nodiscard]] bool jpeg_add_icc(const unsigned char* jpeg, size_t len, const unsigned char* icc, size_t icc_len,
                                unsigned char** out, size_t* out_len);
