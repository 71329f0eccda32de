/*
 * Embeds an ICC profile in a TIFF by appending to a copy of it: first the profile, then a new
 * version of the first directory, to which the header is redirected. The original bytes stay where
 * they were, except for the header's directory offset, so the offsets stored in the entries remain
 * valid. Numbers are read and written through tiff_order in the file's own byte order.
 */
#include "ops/tiff_icc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/error.h"

namespace {

constexpr uint16_t k_icc_tag = 34675;
constexpr uint16_t k_type_undefined = 7;
// Tag and type of 2 bytes each, then a count and a value or offset of 4 bytes each.
constexpr size_t k_entry = 12;

// Works byte by byte, so neither the host's byte order nor the alignment of p matters.
struct tiff_order {
    bool little;
    uint32_t get32(const unsigned char* p) const
    {
        return little ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                      : (uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24);
    }
    uint16_t get16(const unsigned char* p) const
    {
        return static_cast<uint16_t>(little ? (p[0] | p[1] << 8) : (p[1] | p[0] << 8));
    }
    void put32(unsigned char* p, uint32_t v) const
    {
        for (int i = 0; i < 4; ++i) p[little ? i : 3 - i] = static_cast<unsigned char>(v >> (8 * i));
    }
    void put16(unsigned char* p, uint16_t v) const
    {
        p[little ? 0 : 1] = static_cast<unsigned char>(v);
        p[little ? 1 : 0] = static_cast<unsigned char>(v >> 8);
    }
};

}  // namespace

bool tiff_add_icc(const unsigned char* tiff, size_t len, const unsigned char* icc, size_t icc_len, unsigned char** out,
                  size_t* out_len)
{
    if (len < 8 || !((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M'))) {
        set_error("tiff: damaged file");
        return false;
    }
    const tiff_order o{tiff[0] == 'I'};
    // Held in 64 bits so that the sums below cannot wrap; an offset below 8 would lie inside the
    // header.
    const uint64_t ifd = o.get32(tiff + 4);
    if (o.get16(tiff + 2) != 42 || ifd < 8 || ifd + 2 > len) {
        set_error("tiff: damaged file");
        return false;
    }
    const uint16_t count = o.get16(tiff + ifd);
    // Entry count, entries and the 4-byte link to the next directory must all fit: 10 entries at
    // offset 8 need 8 + 2 + 120 + 4 = 134 bytes.
    if (ifd + 2 + uint64_t{count} * k_entry + 4 > len) {
        set_error("tiff: damaged file");
        return false;
    }
    const unsigned char* entries = tiff + ifd + 2;
    uint16_t kept = 0;
    // Existing profile entries are left out; their data stays in the file unreferenced.
    for (uint16_t i = 0; i < count; ++i) kept += o.get16(entries + i * k_entry) != k_icc_tag;
    // The profile starts on a word boundary, and so does the directory.
    const uint64_t icc_at = (uint64_t{len} + 1) & ~uint64_t{1};
    // With len 1001 and icc_len 501 the profile starts at 1002 and the directory at 1504; 10 kept
    // entries then make total 1642.
    const uint64_t dir_at = (icc_at + icc_len + 1) & ~uint64_t{1};
    const uint64_t total = dir_at + 2 + (uint64_t{kept} + 1) * k_entry + 4;
    // TIFF offsets have 32 bits, and 65535 kept entries plus one would wrap the 16-bit count to 0.
    if (total > UINT32_MAX || kept == UINT16_MAX) {
        set_error("tiff: file too large");
        return false;
    }
    // Zeroed memory gives the padding bytes a defined value.
    auto* block = static_cast<unsigned char*>(calloc(static_cast<size_t>(total), 1));
    if (!block) {
        set_error("tiff: out of memory");
        return false;
    }
    memcpy(block, tiff, len);
    memcpy(block + icc_at, icc, icc_len);
    unsigned char* d = block + dir_at;
    o.put16(d, static_cast<uint16_t>(kept + 1));
    unsigned char* e = d + 2;
    bool placed = false;
    const auto put_icc = [&] {
        o.put16(e, k_icc_tag);
        o.put16(e + 2, k_type_undefined);
        o.put32(e + 4, static_cast<uint32_t>(icc_len));
        o.put32(e + 8, static_cast<uint32_t>(icc_at));
        e += k_entry;
        placed = true;
    };
    // Entries stay in ascending tag order, as readers expect.
    for (uint16_t i = 0; i < count; ++i) {
        const unsigned char* src = entries + i * k_entry;
        const uint16_t tag = o.get16(src);
        if (tag == k_icc_tag) continue;
        // The profile goes before the first larger tag: 34665 and 34853 become 34665, 34675,
        // 34853. If none is larger, it is added after the loop.
        if (!placed && tag > k_icc_tag) put_icc();
        memcpy(e, src, k_entry);
        e += k_entry;
    }
    if (!placed) put_icc();
    memcpy(e, entries + count * k_entry, 4);  // the next directory, as it was
    o.put32(block + 4, static_cast<uint32_t>(dir_at));
    *out = block;
    *out_len = static_cast<size_t>(total);
    return true;
}
