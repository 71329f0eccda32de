#include "ops/orient.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/error.h"
#include "core/picture.h"

namespace {

constexpr uint16_t k_tag_orientation = 0x0112;
constexpr uint16_t k_type_short = 3;
constexpr size_t k_tiff_header = 8;
constexpr size_t k_ifd_entry = 12;
constexpr unsigned char k_exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};
// FF E1, the length field, "Exif\0\0".
constexpr size_t k_segment_head = 10;
// The length field counts itself and "Exif\0\0" too.
constexpr size_t k_segment_max_tiff = 0xFFFF - 2 - sizeof k_exif_id;

uint16_t read16(const unsigned char* p, bool le)
{
    return le ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t read32(const unsigned char* p, bool le)
{
    return le ? (static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24))
              : ((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                 (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]));
}

// The byte order of a TIFF header, false when tiff does not start with one.
[[nodiscard]] bool tiff_byte_order(const unsigned char* tiff, size_t len, bool* le)
{
    if (!tiff || len < k_tiff_header) return false;
    if (tiff[0] == 'I' && tiff[1] == 'I' && tiff[2] == 42 && tiff[3] == 0) {
        *le = true;
        return true;
    }
    if (tiff[0] == 'M' && tiff[1] == 'M' && tiff[2] == 0 && tiff[3] == 42) {
        *le = false;
        return true;
    }
    return false;
}

// The offset of the first SHORT of IFD0's orientation value, with two bytes
// there inside the block; 0 when there is none (0 is inside the header, so
// it can never be a value's offset). All sums are 64-bit: no offset or
// count read from the block can wrap them.
size_t orientation_offset(const unsigned char* tiff, size_t len, bool* le)
{
    if (!tiff_byte_order(tiff, len, le)) return 0;
    const uint64_t ifd = read32(tiff + 4, *le);
    if (ifd < k_tiff_header || ifd + 2 > len) return 0;
    const uint64_t count = read16(tiff + ifd, *le);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t e = ifd + 2 + i * k_ifd_entry;
        if (e + k_ifd_entry > len) return 0;  // the directory is cut short
        if (read16(tiff + e, *le) != k_tag_orientation) continue;
        if (read16(tiff + e + 2, *le) != k_type_short) return 0;
        const uint64_t n = read32(tiff + e + 4, *le);
        if (n == 0) return 0;
        // Up to two SHORTs sit in the entry itself, more at an offset.
        uint64_t at = e + 8;
        if (n > 2) {
            at = read32(tiff + e + 8, *le);
            if (at < k_tiff_header || at + 2 > len) return 0;
        }
        return static_cast<size_t>(at);
    }
    return 0;
}

// The TIFF block of an APP1 EXIF segment, bounded by both len and the
// segment's own length field.
const unsigned char* segment_tiff(const unsigned char* seg, size_t len, size_t* tiff_len)
{
    if (!seg || len < k_segment_head) return nullptr;
    if (seg[0] != 0xFF || seg[1] != 0xE1) return nullptr;
    const size_t field = (static_cast<size_t>(seg[2]) << 8) | seg[3];
    if (field < k_segment_head - 2) return nullptr;
    if (memcmp(seg + 4, k_exif_id, sizeof k_exif_id) != 0) return nullptr;
    const size_t end = field + 2 < len ? field + 2 : len;
    *tiff_len = end - k_segment_head;
    return seg + k_segment_head;
}

template <int channels>
void copy_run(unsigned char* dst, const unsigned char* src, int64_t at, int64_t step, int32_t n)
{
    for (int32_t i = 0; i < n; ++i, at += step) memcpy(dst + static_cast<size_t>(i) * channels, src + at, channels);
}

void copy_run_any(unsigned char* dst, const unsigned char* src, int64_t at, int64_t step, int32_t n, int channels)
{
    switch (channels) {
    case 1: copy_run<1>(dst, src, at, step, n); return;
    case 2: copy_run<2>(dst, src, at, step, n); return;
    case 3: copy_run<3>(dst, src, at, step, n); return;
    case 4: copy_run<4>(dst, src, at, step, n); return;
    default:
        for (int32_t i = 0; i < n; ++i, at += step)
            memcpy(dst + static_cast<size_t>(i) * static_cast<size_t>(channels), src + at,
                   static_cast<size_t>(channels));
    }
}

// The stored pixel shown at upright (x, y) is (ax*x + bx*y + cx, ay*x + by*y + cy),
// with the c terms as multiples of (width - 1) and (height - 1).
struct orient_map {
    int ax, bx, cx;
    int ay, by, cy;
};

constexpr orient_map k_maps[9] = {
    {1, 0, 0, 0, 1, 0},    // 0: unknown, as stored
    {1, 0, 0, 0, 1, 0},    // 1
    {-1, 0, 1, 0, 1, 0},   // 2: x mirrored
    {-1, 0, 1, 0, -1, 1},  // 3: both mirrored
    {1, 0, 0, 0, -1, 1},   // 4: y mirrored
    {0, 1, 0, 1, 0, 0},    // 5: (y, x)
    {0, 1, 0, -1, 0, 1},   // 6: (y, h-1-x)
    {0, -1, 1, -1, 0, 1},  // 7: (w-1-y, h-1-x)
    {0, -1, 1, 1, 0, 0},   // 8: (w-1-y, x)
};

// Upright pixels per side of a square tile in the transposing cases: the
// tile's source pixels (as many rows) then stay in the first-level cache.
constexpr int32_t k_tile = 64;

}  // namespace

int exif_orientation(const unsigned char* tiff, size_t len)
{
    bool le = true;
    const size_t at = orientation_offset(tiff, len, &le);
    if (at == 0) return 0;
    const int v = read16(tiff + at, le);
    return v >= 1 && v <= 8 ? v : 0;
}

int exif_segment_orientation(const unsigned char* seg, size_t len)
{
    size_t tiff_len = 0;
    const unsigned char* tiff = segment_tiff(seg, len, &tiff_len);
    return tiff ? exif_orientation(tiff, tiff_len) : 0;
}

bool exif_set_orientation_1(unsigned char* tiff, size_t len)
{
    bool le = true;
    const size_t at = orientation_offset(tiff, len, &le);
    if (at == 0) return false;
    tiff[at] = le ? 1 : 0;
    tiff[at + 1] = le ? 0 : 1;
    return true;
}

bool exif_segment_set_orientation_1(unsigned char* seg, size_t len)
{
    size_t tiff_len = 0;
    const unsigned char* tiff = segment_tiff(seg, len, &tiff_len);
    // The block is seg's own, so writing through it is writing into seg.
    return tiff && exif_set_orientation_1(seg + (tiff - seg), tiff_len);
}

const unsigned char* exif_segment_tiff(const unsigned char* seg, size_t len, size_t* tiff_len)
{
    size_t n = 0;
    const unsigned char* tiff = segment_tiff(seg, len, &n);
    bool le = true;
    if (!tiff || !tiff_byte_order(tiff, n, &le)) return nullptr;
    *tiff_len = n;
    return tiff;
}

bool exif_segment_build(const unsigned char* tiff, size_t len, unsigned char** seg, size_t* seg_len)
{
    bool le = true;
    if (!tiff_byte_order(tiff, len, &le)) {
        set_error("exif: not a tiff block");
        return false;
    }
    if (len > k_segment_max_tiff) {
        set_error("exif: block too large for a jpeg segment");
        return false;
    }
    const size_t total = k_segment_head + len;
    auto* out = static_cast<unsigned char*>(malloc(total));
    if (!out) {
        set_error("exif: out of memory");
        return false;
    }
    const size_t field = total - 2;
    out[0] = 0xFF;
    out[1] = 0xE1;
    out[2] = static_cast<unsigned char>(field >> 8);
    out[3] = static_cast<unsigned char>(field & 0xFF);
    memcpy(out + 4, k_exif_id, sizeof k_exif_id);
    memcpy(out + k_segment_head, tiff, len);
    *seg = out;
    *seg_len = total;
    return true;
}

void orient_sides(int32_t width, int32_t height, int orientation, int32_t* out_width, int32_t* out_height)
{
    const bool swap = orientation >= 5 && orientation <= 8;
    *out_width = swap ? height : width;
    *out_height = swap ? width : height;
}

void orient_apply(const unsigned char* src, int32_t width, int32_t height, int channels, int orientation,
                  unsigned char* dst)
{
    if (!src || !dst || width <= 0 || height <= 0 || channels <= 0) return;
    if (orientation < 1 || orientation > 8) orientation = 0;
    const orient_map& m = k_maps[orientation];
    int32_t ow = 0, oh = 0;
    orient_sides(width, height, orientation, &ow, &oh);
    const int64_t ch = channels;
    const int64_t w = width;
    // Byte offset in src of the stored pixel shown at (x, y), and the
    // distance between neighbours along an upright row.
    const auto source_at = [&](int64_t x, int64_t y) {
        const int64_t sx = m.ax * x + m.bx * y + m.cx * (w - 1);
        const int64_t sy = m.ay * x + m.by * y + m.cy * (static_cast<int64_t>(height) - 1);
        return (sy * w + sx) * ch;
    };
    const int64_t step = (m.ay * w + m.ax) * ch;
    const size_t out_row = static_cast<size_t>(ow) * static_cast<size_t>(channels);

    if (m.ax != 0) {
        // Upright rows are stored rows, forwards or backwards.
        for (int32_t y = 0; y < oh; ++y) {
            unsigned char* line = dst + static_cast<size_t>(y) * out_row;
            if (m.ax > 0)
                memcpy(line, src + source_at(0, y), out_row);
            else
                copy_run_any(line, src, source_at(0, y), step, ow, channels);
        }
        return;
    }
    // Upright rows are stored columns: walk the picture in tiles.
    for (int32_t ty = 0; ty < oh; ty += k_tile) {
        const int32_t y_end = oh - ty < k_tile ? oh : ty + k_tile;
        for (int32_t tx = 0; tx < ow; tx += k_tile) {
            const int32_t n = ow - tx < k_tile ? ow - tx : k_tile;
            const size_t x_bytes = static_cast<size_t>(tx) * static_cast<size_t>(channels);
            for (int32_t y = ty; y < y_end; ++y)
                copy_run_any(dst + static_cast<size_t>(y) * out_row + x_bytes, src, source_at(tx, y), step, n, channels);
        }
    }
}

bool picture_orient_upright(picture* pic, metadata* meta)
{
    if (meta->orientation < 2 || meta->orientation > 8) return true;
    int32_t width = 0;
    int32_t height = 0;
    orient_sides(pic->width, pic->height, meta->orientation, &width, &height);
    picture upright;
    if (!picture_alloc(&upright, width, height, pic->channels)) {
        set_error("out of memory");
        return false;
    }
    orient_apply(pic->pixels.get(), pic->width, pic->height, pic->channels, meta->orientation, upright.pixels.get());
    *pic = std::move(upright);
    meta->orientation = 1;
    if (meta->exif) (void)exif_segment_set_orientation_1(meta->exif.data.get(), meta->exif.len);
    return true;
}
