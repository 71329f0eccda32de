// Windows icon output: the picture at up to six square sizes, each entry a
// PNG image.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/handles.h"
#include "core/resize.h"
#include "encode/engines.h"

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
[[nodiscard]] int ico_make_entry(const imgbuf* img, int32_t size, ico_entry* entry)
{
    const int channels = imgbuf_channels(img);
    imgbuf work;
    memset(&work, 0, sizeof work);
    work.width = img->width;
    work.height = img->height;
    work.has_alpha = img->has_alpha;
    work.pixels = pixel_block_alloc(img->width, img->height, channels);
    if (!work.pixels) {
        set_error("out of memory");
        return 0;
    }
    memcpy(work.pixels, img->pixels,
           static_cast<size_t>(img->width) * static_cast<size_t>(img->height) * static_cast<size_t>(channels));
    if (!imgbuf_resize(&work, size, size)) {
        free(work.pixels);
        return 0;
    }
    int len = 0;
    entry->png.reset(stbi_write_png_to_mem(work.pixels, channels * size, size, size, channels, &len));
    free(work.pixels);
    if (!entry->png || len <= 0) {
        entry->png.reset();
        set_error("ico: png encode failed");
        return 0;
    }
    entry->len = len;
    entry->size = size;
    return 1;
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

// Writes the whole buffer and checks the write and the close. A regular file
// that could not be written completely is removed, so that no truncated icon
// is left behind looking like a result.
[[nodiscard]] int ico_write_file(const char* out_path, const unsigned char* data, size_t len)
{
    FILE* file = fopen(out_path, "wb");
    if (!file) {
        set_error("cannot open output '%s'", out_path);
        return 0;
    }
    struct stat st{};
    const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    const bool written = fwrite(data, 1, len, file) == len;
    const bool closed = fclose(file) == 0;
    if (written && closed) return 1;
    if (regular) (void)remove(out_path);
    set_error("cannot write output '%s'", out_path);
    return 0;
}

}  // namespace

int ico_encode(const imgbuf* img, const char* out_path, int64_t* bytes_out)
{
    int32_t sizes[k_ico_max_entries];
    const int n = ico_pick_sizes(img->width, img->height, sizes);

    ico_entry entries[k_ico_max_entries]{};
    // Offsets in the directory are 32-bit, so the whole file must fit them.
    uint64_t total = k_ico_header + k_ico_dir_entry * static_cast<uint64_t>(n);
    for (int i = 0; i < n; ++i) {
        if (!ico_make_entry(img, sizes[i], &entries[i])) return 0;
        total += static_cast<uint64_t>(entries[i].len);
    }
    if (total > UINT32_MAX || total > SIZE_MAX) {
        set_error("ico: icon too large");
        return 0;
    }

    malloc_ptr<unsigned char> file(static_cast<unsigned char*>(malloc(static_cast<size_t>(total))));
    if (!file) {
        set_error("out of memory");
        return 0;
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

    if (!ico_write_file(out_path, file.get(), static_cast<size_t>(total))) return 0;
    *bytes_out = static_cast<int64_t>(total);
    return 1;
}
