// iCCP and eXIf chunks of PNG files.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "ops/byte_io.h"
#include "ops/icc_chunks.h"

namespace {

constexpr unsigned char k_png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Length, type and CRC take 4 bytes each, so an empty chunk still occupies 12 bytes.
constexpr size_t k_chunk_overhead = 12;  // length, type, CRC
constexpr uint32_t k_chunk_max = 0x7FFFFFFF;
constexpr size_t k_ihdr_len = 13;
constexpr char k_iccp_name[] = "ICC Profile";

// A view into the caller's buffer: type and data point into the file's bytes and last only as long
// as they do. chunk_at fills it only after checking that the whole chunk fits, so end() stays
// within the buffer.
struct png_chunk {
    size_t at;    // offset of the length field
    uint32_t len; // data bytes
    const unsigned char* type;
    const unsigned char* data;
    size_t end() const { return at + k_chunk_overhead + len; }
};

bool type_is(const png_chunk& c, const char* t) { return memcmp(c.type, t, 4) == 0; }

// The chunk at `at`, false when its header or body does not fit in len or
// its length exceeds PNG's 2^31 - 1.
[[nodiscard]] bool chunk_at(const unsigned char* png, size_t len, size_t at, png_chunk* c)
{
    // The order matters: at > len is ruled out first, otherwise len - at would wrap to a huge
    // value.
    if (at > len || len - at < k_chunk_overhead) return false;
    const uint32_t n = load_be32(png + at);
    // Subtracting from what is left avoids an overflowing sum. With len 100 and at 80, 20 bytes
    // remain, 8 of them beyond the overhead, so n may be at most 8.
    if (n > k_chunk_max || len - at - k_chunk_overhead < n) return false;
    *c = {at, n, png + at + 4, png + at + 8};
    return true;
}

[[nodiscard]] bool chunk_crc_ok(const png_chunk& c)
{
    // The CRC covers type and data but not the length field. The two lie next to each other, so
    // one run of 4 + len bytes from the type does it.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), c.type, static_cast<uInt>(4 + c.len));
    return crc == load_be32(c.data + c.len);
}

[[nodiscard]] bool has_signature(const unsigned char* png, size_t len)
{
    return png && len >= sizeof k_png_sig && memcmp(png, k_png_sig, sizeof k_png_sig) == 0;
}

// The first chunk of `type` (before the first IDAT when before_idat is
// set), walking no further than IEND or the first chunk that does not fit.
[[nodiscard]] bool chunk_find_first(const unsigned char* png, size_t len, const char* type, bool before_idat,
                                    png_chunk* found)
{
    if (!has_signature(png, len)) return false;
    png_chunk c;
    // Each step moves on by at least 12 bytes, so the walk ends even on a run of empty chunks.
    // CRCs are not looked at here; callers check the chunk they get.
    for (size_t at = sizeof k_png_sig; chunk_at(png, len, at, &c); at = c.end()) {
        if (type_is(c, type)) {
            *found = c;
            return true;
        }
        if (type_is(c, "IEND") || (before_idat && type_is(c, "IDAT"))) return false;
    }
    return false;
}

// Releases zlib's state on every return path of inflate_all. live is set only once inflateInit has
// succeeded, so a failed init is not followed by inflateEnd.
struct inflate_holder {
    z_stream zs{};
    bool live = false;
    ~inflate_holder()
    {
        if (live) inflateEnd(&zs);
    }
};

// The whole zlib stream in[0..n) inflated, at most k_icc_max_size bytes.
[[nodiscard]] bool inflate_all(const unsigned char* in, size_t n, byte_block* out, const char** why)
{
    inflate_holder z;
    if (inflateInit(&z.zs) != Z_OK) {
        *why = "zlib";
        return false;
    }
    z.live = true;
    // A first guess of four times the input plus 1 KB: 1000 bytes in give 5024, unless the limit
    // is lower. Comparing n with a quarter of the limit keeps n * 4 from overflowing, and the next
    // line catches the added 1024.
    size_t cap = n < k_icc_max_size / 4 ? n * 4 + 1024 : k_icc_max_size;
    if (cap > k_icc_max_size) cap = k_icc_max_size;
    if (!out->allocate(cap)) {
        *why = "out of memory";
        return false;
    }
    z.zs.next_in = const_cast<Bytef*>(in);  // zlib's API is not const-correct; it only reads
    z.zs.avail_in = static_cast<uInt>(n);   // n < 2^31: a chunk's length
    for (;;) {
        if (out->used == out->size) {
            if (out->size >= k_icc_max_size) {
                *why = "profile too large";
                return false;
            }
            const size_t grown = out->size * 2 < k_icc_max_size ? out->size * 2 : k_icc_max_size;
            // The result goes into p first, because a failed realloc leaves the old block
            // allocated and out->data must go on pointing to it.
            auto* p = static_cast<unsigned char*>(realloc(out->data, grown));
            if (!p) {
                *why = "out of memory";
                return false;
            }
            out->data = p;
            out->size = grown;
        }
        // Set anew each round, since realloc may have moved the block.
        z.zs.next_out = out->data + out->used;
        z.zs.avail_out = static_cast<uInt>(out->size - out->used);
        const int rc = inflate(&z.zs, Z_NO_FLUSH);
        // Taken before rc is examined, so the count holds for every outcome: size 5024 with 24
        // bytes left over means 5000 used.
        out->used = out->size - z.zs.avail_out;
        // Input left over after the end of the stream is ignored.
        if (rc == Z_STREAM_END) return true;
        // Z_OK means progress but no end yet. If the input is already used up, the next call makes
        // no progress and its Z_BUF_ERROR reports the cut.
        if (rc == Z_OK) continue;
        // Z_BUF_ERROR with room left means the input ended inside the stream.
        if (rc == Z_BUF_ERROR && z.zs.avail_out == 0) continue;
        *why = rc == Z_BUF_ERROR ? "zlib stream cut short" : "broken zlib stream";
        return false;
    }
}

[[nodiscard]] bool tiff_mark(const unsigned char* p, size_t n)
{
    // Two byte-order letters, then 42 as a 16-bit number in that order. The length test comes
    // first so that short blocks are not read past their end.
    return n >= 8 && ((p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) ||
                      (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42));
}

[[nodiscard]] bool icc_size_ok(const unsigned char* icc, size_t len)
{
    // A profile opens with its own size, big-endian, which must equal len exactly; longer and
    // shorter data are both refused.
    return len >= k_icc_header_size && load_be32(icc) == len;
}

// length, type, data, CRC into b, which has room for them.
[[nodiscard]] bool put_chunk(byte_block* b, const char* type, const unsigned char* head, size_t head_len,
                             const unsigned char* data, size_t data_len)
{
    unsigned char len_be[4];
    store_be32(len_be, static_cast<uint32_t>(head_len + data_len));
    // Noted before the puts move b->used. With 33 bytes already in b, the length goes to 33 and
    // the type to 37, where the CRC run starts.
    const size_t type_at = b->used + 4;
    // The data comes in two pieces so that iCCP can put its name header before the packed profile
    // without joining them first; eXIf passes an empty head.
    if (!b->put(len_be, 4) || !b->put(type, 4) || !b->put(head, head_len) || !b->put(data, data_len)) return false;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), b->data + type_at, static_cast<uInt>(4 + head_len + data_len));
    unsigned char crc_be[4];
    store_be32(crc_be, static_cast<uint32_t>(crc));
    return b->put(crc_be, 4);
}

}  // namespace

// *out and *out_len are written only with chunk_found. A buffer without the PNG signature counts
// as chunk_absent, not as damaged.
int png_read_iccp(const unsigned char* png, size_t len, unsigned char** out, size_t* out_len)
{
    png_chunk c;
    if (!chunk_find_first(png, len, "iCCP", true, &c)) return chunk_absent;
    if (!chunk_crc_ok(c)) {
        set_error("png: damaged iccp chunk (crc)");
        return chunk_damaged;
    }
    // A name of 1..79 bytes, its terminator, the compression method 0.
    const void* nul = memchr(c.data, 0, c.len < 80 ? c.len : 80);
    // Without a terminator in reach the length becomes 80, which the next test rejects.
    const size_t name_len = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - c.data) : 80;
    // name_len + 2 > c.len is tested before the method byte is read. For "ICC Profile" name_len is
    // 11, the terminator is at 11, the method at 12 and the stream starts at 13.
    if (name_len == 0 || name_len > 79 || name_len + 2 > c.len || c.data[name_len + 1] != 0) {
        set_error("png: damaged iccp chunk (header)");
        return chunk_damaged;
    }
    byte_block icc;
    const char* why = "";
    if (!inflate_all(c.data + name_len + 2, c.len - name_len - 2, &icc, &why)) {
        set_error("png: damaged iccp chunk (%s)", why);
        return chunk_damaged;
    }
    if (!icc_size_ok(icc.data, icc.used)) {
        set_error("png: damaged iccp chunk (profile size)");
        return chunk_damaged;
    }
    *out = icc.release(out_len);
    return chunk_found;
}

// Unlike iCCP, an eXIf chunk is also accepted after the image data, so the search runs on to IEND.
// Running out of memory returns chunk_damaged as well; only the message differs.
int png_read_exif(const unsigned char* png, size_t len, unsigned char** out, size_t* out_len)
{
    png_chunk c;
    if (!chunk_find_first(png, len, "eXIf", false, &c)) return chunk_absent;
    if (!chunk_crc_ok(c) || !tiff_mark(c.data, c.len)) {
        set_error("png: damaged exif chunk");
        return chunk_damaged;
    }
    byte_block b;
    if (!b.allocate(c.len) || !b.put(c.data, c.len)) {
        set_error("png: out of memory");
        return chunk_damaged;
    }
    *out = b.release(out_len);
    return chunk_found;
}

// Yields one complete chunk, from length to CRC, ready to be inserted into a file. *out is set
// only on success.
bool png_build_iccp(const unsigned char* icc, size_t icc_len, unsigned char** out, size_t* out_len)
{
    if (!icc || !icc_size_ok(icc, icc_len)) {
        set_error("png: icc profile size does not match its header");
        return false;
    }
    if (icc_len > k_icc_max_size) {
        set_error("png: icc profile too large");
        return false;
    }
    // The worst case for this input size, so compress2 cannot fail for lack of room.
    const uLong bound = compressBound(static_cast<uLong>(icc_len));
    byte_block packed;
    if (!packed.allocate(bound)) {
        set_error("png: out of memory");
        return false;
    }
    // Goes in as the capacity and comes back as the packed size; later steps use it rather than
    // packed.used, which compress2 does not update.
    uLongf packed_len = bound;
    if (compress2(packed.data, &packed_len, icc, static_cast<uLong>(icc_len), Z_BEST_COMPRESSION) != Z_OK) {
        set_error("png: cannot compress the icc profile");
        return false;
    }
    // The name, its terminator and compression method 0.
    unsigned char head[sizeof k_iccp_name + 1];
    // sizeof counts the terminating zero, so 12 bytes are copied and the method byte makes head 13
    // long.
    memcpy(head, k_iccp_name, sizeof k_iccp_name);
    head[sizeof k_iccp_name] = 0;
    byte_block chunk;
    if (!chunk.allocate(k_chunk_overhead + sizeof head + packed_len)) {
        set_error("png: out of memory");
        return false;
    }
    if (!put_chunk(&chunk, "iCCP", head, sizeof head, packed.data, packed_len)) {
        set_error("png: cannot build the iccp chunk");
        return false;
    }
    *out = chunk.release(out_len);
    return true;
}

// Checks and measures the whole file first, then builds the output in a second walk. A null or
// empty icc or exif leaves the file's own chunks of that kind alone.
bool png_add_metadata(const unsigned char* png, size_t len, const unsigned char* icc, size_t icc_len,
                      const unsigned char* exif, size_t exif_len, unsigned char** out, size_t* out_len)
{
    const bool add_icc = icc && icc_len > 0;
    const bool add_exif = exif && exif_len > 0;
    png_chunk ihdr;
    // IHDR must come first with 13 data bytes, so ihdr.end() is 8 + 12 + 13 = 33.
    if (!has_signature(png, len) || !chunk_at(png, len, sizeof k_png_sig, &ihdr) || !type_is(ihdr, "IHDR") ||
        ihdr.len != k_ihdr_len) {
        set_error("png: damaged file");
        return false;
    }
    if (add_exif && !tiff_mark(exif, exif_len)) {
        set_error("exif: not a tiff block");
        return false;
    }
    if (add_exif && exif_len > k_chunk_max) {
        set_error("png: exif block too large");
        return false;
    }
    // sRGB and cICP go with the old profile because they too state the colour space and could
    // contradict the new one. Both walks use this same test, so the measured size matches what is
    // copied.
    const auto superseded = [&](const png_chunk& ch) {
        return (add_icc && (type_is(ch, "iCCP") || type_is(ch, "sRGB") || type_is(ch, "cICP"))) ||
               (add_exif && type_is(ch, "eXIf"));
    };
    // Every chunk up to IEND must be whole before anything is built; the
    // ones being replaced are counted out.
    size_t dropped = 0;
    size_t tail = 0;  // offset just past IEND
    png_chunk c;
    for (size_t at = ihdr.end();;) {
        if (!chunk_at(png, len, at, &c)) {
            set_error("png: damaged file");
            return false;
        }
        if (superseded(c)) dropped += c.end() - c.at;
        at = c.end();
        if (type_is(c, "IEND")) {
            tail = at;
            break;
        }
    }

    unsigned char* iccp_raw = nullptr;
    size_t iccp_len = 0;
    // iccp_raw has no owner until the block below takes it, so no return may be added in between.
    if (add_icc && !png_build_iccp(icc, icc_len, &iccp_raw, &iccp_len)) return false;
    byte_block iccp;  // owns the chunk from here on
    iccp.data = iccp_raw;
    iccp.size = iccp.used = iccp_len;

    const size_t exif_chunk = add_exif ? k_chunk_overhead + exif_len : 0;
    // For example, 1000 bytes less a 13-byte sRGB chunk, plus a 413-byte iCCP chunk and 112 bytes
    // for 100 of EXIF, make 1512.
    const size_t total = len - dropped + iccp_len + exif_chunk;  // each term is bounded by len or 2^31
    byte_block b;
    if (!b.allocate(total)) {
        set_error("png: out of memory");
        return false;
    }
    bool ok = b.put(png, ihdr.end());
    // The new chunks go straight behind IHDR because iCCP has to precede both PLTE and IDAT.
    if (ok && add_icc) ok = b.put(iccp.data, iccp.used);
    if (ok && add_exif) ok = put_chunk(&b, "eXIf", nullptr, 0, exif, exif_len);
    // Kept chunks are copied byte for byte, CRC included, in their old order.
    for (size_t at = ihdr.end(); ok && at < tail; at = c.end()) {
        ok = chunk_at(png, len, at, &c);
        if (ok && !superseded(c)) ok = b.put(png + c.at, c.end() - c.at);
    }
    // Bytes after IEND are carried over too; there may be none.
    if (ok) ok = b.put(png + tail, len - tail);
    if (!ok || b.used != total) {
        set_error("png: cannot build the file");
        return false;
    }
    *out = b.release(out_len);
    return true;
}
