// EXIF and ICC capture from JPEG inputs: FFmpeg hands back only pixels, so
// the file is read again and its marker segments are walked up to SOS.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/handles.h"
#include "decode/engines.h"

namespace {

constexpr long k_scan_min_size = 3;
constexpr long k_scan_max_size = 200L * 1024 * 1024;
// The profile block is sized once, at chunk 1, with this much room for the
// chunks that follow; it never grows.
constexpr size_t k_icc_room = 65536;

constexpr unsigned char k_exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr unsigned char k_icc_id[11] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E'};

struct icc_state {
    int last_chunk;   // sequence number of the last ICC chunk seen, 0 before any
    size_t capacity;  // bytes allocated for img->icc
};

// The whole file in one block, or null when it cannot be opened, sized or
// read, or its size lies outside [3, 200 MiB].
unsigned char* jpeg_read_whole(const char* path, size_t* size_out)
{
    file_ptr f(fopen(path, "rb"));
    if (!f) return nullptr;
    if (fseek(f.get(), 0, SEEK_END) != 0) return nullptr;
    const long size = ftell(f.get());  // -1 on failure, outside the range
    if (size < k_scan_min_size || size > k_scan_max_size) return nullptr;
    if (fseek(f.get(), 0, SEEK_SET) != 0) return nullptr;
    auto* block = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
    if (!block) return nullptr;
    if (fread(block, 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size)) {
        free(block);
        return nullptr;
    }
    *size_out = static_cast<size_t>(size);
    return block;
}

// seg points at the 0xFF of an APP1 EXIF segment whose length field is len;
// the last such segment in the file wins.
void jpeg_keep_exif(const unsigned char* seg, size_t len, imgbuf* img)
{
    free(img->exif);
    img->exif_len = 0;
    img->exif = static_cast<unsigned char*>(malloc(len + 2));
    if (!img->exif) return;
    memcpy(img->exif, seg, len + 2);
    img->exif_len = static_cast<int32_t>(len + 2);
}

// payload points at "ICC_PROFILE" of an APP2 segment whose length field is
// len (at least 16, so the sequence byte and n >= 0 data bytes are present).
void jpeg_keep_icc_chunk(const unsigned char* payload, size_t len, icc_state* st, imgbuf* img)
{
    const int seq = payload[12];
    const size_t n = len - 16;
    const unsigned char* data = payload + 14;
    // A profile starts once per file: a chunk 0 sets the count back to 0,
    // and a chunk 1 after it must not start (and leak) a second block.
    if (seq == 1 && st->last_chunk == 0 && !img->icc) {
        img->icc = static_cast<unsigned char*>(malloc(n + k_icc_room));
        if (img->icc) {
            st->capacity = n + k_icc_room;
            memcpy(img->icc, data, n);
            img->icc_len = static_cast<int32_t>(n);
        }
        st->last_chunk = 1;
    } else if (st->last_chunk > 0 && img->icc) {
        const int prev = st->last_chunk;
        st->last_chunk = seq;
        const size_t have = static_cast<size_t>(img->icc_len);
        // A chunk out of sequence or one that would not fit is dropped; its
        // number still counts, so the next in sequence is appended again.
        if (seq == prev + 1 && have + n < st->capacity) {
            memcpy(img->icc + have, data, n);
            img->icc_len = static_cast<int32_t>(have + n);
        }
    } else {
        st->last_chunk = seq;
    }
}

void jpeg_walk_markers(const unsigned char* buf, size_t size, imgbuf* img)
{
    icc_state st{0, 0};
    size_t p = 2;
    while (p + 4 < size) {
        if (buf[p] != 0xFF) return;
        const unsigned m = buf[p + 1];
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // TEM, RSTn, SOI: no length
            p += 2;
            continue;
        }
        if (m == 0xDA) return;  // SOS: the entropy-coded data follows
        const size_t len = (static_cast<size_t>(buf[p + 2]) << 8) | buf[p + 3];
        if (len <= 1) return;
        const size_t next = p + 2 + len;
        if (next > size) return;
        const unsigned char* payload = buf + p + 4;
        const size_t payload_len = len - 2;
        if (m == 0xE1 && payload_len >= sizeof k_exif_id && memcmp(payload, k_exif_id, sizeof k_exif_id) == 0)
            jpeg_keep_exif(buf + p, len, img);
        if (m == 0xE2 && payload_len >= 14 && memcmp(payload, k_icc_id, sizeof k_icc_id) == 0)
            jpeg_keep_icc_chunk(payload, len, &st, img);
        p = next;
    }
}

}  // namespace

void jpeg_scan_metadata(const char* path, imgbuf* img)
{
    img->exif = nullptr;
    img->exif_len = 0;
    img->icc = nullptr;
    img->icc_len = 0;
    size_t size = 0;
    malloc_ptr<unsigned char> buf(jpeg_read_whole(path, &size));
    if (buf && buf.get()[0] == 0xFF && buf.get()[1] == 0xD8) jpeg_walk_markers(buf.get(), size, img);
    if (img->exif) img->has_exif = 1;
}
