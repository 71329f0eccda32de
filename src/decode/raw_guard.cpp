// Pre-flight and post-flight checks around LibRaw 0.20 (see raw_guard.h).
// Each check re-reads a few header bytes exactly as LibRaw's parser or
// decoder will, so that it refuses what LibRaw would mishandle and nothing
// LibRaw reads correctly.
#include "decode/raw_guard.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/handles.h"

namespace {

// A file read the way LibRaw's datastream reads it: a read at or past the
// end delivers nothing and a short read leaves the rest of the caller's
// bytes as they were.
struct guard_file {
    file_ptr f;
    int64_t size = 0;
};

[[nodiscard]] bool guard_file_open(guard_file* gf, const char* path)
{
    gf->f.reset(fopen(path, "rb"));
    if (!gf->f) return false;
    struct stat st;
    if (fstat(fileno(gf->f.get()), &st) != 0 || st.st_size < 0) return false;
    gf->size = st.st_size;
    return true;
}

size_t guard_file_read(const guard_file& gf, int64_t offset, unsigned char* dst, size_t n)
{
    if (offset < 0 || offset >= gf.size) return 0;
    if (fseeko(gf.f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
    return fread(dst, 1, n, gf.f.get());
}

// LibRaw's get2/get4: bytes start as 0xff, so a read past the end gives
// 0xffff / 0xffffffff; 0x4949 ("II") is little-endian, anything else big.
unsigned guard_get2(const guard_file& gf, int64_t offset, unsigned order)
{
    unsigned char s[2] = {0xff, 0xff};
    guard_file_read(gf, offset, s, sizeof s);
    return order == 0x4949 ? (s[0] | s[1] << 8) : (s[0] << 8 | s[1]);
}

unsigned guard_get4(const guard_file& gf, int64_t offset, unsigned order)
{
    unsigned char s[4] = {0xff, 0xff, 0xff, 0xff};
    guard_file_read(gf, offset, s, sizeof s);
    if (order == 0x4949)
        return s[0] | s[1] << 8 | s[2] << 16 | static_cast<unsigned>(s[3]) << 24;
    return static_cast<unsigned>(s[0]) << 24 | s[1] << 16 | s[2] << 8 | s[3];
}

// The first byte LibRaw's stread leaves in a 64-byte text field read from
// `offset` with length `len`, or `before` when the read delivers nothing.
// stread clears the field's byte len-1, so a one-byte text stays empty.
int guard_text_first(const guard_file& gf, int64_t offset, unsigned len, int before)
{
    const unsigned n = len < 64 ? len : 64;
    if (n == 0) return before;
    unsigned char c = 0;
    const int got = guard_file_read(gf, offset, &c, 1) == 1 ? c : before;
    return n == 1 ? 0 : got;
}

// LibRaw refuses a main directory of more entries than this. It walks the
// calibration directory whatever its count, one seek and three reads per
// entry: 2^32 - 1 entries when the count lies past the end of the file (a
// cut file), hours of work. No camera writes more than a few dozen.
constexpr unsigned k_iiq_max_entries = 8192;

// The calibration directory at `meta` (LibRaw's meta_offset): a byte-order
// word, six bytes, the directory's offset relative to `meta`, then the
// count and a spare word, then 12-byte entries. True when LibRaw would
// walk more than k_iiq_max_entries entries. A small count whose entries
// run past the end costs LibRaw nothing and is left to it.
bool iiq_meta_directory_too_long(const guard_file& gf, int64_t meta, unsigned order)
{
    const unsigned meta_order = guard_get2(gf, meta, order);
    const int64_t dir = meta + guard_get4(gf, meta + 8, meta_order);
    return guard_get4(gf, dir, meta_order) > k_iiq_max_entries;
}

}  // namespace

bool raw_file_would_hang(const char* path, raw_use use)
{
    guard_file gf;
    if (!guard_file_open(&gf, path)) return false;
    // LibRaw's identification needs 64 header bytes and looks for the
    // marker in the first 32 of them.
    unsigned char head[64];
    if (gf.size < 64 || guard_file_read(gf, 0, head, sizeof head) != sizeof head) return false;
    int base = -1;
    for (const char* marker : {"MMMM", "IIII"}) {
        const void* hit = memmem(head, 32, marker, 4);
        if (hit) {
            base = static_cast<int>(static_cast<const unsigned char*>(hit) - head);
            break;
        }
    }
    if (base < 0) return false;

    // The marker's four equal bytes read the same in either order.
    const unsigned order = guard_get4(gf, base, 0x4949) & 0xffff;
    if (guard_get4(gf, base + 4, order) >> 8 != 0x526177) return false;  // "Raw"
    const unsigned offset = guard_get4(gf, base + 8, order);
    if (offset == 0xbad0bad) return false;
    // LibRaw adds these offsets in 32-bit unsigned arithmetic.
    const int64_t dir = static_cast<unsigned>(offset + static_cast<unsigned>(base));
    const unsigned entries = guard_get4(gf, dir, order);
    if (entries > k_iiq_max_entries) return false;  // LibRaw gives up itself

    // The main directory is bounded; what it says decides whether LibRaw
    // walks the calibration directory: during identification when neither
    // a body serial (tag 0x0102) nor a body name (tag 0x0410) was read
    // (meta_offset is then 0 without tag 0x0110), and during processing
    // whenever tag 0x0110 gives it a length.
    int serial_first = 0;
    int body_first = 0;
    int64_t meta = 0;
    unsigned meta_length = 0;
    for (unsigned i = 0; i < entries; ++i) {
        const int64_t entry = dir + 8 + int64_t{16} * i;
        const unsigned tag = guard_get4(gf, entry, order);
        const unsigned len = guard_get4(gf, entry + 8, order);
        const unsigned data = guard_get4(gf, entry + 12, order);
        const int64_t at = static_cast<unsigned>(data + static_cast<unsigned>(base));
        if (tag == 0x0102) {
            serial_first = guard_text_first(gf, at, len, serial_first);
        } else if (tag == 0x0410) {
            body_first = guard_text_first(gf, at, len, body_first);
            if (body_first == 0xff) body_first = 0;
        } else if (tag == 0x0110) {
            meta = at;
            meta_length = len;
        }
    }
    // Other tags may also name the body; ignoring them only means that a
    // directory LibRaw might skip is checked as well.
    const bool walked = use == raw_use::identify ? serial_first == 0 && body_first == 0
                                                 : meta_length != 0;
    return walked && iiq_meta_directory_too_long(gf, meta, order);
}

void raw_guard_data_error(void* data, const char*, const int)
{
    if (data) ++static_cast<raw_guard*>(data)->data_errors;
}

namespace {
void raw_guard_quiet_memory_error(void*, const char*, const char*) {}
}  // namespace

void raw_guard_install(libraw_data_t* raw, raw_guard* guard)
{
    libraw_set_dataerror_handler(raw, raw_guard_data_error, guard);
    libraw_set_memerror_handler(raw, raw_guard_quiet_memory_error, nullptr);
}

namespace {

// panasonic_load_raw reads its input in 0x4000-byte blocks, each into a
// buffer whose first `load_flags` bytes come from the block's tail. Bytes
// of the block are consumed from the buffer's start: 16 bytes per 10 (12
// bits) or 9 (14 bits) pixels in encoding 5, otherwise 16-byte groups of
// 14 pixels (128 bits) consumed bit by bit. The raster is missing when the
// last byte the decoder consumes lies beyond the file: the buffer then
// keeps whatever the heap held.
bool panasonic_raster_missing(const libraw_internal_data_t& in, const libraw_data_t& raw,
                              int64_t file_size)
{
    constexpr int64_t block = 0x4000;
    const int64_t width = raw.sizes.raw_width;
    const int64_t height = raw.sizes.raw_height;
    if (width == 0 || height == 0) return false;
    const int64_t flags = in.unpacker_data.load_flags;
    if (flags > block) return true;

    int64_t last_used = 0;  // bytes of the last block's buffer consumed
    int64_t blocks = 0;
    if (in.unpacker_data.pana_encoding == 5) {
        const int64_t pixels_per_group = in.unpacker_data.pana_bpp == 12 ? 10 : 9;
        const int64_t bytes = height * ((width + pixels_per_group - 1) / pixels_per_group) * 16;
        blocks = (bytes + block - 1) / block;
        last_used = bytes - (blocks - 1) * block;
    } else {
        // Per group of r pixels: 2 bits at every third pixel, 8 bits each,
        // 4 more for the first pixel of each colour.
        const int64_t rest = width % 14;
        const int64_t rest_bits = rest ? 2 * (rest / 3) + 8 * rest + 4 * (rest < 2 ? rest : 2) : 0;
        const int64_t bits = height * ((width / 14) * 128 + rest_bits);
        constexpr int64_t block_bits = block * 8;
        blocks = (bits + block_bits - 1) / block_bits;
        last_used = (bits - (blocks - 1) * block_bits + 127) / 128 * 16;
    }
    const int64_t last_extent = last_used <= flags ? block - flags + last_used : block;
    const int64_t end = in.unpacker_data.data_offset + (blocks - 1) * block + last_extent;
    return end > file_size;
}

// lossless_dng_load_raw visits the tiles left to right, top to bottom; for
// each it reads the tile's offset from the table at data_offset (or, for
// an untiled raster, starts where the previous step left it) and stops for
// good at the first tile where no JPEG stream starts, leaving every later
// pixel unset. A tile is missing when its start marker is absent or when
// the file ends before it could hold one bit per sample, the least a
// Huffman code spends.
bool dng_lossless_raster_missing(const libraw_internal_data_t& in, const libraw_data_t& raw,
                                 const guard_file& gf)
{
    const int64_t width = raw.sizes.raw_width;
    const int64_t height = raw.sizes.raw_height;
    const int64_t tile_width = in.unpacker_data.tile_width;
    const int64_t tile_length = in.unpacker_data.tile_length;
    const unsigned order = in.unpacker_data.order;
    if (width == 0 || height == 0 || tile_width == 0 || tile_length == 0) return false;
    int64_t pos = in.unpacker_data.data_offset;
    for (int64_t trow = 0, tcol = 0; trow < height;) {
        const int64_t start = tile_length < INT_MAX ? guard_get4(gf, pos, order) : pos;
        const int64_t rows = (height - trow < tile_length) ? height - trow : tile_length;
        const int64_t cols = (width - tcol < tile_width) ? width - tcol : tile_width;
        unsigned char soi[2] = {0, 0};
        if (guard_file_read(gf, start, soi, 2) != 2 || soi[1] != 0xd8) return true;
        if (start + 2 + (rows * cols + 7) / 8 > gf.size) return true;
        pos += 4;
        if ((tcol += tile_width) >= width) {
            trow += tile_length;
            tcol = 0;
        }
    }
    return false;
}

}  // namespace

bool raw_raster_missing(libraw_data_t* raw, const char* path)
{
    if (!raw || !raw->parent_class) return false;
    const LibRaw* lr = static_cast<const LibRaw*>(raw->parent_class);
    const libraw_internal_data_t& in = *const_cast<LibRaw*>(lr)->get_internal_data_pointer();
    const char* decoder = libraw_unpack_function_name(raw);
    if (!decoder) return false;
    guard_file gf;
    if (!guard_file_open(&gf, path)) return true;  // it was readable a moment ago
    if (strcmp(decoder, "panasonic_load_raw()") == 0)
        return panasonic_raster_missing(in, *raw, gf.size);
    if (strcmp(decoder, "lossless_dng_load_raw()") == 0)
        return dng_lossless_raster_missing(in, *raw, gf);
    // The CR3 parser takes the raster's size from its media track; the
    // decoder fills whatever part of it the file lacks from unset memory.
    if (strcmp(decoder, "crxLoadRaw()") == 0)
        return in.unpacker_data.data_offset + int64_t{in.unpacker_data.data_size} > gf.size;
    return false;
}

bool raw_guard_failed(const raw_guard& guard)
{
    return guard.data_errors > 0 || guard.raster_missing;
}
