// JPEG metadata: FFmpeg hands back only pixels, so the EXIF segment and the
// ICC profile of a JPEG input are captured by walking its marker segments
// up to SOS; on output, the EXIF segment is spliced into the finished file.
#include "formats/jpeg_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/file_io.h"
#include "formats/engines.h"
#include "ops/orient.h"

namespace {

constexpr size_t k_scan_min_size = 3;
constexpr size_t k_scan_max_size = 200u * 1024 * 1024;
// The profile block is sized at chunk 1 with this much room for the chunks
// that follow, and grows when a profile needs more (up to 255 chunks of
// 65519 bytes, the most a JPEG can carry): a profile cut short would be a
// corrupt one in every output that carries it.
constexpr size_t k_icc_room = 65536;

constexpr unsigned char k_exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr unsigned char k_icc_id[11] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E'};

struct icc_state {
    int last_chunk;   // sequence number of the last ICC chunk seen, 0 before any
    size_t capacity;  // bytes allocated for the profile
};

// seg points at the 0xFF of an APP1 EXIF segment whose length field is len;
// the last such segment in the file wins.
void jpeg_keep_exif(const unsigned char* seg, size_t len, metadata* meta)
{
    meta->exif.data.reset(static_cast<unsigned char*>(malloc(len + 2)));
    meta->exif.len = 0;
    if (!meta->exif.data) return;
    memcpy(meta->exif.data.get(), seg, len + 2);
    meta->exif.len = len + 2;
}

// payload points at "ICC_PROFILE" of an APP2 segment whose length field is
// len (at least 16, so the sequence byte and n >= 0 data bytes are present).
void jpeg_keep_icc_chunk(const unsigned char* payload, size_t len, icc_state* st, metadata* meta)
{
    const int seq = payload[12];
    const size_t n = len - 16;
    const unsigned char* data = payload + 14;
    // A profile starts once per file: a chunk 0 sets the count back to 0,
    // and a chunk 1 after it must not start (and leak) a second block.
    byte_block& icc = meta->icc;
    if (seq == 1 && st->last_chunk == 0 && !icc) {
        icc.data.reset(static_cast<unsigned char*>(malloc(n + k_icc_room)));
        if (icc) {
            st->capacity = n + k_icc_room;
            memcpy(icc.data.get(), data, n);
            icc.len = n;
        }
        st->last_chunk = 1;
    } else if (st->last_chunk > 0 && icc) {
        const int prev = st->last_chunk;
        st->last_chunk = seq;
        const size_t have = icc.len;
        // A chunk out of sequence (or one memory cannot hold) is dropped;
        // its number still counts, so the next in sequence is appended again.
        if (seq == prev + 1 && have + n >= st->capacity) {
            const size_t grown = std::max(st->capacity * 2, have + n + 1);
            auto* bigger = static_cast<unsigned char*>(realloc(icc.data.get(), grown));
            if (bigger) {
                (void)icc.data.release();
                icc.data.reset(bigger);
                st->capacity = grown;
            }
        }
        if (seq == prev + 1 && have + n < st->capacity) {
            memcpy(icc.data.get() + have, data, n);
            icc.len = have + n;
        }
    } else {
        st->last_chunk = seq;
    }
}

void jpeg_walk_markers(const unsigned char* buf, size_t size, metadata* meta)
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
            jpeg_keep_exif(buf + p, len, meta);
        if (m == 0xE2 && payload_len >= 14 && memcmp(payload, k_icc_id, sizeof k_icc_id) == 0)
            jpeg_keep_icc_chunk(payload, len, &st, meta);
        p = next;
    }
}

// Shorter than any file name limit, whatever the output's own name.
constexpr char k_temp_name[] = ".pixmill-exif-XXXXXX";

// dir_of(target) + k_temp_name, from malloc.
[[nodiscard]] char* temp_path_beside(const char* target)
{
    const char* slash = strrchr(target, '/');
    const size_t dir_len = slash ? static_cast<size_t>(slash - target) + 1 : 0;
    char* tmpl = static_cast<char*>(malloc(dir_len + sizeof k_temp_name));
    if (!tmpl) return nullptr;
    memcpy(tmpl, target, dir_len);
    memcpy(tmpl + dir_len, k_temp_name, sizeof k_temp_name);
    return tmpl;
}

}  // namespace

void jpeg_scan_metadata(const char* path, metadata* meta)
{
    meta->exif = {};
    meta->icc = {};
    byte_block file;
    if (!file_read_whole(path, k_scan_min_size, k_scan_max_size, &file)) return;
    const unsigned char* buf = file.data.get();
    if (buf[0] == 0xFF && buf[1] == 0xD8) jpeg_walk_markers(buf, file.len, meta);
    if (meta->exif) meta->orientation = exif_segment_orientation(meta->exif.data.get(), meta->exif.len);
}

int exif_splice(const char* path, const convopts& opts, const metadata& meta)
{
    const unsigned char* exif = meta.exif.data.get();
    if (!opts.keep_exif || !exif || meta.exif.len <= 16) return 0;
    if (exif[0] != 0xFF || exif[1] != 0xE1) return 0;

    // A symbolic link stays a link: the file it names is the one replaced.
    malloc_ptr<char> resolved;
    const char* target = path;
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    if (S_ISLNK(st.st_mode)) {
        resolved.reset(realpath(path, nullptr));
        if (!resolved || stat(resolved.get(), &st) != 0) return 0;
        target = resolved.get();
    }
    // Devices and pipes cannot be replaced by a rename.
    if (!S_ISREG(st.st_mode)) return 0;

    byte_block old;
    if (!file_read_whole(target, 2, SIZE_MAX - 1, &old) || old.data.get()[0] != 0xFF || old.data.get()[1] != 0xD8)
        return 0;
    const size_t size = old.len;

    malloc_ptr<char> temp(temp_path_beside(target));
    if (!temp) return 0;
    const int fd = mkostemp(temp.get(), O_CLOEXEC);
    if (fd < 0) return 0;
    // The replacement keeps the permissions the encoder's file was given.
    bool ok = fchmod(fd, st.st_mode & 07777) == 0 && fd_write_all(fd, old.data.get(), 2) &&
              fd_write_all(fd, exif, meta.exif.len) &&
              fd_write_all(fd, old.data.get() + 2, size - 2);
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.get(), target) == 0;
    if (!ok) unlink(temp.get());
    return ok ? 1 : 0;
}

bool jpeg_finish(const char* path, const convopts& opts, const metadata& meta)
{
    (void)exif_splice(path, opts, meta);
    return !opts.progressive || jpeg_make_progressive(path);
}
