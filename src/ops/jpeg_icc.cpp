// ICC profiles as JPEG APP2 "ICC_PROFILE" segments.
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "ops/byte_io.h"
#include "ops/icc_chunks.h"

namespace {

constexpr unsigned char k_icc_id[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
// Marker, length field, identifier, sequence number, count.
constexpr size_t k_segment_head = 2 + 2 + sizeof k_icc_id + 2;
// The length field counts itself, the identifier and the two numbers.
constexpr size_t k_chunk_data_max = 0xFFFF - 2 - sizeof k_icc_id - 2;  // 65519
constexpr size_t k_chunks_max = 255;

struct jpeg_segment {
    size_t at;   // offset of the 0xFF
    size_t end;  // offset just past it
    size_t body; // offset of the bytes after the length field (== end without one)
    unsigned marker;
};

// The marker segment at `at` (fill bytes 0xFF before the marker allowed);
// false when it is not a marker or its length does not fit.
[[nodiscard]] bool segment_at(const unsigned char* jpeg, size_t len, size_t at, jpeg_segment* s)
{
    if (at >= len || jpeg[at] != 0xFF) return false;
    size_t m = at + 1;
    while (m < len && jpeg[m] == 0xFF) ++m;
    if (m >= len) return false;
    s->at = at;
    s->marker = jpeg[m];
    if (s->marker == 0x01 || (s->marker >= 0xD0 && s->marker <= 0xD7)) {  // no length field
        s->end = s->body = m + 1;
        return true;
    }
    if (s->marker == 0x00 || s->marker == 0xD8 || s->marker == 0xD9) return false;
    if (len - m < 3) return false;
    const size_t field = (static_cast<size_t>(jpeg[m + 1]) << 8) | jpeg[m + 2];
    if (field < 2 || len - m - 1 < field) return false;
    s->end = m + 1 + field;
    s->body = m + 3;
    return true;
}

bool segment_is_icc(const unsigned char* jpeg, const jpeg_segment& s)
{
    return s.marker == 0xE2 && s.end - s.body >= sizeof k_icc_id &&
           memcmp(jpeg + s.body, k_icc_id, sizeof k_icc_id) == 0;
}

}  // namespace

bool jpeg_build_icc_segments(const unsigned char* icc, size_t icc_len, unsigned char** out, size_t* out_len)
{
    if (!icc || icc_len == 0) {
        set_error("jpeg: empty icc profile");
        return false;
    }
    if (icc_len > k_icc_max_size) {
        set_error("jpeg: icc profile too large");
        return false;
    }
    const size_t count = (icc_len + k_chunk_data_max - 1) / k_chunk_data_max;
    if (count > k_chunks_max) {
        set_error("jpeg: icc profile needs more than 255 segments");
        return false;
    }
    byte_block b;
    if (!b.allocate(icc_len + count * k_segment_head)) {
        set_error("jpeg: out of memory");
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t from = i * k_chunk_data_max;
        const size_t n = icc_len - from < k_chunk_data_max ? icc_len - from : k_chunk_data_max;
        const size_t field = n + k_segment_head - 2;
        const unsigned char head[4] = {0xFF, 0xE2, static_cast<unsigned char>(field >> 8),
                                       static_cast<unsigned char>(field & 0xFF)};
        const unsigned char numbers[2] = {static_cast<unsigned char>(i + 1), static_cast<unsigned char>(count)};
        if (!b.put(head, sizeof head) || !b.put(k_icc_id, sizeof k_icc_id) || !b.put(numbers, sizeof numbers) ||
            !b.put(icc + from, n)) {
            set_error("jpeg: cannot build the icc segments");
            return false;
        }
    }
    *out = b.release(out_len);
    return true;
}

bool jpeg_add_icc(const unsigned char* jpeg, size_t len, const unsigned char* icc, size_t icc_len,
                  unsigned char** out, size_t* out_len)
{
    if (!jpeg || len < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        set_error("jpeg: damaged file");
        return false;
    }
    // The header up to SOS must be whole; the profile goes after the
    // leading APP0/APP1 run, and the old profile's bytes are counted out.
    size_t insert_at = 2;
    bool leading = true;
    size_t dropped = 0;
    size_t sos = 0;
    jpeg_segment s;
    for (size_t at = 2; sos == 0;) {
        if (!segment_at(jpeg, len, at, &s)) {
            set_error("jpeg: damaged file");
            return false;
        }
        if (s.marker == 0xDA) {
            sos = s.at;
            break;
        }
        if (leading && (s.marker == 0xE0 || s.marker == 0xE1))
            insert_at = s.end;
        else
            leading = false;
        if (segment_is_icc(jpeg, s)) dropped += s.end - s.at;
        at = s.end;
    }

    unsigned char* raw = nullptr;
    size_t block_len = 0;
    if (!jpeg_build_icc_segments(icc, icc_len, &raw, &block_len)) return false;
    byte_block block;  // owns the segments from here on
    block.data = raw;
    block.size = block.used = block_len;

    byte_block b;
    const size_t total = len - dropped + block_len;
    if (!b.allocate(total)) {
        set_error("jpeg: out of memory");
        return false;
    }
    bool ok = b.put(jpeg, insert_at) && b.put(block.data, block.used);
    for (size_t at = insert_at; ok && at < sos; at = s.end) {
        ok = segment_at(jpeg, len, at, &s);
        if (ok && !segment_is_icc(jpeg, s)) ok = b.put(jpeg + s.at, s.end - s.at);
    }
    if (ok) ok = b.put(jpeg + sos, len - sos);
    if (!ok || b.used != total) {
        set_error("jpeg: cannot build the file");
        return false;
    }
    *out = b.release(out_len);
    return true;
}
