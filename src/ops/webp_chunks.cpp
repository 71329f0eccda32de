// ICCP and EXIF chunks of RIFF WebP files.
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "ops/byte_io.h"
#include "ops/icc_chunks.h"

namespace {

constexpr size_t k_riff_head = 12;  // "RIFF", size, "WEBP"
constexpr size_t k_chunk_head = 8;  // fourcc, size
constexpr size_t k_vp8x_len = 10;
constexpr unsigned char k_flag_icc = 0x20;
constexpr unsigned char k_flag_alpha = 0x10;
constexpr unsigned char k_flag_exif = 0x08;
// The container's limit: the RIFF size field, less room for the padding.
constexpr uint64_t k_riff_max = 0xFFFFFFFFull - 10;
constexpr unsigned char k_exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};

struct riff_chunk {
    size_t at;        // offset of the fourcc
    uint32_t len;     // payload bytes, without the pad byte
    const unsigned char* data;
    size_t end() const { return at + k_chunk_head + len + (len & 1); }
};

bool fourcc_is(const unsigned char* webp, const riff_chunk& c, const char* t) { return memcmp(webp + c.at, t, 4) == 0; }

// The end of the RIFF payload: the size field's claim, bounded by len.
// 0 when webp is not a RIFF WebP file.
size_t riff_end(const unsigned char* webp, size_t len)
{
    if (!webp || len < k_riff_head || memcmp(webp, "RIFF", 4) != 0 || memcmp(webp + 8, "WEBP", 4) != 0) return 0;
    const uint64_t claimed = static_cast<uint64_t>(load_le32(webp + 4)) + 8;
    return claimed < len ? static_cast<size_t>(claimed) : len;
}

// The chunk at `at`, whose payload lies before end; the pad byte of the
// last chunk may be missing, as some writers leave it out.
[[nodiscard]] bool chunk_at(const unsigned char* webp, size_t end, size_t at, riff_chunk* c)
{
    if (at > end || end - at < k_chunk_head) return false;
    const uint32_t n = load_le32(webp + at + 4);
    if (end - at - k_chunk_head < n) return false;
    *c = {at, n, webp + at + k_chunk_head};
    return true;
}

// The first chunk called `type`: found, absent, or damaged when the walk
// reaches a chunk header whose payload runs past the file before finding it.
int chunk_find_first(const unsigned char* webp, size_t len, const char* type, riff_chunk* found)
{
    const size_t end = riff_end(webp, len);
    if (end == 0) return chunk_absent;
    size_t at = k_riff_head;
    riff_chunk c;
    while (at < end) {
        if (!chunk_at(webp, end, at, &c)) {
            // A cut-short chunk of the wanted kind is damaged; anything else
            // ends the walk with nothing found.
            return end - at >= 4 && memcmp(webp + at, type, 4) == 0 ? chunk_damaged : chunk_absent;
        }
        if (fourcc_is(webp, c, type)) {
            *found = c;
            return chunk_found;
        }
        at = c.end();
    }
    return chunk_absent;
}

[[nodiscard]] bool tiff_mark(const unsigned char* p, size_t n)
{
    return n >= 8 && ((p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) ||
                      (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42));
}

[[nodiscard]] int copy_out(const unsigned char* p, size_t n, unsigned char** out, size_t* out_len)
{
    byte_block b;
    if (!b.allocate(n) || !b.put(p, n)) {
        set_error("webp: out of memory");
        return chunk_damaged;
    }
    *out = b.release(out_len);
    return chunk_found;
}

// Canvas size and alpha from the bitstream header of a lone VP8 or VP8L chunk.
[[nodiscard]] bool simple_canvas(const unsigned char* webp, const riff_chunk& c, uint32_t* w, uint32_t* h,
                                 bool* alpha)
{
    const unsigned char* d = c.data;
    if (fourcc_is(webp, c, "VP8 ")) {
        // A key frame: 3-byte frame tag, start code 9D 01 2A, then 14-bit sides.
        if (c.len < 10 || (d[0] & 1) != 0 || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return false;
        *w = (d[6] | (d[7] << 8)) & 0x3FFFu;
        *h = (d[8] | (d[9] << 8)) & 0x3FFFu;
        *alpha = false;
        return *w > 0 && *h > 0;
    }
    if (fourcc_is(webp, c, "VP8L")) {
        // Signature 0x2F, then 14 bits width - 1, 14 bits height - 1, the alpha bit, 3 version bits.
        if (c.len < 5 || d[0] != 0x2F) return false;
        const uint32_t bits = load_le32(d + 1);
        if ((bits >> 29) != 0) return false;
        *w = (bits & 0x3FFFu) + 1;
        *h = ((bits >> 14) & 0x3FFFu) + 1;
        *alpha = ((bits >> 28) & 1u) != 0;
        return true;
    }
    return false;
}

void put_u24(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
}

[[nodiscard]] bool put_chunk(byte_block* b, const char* fourcc, const unsigned char* data, size_t n)
{
    unsigned char head[k_chunk_head];
    memcpy(head, fourcc, 4);
    store_le32(head + 4, static_cast<uint32_t>(n));
    const unsigned char pad = 0;
    return b->put(head, sizeof head) && b->put(data, n) && ((n & 1) == 0 || b->put(&pad, 1));
}

uint64_t chunk_size(uint64_t n) { return k_chunk_head + n + (n & 1); }

}  // namespace

int webp_read_iccp(const unsigned char* webp, size_t len, unsigned char** out, size_t* out_len)
{
    riff_chunk c;
    const int r = chunk_find_first(webp, len, "ICCP", &c);
    if (r == chunk_found && (c.len == 0 || c.len > k_icc_max_size)) {
        set_error("webp: damaged iccp chunk");
        return chunk_damaged;
    }
    if (r == chunk_damaged) set_error("webp: damaged iccp chunk");
    if (r != chunk_found) return r;
    return copy_out(c.data, c.len, out, out_len);
}

int webp_read_exif(const unsigned char* webp, size_t len, unsigned char** out, size_t* out_len)
{
    riff_chunk c;
    const int r = chunk_find_first(webp, len, "EXIF", &c);
    if (r == chunk_damaged) set_error("webp: damaged exif chunk");
    if (r != chunk_found) return r;
    const unsigned char* p = c.data;
    size_t n = c.len;
    if (n >= sizeof k_exif_id && memcmp(p, k_exif_id, sizeof k_exif_id) == 0) {
        p += sizeof k_exif_id;
        n -= sizeof k_exif_id;
    }
    if (!tiff_mark(p, n)) {
        set_error("webp: damaged exif chunk");
        return chunk_damaged;
    }
    return copy_out(p, n, out, out_len);
}

bool webp_add_metadata(const unsigned char* webp, size_t len, const unsigned char* icc, size_t icc_len,
                       const unsigned char* exif, size_t exif_len, unsigned char** out, size_t* out_len)
{
    const bool add_icc = icc && icc_len > 0;
    const bool add_exif = exif && exif_len > 0;
    const size_t end = riff_end(webp, len);
    if (end == 0) {
        set_error("webp: not a webp file");
        return false;
    }
    if (add_exif && !tiff_mark(exif, exif_len)) {
        set_error("exif: not a tiff block");
        return false;
    }
    if (add_icc && icc_len > k_icc_max_size) {
        set_error("webp: icc profile too large");
        return false;
    }
    riff_chunk first;
    if (!chunk_at(webp, end, k_riff_head, &first)) {
        set_error("webp: damaged file");
        return false;
    }
    unsigned char vp8x[k_vp8x_len] = {};
    if (fourcc_is(webp, first, "VP8X")) {
        if (first.len < k_vp8x_len) {
            set_error("webp: damaged file");
            return false;
        }
        memcpy(vp8x, first.data, k_vp8x_len);
    } else {
        uint32_t w = 0, h = 0;
        bool alpha = false;
        if (!simple_canvas(webp, first, &w, &h, &alpha)) {
            set_error("webp: damaged file");
            return false;
        }
        vp8x[0] = alpha ? k_flag_alpha : 0;
        put_u24(vp8x + 4, w - 1);
        put_u24(vp8x + 7, h - 1);
    }
    if (add_icc) vp8x[0] |= k_flag_icc;
    if (add_exif) vp8x[0] |= k_flag_exif;

    const auto superseded = [&](const riff_chunk& ch) {
        return fourcc_is(webp, ch, "VP8X") || (add_icc && fourcc_is(webp, ch, "ICCP")) ||
               (add_exif && fourcc_is(webp, ch, "EXIF"));
    };
    // Sizes first: every chunk must be whole, and the result must fit RIFF.
    uint64_t total = k_riff_head + chunk_size(k_vp8x_len);
    if (add_icc) total += chunk_size(icc_len);
    if (add_exif) total += chunk_size(exif_len);
    size_t xmp_at = 0;  // the first XMP chunk, before which EXIF goes
    bool has_image = false;
    riff_chunk c;
    for (size_t at = k_riff_head; at < end; at = c.end()) {
        if (!chunk_at(webp, end, at, &c)) {
            set_error("webp: damaged file");
            return false;
        }
        if (superseded(c)) continue;
        if (xmp_at == 0 && fourcc_is(webp, c, "XMP ")) xmp_at = c.at;
        if (fourcc_is(webp, c, "VP8 ") || fourcc_is(webp, c, "VP8L") || fourcc_is(webp, c, "ANMF")) has_image = true;
        total += chunk_size(c.len);
    }
    if (!has_image) {
        set_error("webp: damaged file");
        return false;
    }
    if (total - 8 > k_riff_max) {
        set_error("webp: file too large");
        return false;
    }

    byte_block b;
    if (!b.allocate(static_cast<size_t>(total))) {
        set_error("webp: out of memory");
        return false;
    }
    unsigned char head[k_riff_head];
    memcpy(head, "RIFF", 4);
    store_le32(head + 4, static_cast<uint32_t>(total - 8));
    memcpy(head + 8, "WEBP", 4);
    bool ok = b.put(head, sizeof head) && put_chunk(&b, "VP8X", vp8x, sizeof vp8x);
    if (ok && add_icc) ok = put_chunk(&b, "ICCP", icc, icc_len);
    for (size_t at = k_riff_head; ok && at < end; at = c.end()) {
        ok = chunk_at(webp, end, at, &c);
        if (!ok) break;
        if (add_exif && c.at == xmp_at) ok = put_chunk(&b, "EXIF", exif, exif_len);
        // Written afresh, so a missing last pad byte is restored.
        if (ok && !superseded(c)) ok = put_chunk(&b, reinterpret_cast<const char*>(webp + c.at), c.data, c.len);
    }
    if (ok && add_exif && xmp_at == 0) ok = put_chunk(&b, "EXIF", exif, exif_len);
    if (!ok || b.used != total) {
        set_error("webp: cannot build the file");
        return false;
    }
    *out = b.release(out_len);
    return true;
}
