/*
 * Assembles small camera files as byte vectors, with little-endian headers. The RW2 and DNG
 * builders describe their directory as a list of entries, which tiff_header serialises, and then
 * append the raster, so the header's length doubles as the raster offset. The IIQ builder writes
 * its own directory form and places its blocks at fixed offsets by padding.
 */
#include "support/raw_guard_fixture.h"

#include <iterator>
#include <string>
#include <vector>

namespace {

// The casts keep 16 bits and drop the rest: 0x12345 is stored as 45 23.
void put16le(bytes& b, uint32_t v)
{
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

void put32le(bytes& b, uint32_t v)
{
    put16le(b, v & 0xffff);
    put16le(b, v >> 16);
}

// Only ever grows the buffer. If b is already longer than `at`, nothing happens and the next block
// lands late, so fixed offsets must ascend and leave room for what precedes them.
void pad_to(bytes& b, int64_t at)
{
    if (static_cast<int64_t>(b.size()) < at) b.resize(static_cast<size_t>(at), 0);
}

enum : uint16_t { t_byte = 1, t_ascii = 2, t_short = 3, t_long = 4, t_undefined = 7 };

// The length of value has to equal count times the size of the type; tiff_header writes both as
// they stand and checks neither.
struct tiff_entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    bytes value;  // little-endian, `count` items
};

tiff_entry tiff_short(uint16_t tag, uint32_t v)
{
    tiff_entry e{tag, t_short, 1, {}};
    put16le(e.value, v);
    return e;
}

tiff_entry tiff_long(uint16_t tag, uint32_t v)
{
    tiff_entry e{tag, t_long, 1, {}};
    put32le(e.value, v);
    return e;
}

tiff_entry tiff_longs(uint16_t tag, std::initializer_list<uint32_t> values)
{
    tiff_entry e{tag, t_long, static_cast<uint32_t>(values.size()), {}};
    for (uint32_t v : values) put32le(e.value, v);
    return e;
}

// The count includes the closing zero, so "PX-1" has 5 items and no longer fits inside its entry.
tiff_entry tiff_ascii(uint16_t tag, const std::string& text)
{
    tiff_entry e{tag, t_ascii, static_cast<uint32_t>(text.size() + 1), bytes(text.begin(), text.end())};
    e.value.push_back(0);
    return e;
}

tiff_entry tiff_bytes(uint16_t tag, uint16_t type, std::initializer_list<unsigned char> values)
{
    return {tag, type, static_cast<uint32_t>(values.size()), bytes(values)};
}

// Bytes of a little-endian TIFF with one directory (entries in tag order)
// at offset 8, the values that do not fit an entry after it. Its length is
// where the caller's raster starts.
bytes tiff_header(uint16_t magic, const std::vector<tiff_entry>& entries)
{
    bytes file = {'I', 'I'};
    put16le(file, magic);
    put32le(file, 8);
    // Byte order, magic and directory offset take 8 bytes, the entry count 2, each entry 12 and
    // the next-directory link 4. Twelve entries put the first outside value at 8 + 2 + 144 + 4 =
    // 158.
    uint32_t extra_at = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    bytes extra;
    put16le(file, static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        put16le(file, e.tag);
        put16le(file, e.type);
        put32le(file, e.count);
        // Values of up to 4 bytes sit in the entry itself, left-aligned: a short of 16 becomes 10
        // 00 00 00. Longer ones leave an offset there instead.
        if (e.value.size() <= 4) {
            bytes v = e.value;
            v.resize(4, 0);
            file.insert(file.end(), v.begin(), v.end());
        } else {
            put32le(file, extra_at + static_cast<uint32_t>(extra.size()));
            extra.insert(extra.end(), e.value.begin(), e.value.end());
            // TIFF wants values at even offsets, so an odd length gets a filler byte that the
            // count does not include.
            if (extra.size() % 2) extra.push_back(0);
        }
    }
    // A next-directory link of 0 ends the chain.
    put32le(file, 0);
    file.insert(file.end(), extra.begin(), extra.end());
    return file;
}

// The header's length does not depend on the values, so a raster offset
// is laid out once with a placeholder and then written for real.
bytes tiff_header_with_offset(uint16_t magic, std::vector<tiff_entry> entries, uint16_t offset_tag)
{
    // The first pass only measures. Swapping in the real offset keeps the length because the
    // placeholder is a single long as well, stored inline; a tag absent from entries is never
    // added.
    const size_t length = tiff_header(magic, entries).size();
    for (auto& e : entries)
        if (e.tag == offset_tag) e = tiff_long(offset_tag, static_cast<uint32_t>(length));
    return tiff_header(magic, entries);
}

}  // namespace

// The blocks follow each other without overlap: the directory runs from 16 to 152, the serial from
// 200 to 206, the calibration block from 256 to 276, and the samples from 512 to 512 + 32 * 24 * 2
// = 2048, which is k_iiq_size. Added entries or larger sizes have to respect these bounds.
bytes iiq_file(uint32_t calibration_count)
{
    constexpr uint32_t width = 32, height = 24;
    constexpr uint32_t calibration_at = 256;
    bytes f = {'I', 'I', 'I', 'I', 0, 'w', 'a', 'R'};  // "Raw" read little-endian
    put32le(f, 16);                                       // main directory
    pad_to(f, 16);
    struct entry {
        uint32_t tag, type, len, data;
    };
    const entry entries[] = {
        {0x0110, 4, 20, calibration_at},             // calibration block and its length
        {0x0108, 4, 4, width},                       // raw width
        {0x0109, 4, 4, height},                      // raw height
        {0x010c, 4, 4, width},                       // width
        {0x010d, 4, 4, height},                      // height
        {0x010e, 4, 4, 1},                           // format: plain 16-bit samples
        {0x010f, 4, 4, uint32_t{k_iiq_raster_at}},   // raster
        {0x0102, 2, 8, uint32_t{k_iiq_serial_at}},   // body serial
    };
    // The count follows the entries array, so a new row needs no other change here; a zero word
    // separates it from the first entry.
    put32le(f, static_cast<uint32_t>(std::size(entries)));
    put32le(f, 0);
    for (const entry& e : entries) {
        put32le(f, e.tag);
        put32le(f, e.type);
        put32le(f, e.len);
        put32le(f, e.data);
    }
    pad_to(f, k_iiq_serial_at);
    for (char c : std::string("PX0001")) f.push_back(static_cast<unsigned char>(c));
    pad_to(f, calibration_at);
    // Byte order, six spare bytes, the directory 12 bytes in, its count and
    // a spare word.
    f.push_back('I');
    f.push_back('I');
    pad_to(f, calibration_at + 8);
    // Counted from the start of the block: 256 + 12 = 268 is where the count is written, and it
    // ends at 272, matching k_iiq_calibration_count_end. No entries are written after it, so a
    // non-zero count makes a reader meet the zero padding.
    put32le(f, 12);
    put32le(f, calibration_count);
    put32le(f, 0);
    pad_to(f, k_iiq_raster_at);
    for (uint32_t i = 0; i < width * height; ++i) {
        // Samples stay within 1000 to 3999. Pixel 100 gives 1000 + 3700 % 3000 = 1700, stored as
        // 06 A4.
        const uint32_t v = 1000 + (i * 37) % 3000;
        f.push_back(static_cast<unsigned char>(v >> 8));
        f.push_back(static_cast<unsigned char>(v));
    }
    return f;
}

bytes rw2_file(int64_t raster_bytes, rw2_fill fill)
{
    constexpr uint32_t width = 56, height = 32;
    const std::vector<tiff_entry> entries = {
        tiff_bytes(0x0001, t_undefined, {'0', '3', '1', '0'}),  // marks the PanasonicRaw directory
        tiff_short(0x0002, width),                              // sensor width
        tiff_short(0x0003, height),                             // sensor height
        tiff_short(0x0004, 0),                                  // top border
        tiff_short(0x0005, 0),                                  // left border
        tiff_short(0x0006, height),                             // bottom border
        tiff_short(0x0007, width),                              // right border
        tiff_short(0x0009, 2),                                  // CFA pattern
        tiff_short(0x000a, 12),                                 // bits per sample
        tiff_ascii(0x010f, "Panasonic"),
        tiff_ascii(0x0110, "DMC-LX3"),
        tiff_long(0x0118, 0),                                   // raster offset
    };
    // The directory and its two outside strings end at 158 + 10 + 8 = 176, which becomes the
    // raster offset. With raster_bytes at 0 the file stops there.
    bytes f = tiff_header_with_offset(0x55, entries, 0x0118);
    uint32_t x = 1;
    for (int64_t i = 0; i < raster_bytes; ++i) {
        if (fill == rw2_fill::smooth) {
            f.push_back(static_cast<unsigned char>(i * 7));
        } else {
            // Starts from a fixed x, so the noise repeats on each run. The byte comes from bits 16
            // to 23 because the low bits of such a generator cycle quickly.
            x = x * 1103515245u + 12345u;
            f.push_back(static_cast<unsigned char>(x >> 16));
        }
    }
    return f;
}

// Both layouts push their tags in ascending order, between 272 and 33421, as a TIFF directory
// requires; a new entry has to be slotted in by its number.
bytes dng_lossless_stub(bool tiled)
{
    constexpr uint32_t width = 64, height = 48;
    std::vector<tiff_entry> entries = {
        tiff_long(254, 0),                                  // NewSubFileType: main image
        tiff_long(256, width),
        tiff_long(257, height),
        tiff_short(258, 16),                                // BitsPerSample
        tiff_short(259, 7),                                 // Compression: lossless JPEG
        tiff_short(262, 32803),                             // PhotometricInterpretation: CFA
        tiff_ascii(271, "Pixmill Optics"),
        tiff_ascii(272, "PX-1"),
    };
    if (!tiled) {
        entries.push_back(tiff_long(273, 0));               // StripOffsets, laid out below
        entries.push_back(tiff_short(277, 1));
        entries.push_back(tiff_long(278, height));          // one strip
        entries.push_back(tiff_long(279, 64));              // StripByteCounts
    } else {
        entries.push_back(tiff_short(277, 1));
        entries.push_back(tiff_long(322, width / 2));       // TileWidth
        entries.push_back(tiff_long(323, height / 2));      // TileLength
        // Offsets start at 1 MiB, far beyond this file of a few hundred bytes, and step by 4096 to
        // match the byte counts, so the tiles do not overlap.
        entries.push_back(tiff_longs(324, {1u << 20, (1u << 20) + 4096, (1u << 20) + 8192,
                                           (1u << 20) + 12288}));  // TileOffsets, past the end
        entries.push_back(tiff_longs(325, {4096, 4096, 4096, 4096}));
    }
    entries.push_back(tiff_short(33421, 2));                // CFARepeatPatternDim (2, 2)
    // tiff_short made a single item, so the count and the value are extended together; the two
    // shorts still fit inside the entry.
    entries.back().count = 2;
    put16le(entries.back().value, 2);
    entries.push_back(tiff_bytes(33422, t_byte, {0, 1, 1, 2}));  // CFAPattern RGGB
    entries.push_back(tiff_bytes(50706, t_byte, {1, 4, 0, 0}));  // DNGVersion
    entries.push_back(tiff_ascii(50708, "Pixmill Optics PX-1"));
    // Only the strip layout has an offset to fill in; the tile offsets are final already.
    bytes f = tiled ? tiff_header(42, entries) : tiff_header_with_offset(42, entries, 273);
    const std::string text = "no JPEG stream here, only this text standing in for the raster.";
    f.insert(f.end(), text.begin(), text.end());
    return f;
}
