// Small camera files made in code for the RAW guard's tests: an IIQ-style
// file, a Panasonic RW2 and lossless-JPEG DNGs whose raster is missing.
#pragma once

#include <cstdint>

#include "support/fixtures.h"

// An IIQ-style file that LibRaw identifies, unpacks and develops: the
// "IIII" + "Raw" header, a main directory (a calibration block of 20 bytes
// first, so that every cut LibRaw reads holds it, then sizes, plain 16-bit
// format, the raster's offset and a body serial), the
// serial text at k_iiq_serial_at, a calibration block whose directory
// holds `calibration_count` entries (its count ends at
// k_iiq_calibration_count_end), then 32x24 big-endian samples up to
// k_iiq_size. Cut before the serial, LibRaw's identification walks the
// calibration directory; cut before its count, that count reads as
// 0xffffffff.
constexpr int64_t k_iiq_serial_at = 200;
constexpr int64_t k_iiq_calibration_count_end = 272;
constexpr int64_t k_iiq_raster_at = 512;
constexpr int64_t k_iiq_size = 2048;
constexpr int64_t k_iiq_min_size = 64;  // LibRaw reads no file shorter than its header probe
bytes iiq_file(uint32_t calibration_count = 0);

// A Panasonic RW2 of 56x32 12-bit samples (raw format 4, 14 samples per 16
// bytes), whose raster starts right after the directory, followed by
// `raster_bytes` bytes. The decoder reads 0x4000-byte blocks whose first
// 0x2008 buffer bytes come from the block's tail and consumes the buffer
// from its start: the 2048 bytes of this raster need the file to hold the
// block's first 0x1ff8 bytes and 2048 more.
constexpr int64_t k_rw2_raster_needed = 0x1ff8 + 2048;
enum class rw2_fill {
    smooth,  // a byte ramp LibRaw decodes without complaint
    noise,   // pseudo-random bytes: decoded values exceed 12 bits, a data error
};
bytes rw2_file(int64_t raster_bytes, rw2_fill fill = rw2_fill::smooth);

// A 64x48 lossless-JPEG (compression 7) DNG whose raster holds no JPEG
// stream: one strip of text, or, when `tiled`, four 32x24 tiles whose
// offsets lie past the end of the file.
bytes dng_lossless_stub(bool tiled);
