/*
 * Builds a one-image DNG in memory and writes it out in a single call. Small constructors turn tag
 * values into little-endian entries, and write_dng lays them out as header, directory, oversized
 * values and pixel strip. Sizes are computed before any bytes are emitted, because the directory
 * must already hold the offset of the strip that follows it. A generated mosaic supplies the
 * samples.
 */
#include "support/dng_fixture.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

enum : uint16_t { t_byte = 1, t_ascii = 2, t_short = 3, t_long = 4 };

// count is in units of type, not bytes: two shorts have count 2 and four value bytes. The layout
// code decides from the byte size whether the value fits inside the entry.
struct dng_entry {
    uint16_t tag;
    uint16_t type;
    std::vector<unsigned char> value;  // already little-endian
    uint32_t count;
};

void put16(std::vector<unsigned char>& b, uint32_t v)
{
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

// The low half goes first, so 0x01020304 is stored as 04 03 02 01.
void put32(std::vector<unsigned char>& b, uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

dng_entry dng_short(uint16_t tag, std::initializer_list<uint32_t> values)
{
    dng_entry e{tag, t_short, {}, static_cast<uint32_t>(values.size())};
    for (uint32_t v : values) put16(e.value, v);
    return e;
}

dng_entry dng_long(uint16_t tag, uint32_t v)
{
    dng_entry e{tag, t_long, {}, 1};
    put32(e.value, v);
    return e;
}

dng_entry dng_bytes(uint16_t tag, std::initializer_list<unsigned char> values)
{
    return {tag, t_byte, std::vector<unsigned char>(values), static_cast<uint32_t>(values.size())};
}

dng_entry dng_ascii(uint16_t tag, const std::string& text)
{
    dng_entry e{tag, t_ascii, std::vector<unsigned char>(text.begin(), text.end()), 0};
    // TIFF text includes its terminating zero in the count, so "PX-1" has count 5 and no longer
    // fits inside its entry.
    e.value.push_back(0);
    e.count = static_cast<uint32_t>(e.value.size());
    return e;
}

// A raw value for the CFA site (x, y) of an RGGB mosaic: red rises to the
// right, blue rises downwards, green stays at mid level.
uint16_t dng_sample(int x, int y, int width, int height)
{
    const bool red = (y % 2 == 0) && (x % 2 == 0);
    const bool blue = (y % 2 == 1) && (x % 2 == 1);
    // The ramps start at 4000 and stay below 54000, within 16 bits. At width 32 the last red site,
    // x = 30, gets 4000 + 46875 = 50875.
    if (red) return static_cast<uint16_t>(4000 + 50000 * x / width);
    if (blue) return static_cast<uint16_t>(4000 + 50000 * y / height);
    return 20000;
}

}  // namespace

bool write_dng(const std::string& path, const dng_params& params)
{
    if (params.width < 1 || params.height < 1) return false;
    const uint32_t w = static_cast<uint32_t>(params.width);
    const uint32_t h = static_cast<uint32_t>(params.height);
    const uint32_t strip_bytes = w * h * 2;

    // Entries in ascending tag order, as TIFF requires; the strip offset is
    // patched once the layout is known.
    std::vector<dng_entry> entries = {
        dng_long(254, 0),                // NewSubFileType: main image
        dng_long(256, w),                // ImageWidth
        dng_long(257, h),                // ImageLength
        dng_short(258, {16}),            // BitsPerSample
        dng_short(259, {1}),             // Compression: none
        dng_short(262, {32803}),         // PhotometricInterpretation: CFA
        dng_ascii(271, params.make),       // Make
        dng_ascii(272, params.model),      // Model
        dng_long(273, 0),                // StripOffsets, patched below
        dng_short(277, {1}),             // SamplesPerPixel
        dng_long(278, h),                // RowsPerStrip: one strip
        dng_long(279, strip_bytes),      // StripByteCounts
        dng_short(33421, {2, 2}),        // CFARepeatPatternDim
    };
    // Tags must keep ascending, so this optional entry has to be added between 33421 and 50706.
    if (params.cfa_pattern) entries.push_back(dng_bytes(33422, {0, 1, 1, 2}));  // CFAPattern RGGB
    entries.push_back(dng_bytes(50706, {1, 4, 0, 0}));                        // DNGVersion
    entries.push_back(dng_ascii(50708, params.make + " " + params.model));        // UniqueCameraModel

    const uint32_t ifd_offset = 8;
    // The directory is a 2-byte count, 12 bytes for each entry and a 4-byte link to the next one.
    // With the default parameters there are 16 entries, so it takes 2 + 192 + 4 = 198 bytes and
    // the oversized values start at 206.
    const uint32_t ifd_size = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    uint32_t extra_offset = ifd_offset + ifd_size;
    uint32_t extra_size = 0;
    // The rounding to even sizes must match the padding added when the values are written. By
    // default the three texts take 16 + 6 + 20 = 42 bytes, putting the strip at 248.
    for (const auto& e : entries)
        if (e.value.size() > 4) extra_size += static_cast<uint32_t>((e.value.size() + 1) & ~size_t{1});
    const uint32_t strip_offset = extra_offset + extra_size;
    // The replacement is again four bytes, so patching it does not move anything in the layout
    // just computed.
    for (auto& e : entries)
        if (e.tag == 273) {
            e.value.clear();
            put32(e.value, strip_offset);
        }

    std::vector<unsigned char> file = {'I', 'I', 42, 0};
    put32(file, ifd_offset);
    std::vector<unsigned char> extra;
    put16(file, static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        put16(file, e.tag);
        put16(file, e.type);
        put32(file, e.count);
        // Values of up to four bytes sit in the entry itself, left-aligned and zero-padded; longer
        // ones leave an offset there instead.
        if (e.value.size() <= 4) {
            std::vector<unsigned char> inline_value = e.value;
            inline_value.resize(4, 0);
            file.insert(file.end(), inline_value.begin(), inline_value.end());
        } else {
            put32(file, extra_offset + static_cast<uint32_t>(extra.size()));
            extra.insert(extra.end(), e.value.begin(), e.value.end());
            if (extra.size() % 2) extra.push_back(0);  // values start on word boundaries
        }
    }
    put32(file, 0);  // no further IFD
    file.insert(file.end(), extra.begin(), extra.end());
    // Checks that the bytes emitted agree with the offset stored in the directory; a mismatch
    // would make a reader take the samples from the wrong place.
    if (file.size() != strip_offset) return false;
    file.reserve(file.size() + strip_bytes);
    for (int y = 0; y < params.height; ++y)
        for (int x = 0; x < params.width; ++x) put16(file, dng_sample(x, y, params.width, params.height));

    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose runs even after a short write, and its result counts because buffered data may fail
    // to reach the disk until then.
    return fclose(f) == 0 && ok;
}
