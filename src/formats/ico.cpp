// Windows icon output: the picture at up to six square sizes, each entry a
// PNG image.
#include <cstring>

#include "core/error.h"
#include "core/file_io.h"
#include "core/resize.h"
#include "formats/engines.h"

// Exported by libstb but not declared by its stb_image_write.h. The result
// comes from malloc and is released with free().
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x,
                                                int y, int n, int* out_len);

namespace {

constexpr int32_t k_ico_sizes[] = {16, 32, 48, 64, 128, 256};
constexpr int k_ico_max_entries = sizeof k_ico_sizes / sizeof k_ico_sizes[0];
constexpr size_t k_ico_header = 6;
constexpr size_t k_ico_dir_entry = 16;

struct ico_entry {
    malloc_ptr<unsigned char> png;
    int len;
    int32_t size;
};

// Sizes the picture reaches in either dimension; a picture smaller than the
// smallest size becomes one entry as wide as the picture.
int ico_pick_sizes(int32_t width, int32_t height, int32_t* sizes)
{
    int n = 0;
    for (int32_t s : k_ico_sizes)
        if (width >= s || height >= s) sizes[n++] = s;
    if (n == 0) sizes[n++] = width < 256 ? width : 256;
    return n;
}

// One entry: a copy of the picture scaled to size x size, as PNG.
[[nodiscard]] bool ico_make_entry(const picture& pic, int32_t size, ico_entry* entry)
{
    const int channels = pic.channels;
    // An entry of the picture's own size is encoded from it directly.
    picture scaled;
    const bool same = pic.width == size && pic.height == size;
    if (!same && !picture_scaled(pic, size, size, &scaled)) return false;
    const unsigned char* pixels = same ? pic.pixels.get() : scaled.pixels.get();
    int len = 0;
    entry->png.reset(stbi_write_png_to_mem(pixels, channels * size, size, size, channels, &len));
    if (!entry->png || len <= 0) {
        entry->png.reset();
        set_error("ico: png encode failed");
        return false;
    }
    entry->len = len;
    entry->size = size;
    return true;
}

void put_u16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, uint32_t v)
{
    put_u16(p, v & 0xffff);
    put_u16(p + 2, v >> 16);
}

}  // namespace

bool ico_save(const picture& pic, const metadata&, const char* out_path, const writer&, const convopts&,
              int64_t* bytes, picture*)
{
    int32_t sizes[k_ico_max_entries];
    const int n = ico_pick_sizes(pic.width, pic.height, sizes);

    ico_entry entries[k_ico_max_entries]{};
    // Offsets in the directory are 32-bit, so the whole file must fit them.
    uint64_t total = k_ico_header + k_ico_dir_entry * static_cast<uint64_t>(n);
    for (int i = 0; i < n; ++i) {
        if (!ico_make_entry(pic, sizes[i], &entries[i])) return false;
        total += static_cast<uint64_t>(entries[i].len);
    }
    if (total > UINT32_MAX || total > SIZE_MAX) {
        set_error("ico: icon too large");
        return false;
    }

    malloc_ptr<unsigned char> file(static_cast<unsigned char*>(malloc(static_cast<size_t>(total))));
    if (!file) {
        set_error("out of memory");
        return false;
    }
    unsigned char* p = file.get();
    put_u16(p, 0);
    put_u16(p + 2, 1);
    put_u16(p + 4, static_cast<uint32_t>(n));
    uint32_t offset = static_cast<uint32_t>(k_ico_header + k_ico_dir_entry * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        unsigned char* d = p + k_ico_header + k_ico_dir_entry * static_cast<size_t>(i);
        // A side byte of 0 means 256.
        const unsigned char side = entries[i].size >= 256 ? 0 : static_cast<unsigned char>(entries[i].size);
        d[0] = side;
        d[1] = side;
        d[2] = 0;
        d[3] = 0;
        put_u16(d + 4, 1);
        put_u16(d + 6, 32);
        put_u32(d + 8, static_cast<uint32_t>(entries[i].len));
        put_u32(d + 12, offset);
        memcpy(p + offset, entries[i].png.get(), static_cast<size_t>(entries[i].len));
        offset += static_cast<uint32_t>(entries[i].len);
    }

    return output_write_buffer(out_path, file.get(), static_cast<size_t>(total), bytes);
}
