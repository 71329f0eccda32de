/*
 * Assembles TIFF blocks in either byte order. make_tiff reserves the header and directory at full
 * size, fills them in by position and appends values too long for an entry; make_exif_tiff feeds
 * it a fixed set of three entries. The caller encodes values in the same byte order it passes to
 * make_tiff, which copies them unchanged.
 */
#include "support/exif_fixture.h"

namespace {

void put16(bytes& b, size_t at, bool le, uint16_t v)
{
    // Orientation 6 becomes 06 00 in little-endian order and 00 06 in big-endian order.
    b[at + (le ? 0 : 1)] = static_cast<unsigned char>(v & 0xFF);
    b[at + (le ? 1 : 0)] = static_cast<unsigned char>(v >> 8);
}

void put32(bytes& b, size_t at, bool le, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + (le ? i : 3 - i)] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

bytes tiff_short(bool le, uint16_t v)
{
    bytes b(2);
    put16(b, 0, le, v);
    return b;
}

bytes tiff_long(bool le, uint32_t v)
{
    bytes b(4);
    put32(b, 0, le, v);
    return b;
}

bytes make_tiff(bool le, const std::vector<tiff_entry>& entries)
{
    const size_t ifd_end = 8 + 2 + entries.size() * 12 + 4;
    bytes b(ifd_end, 0);
    b[0] = b[1] = le ? 'I' : 'M';
    put16(b, 2, le, 42);
    put32(b, 4, le, 8);
    put16(b, 8, le, static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const tiff_entry& e = entries[i];
        const size_t at = 10 + i * 12;
        put16(b, at, le, e.tag);
        put16(b, at + 2, le, e.type);
        put32(b, at + 4, le, e.count);
        if (e.data.size() <= 4) {
            for (size_t k = 0; k < e.data.size(); ++k) b[at + 8 + k] = e.data[k];
        } else {
            // The current end of the block is where the value will land, so the offset is stored
            // before the append. With three entries the directory ends at 50: an 8-byte Make goes
            // to 50 and the rational to 58.
            put32(b, at + 8, le, static_cast<uint32_t>(b.size()));
            b.insert(b.end(), e.data.begin(), e.data.end());
            if (b.size() & 1) b.push_back(0);
        }
    }
    return b;
}

bytes make_exif_tiff(bool le, uint16_t orientation)
{
    // A rational is a numerator followed by a denominator, here 72/1.
    bytes rational = tiff_long(le, 72);
    const bytes one = tiff_long(le, 1);
    rational.insert(rational.end(), one.begin(), one.end());
    return make_tiff(le, {
                             {0x010F, 2, 8, bytes{'p', 'i', 'x', 'm', 'i', 'l', 'l', 0}},
                             {0x0112, 3, 1, tiff_short(le, orientation)},
                             {0x011A, 5, 1, rational},
                         });
}
