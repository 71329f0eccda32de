// TIFF-structured EXIF blocks made in code.
#pragma once

#include <cstdint>
#include <vector>

#include "support/fixtures.h"

struct tiff_entry {
    uint16_t tag;
    uint16_t type;    // 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL
    uint32_t count;
    bytes data;       // the value in the block's byte order; more than 4 bytes go after the IFD
};

// "II*\0" or "MM\0*", IFD0 at offset 8 holding `entries` in the order
// given, next-IFD offset 0, then the values that do not fit in an entry.
bytes make_tiff(bool little_endian, const std::vector<tiff_entry>& entries);

// The value bytes of one SHORT or LONG in the given byte order.
bytes tiff_short(bool little_endian, uint16_t v);
bytes tiff_long(bool little_endian, uint32_t v);

// A block as cameras write it: Make, Orientation, XResolution (so the
// orientation is neither the first entry nor the last).
bytes make_exif_tiff(bool little_endian, uint16_t orientation);

// The offset of IFD0's orientation value in a block from make_exif_tiff.
inline constexpr size_t k_exif_fixture_orientation_at = 8 + 2 + 12 + 8;
