/*
 * Makes scratch directories, files and pictures for tests. A temp_dir holds a unique directory for
 * as long as the object lives, and its file method builds paths the writers can take. The rows
 * from pattern_pixels are packed without padding, the layout in which write_png and write_jpeg
 * pass pixels on. Writers report failure as false, whereas a directory that cannot be created
 * aborts the process.
 */
#include "support/fixtures.h"

#include <stb_image_write.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

temp_dir::temp_dir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "pixmill-test-XXXXXX").string();
    // mkdtemp replaces the six X characters inside tmpl itself, so path can be set only
    // afterwards.
    if (!mkdtemp(tmpl.data())) abort();
    path = tmpl;
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    // Emptying the directory needs owner write and search permission, which a test may have taken
    // away. Errors go to ec because a destructor must not throw.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

bool write_file(const std::string& path, const bytes& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose runs even after a short write, and its result counts because buffered bytes may be
    // flushed only here.
    return fclose(f) == 0 && ok;
}

bool write_text(const std::string& path, const std::string& text)
{
    return write_file(path, bytes(text.begin(), text.end()));
}

bytes read_file(const std::string& path)
{
    bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int64_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bytes pattern_pixels(int width, int height, int channels, unsigned char alpha)
{
    bytes px(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * width + x) * channels];
            // Spreads 0..width-1 over 0..255: at width 24, x 12 gives 133 and x 23 gives 255.
            // Width 1 divides by 1 and gives 0.
            p[0] = static_cast<unsigned char>(x * 255 / (width > 1 ? width - 1 : 1));
            if (channels > 1) p[1] = static_cast<unsigned char>(y * 255 / (height > 1 ? height - 1 : 1));
            if (channels > 2) p[2] = static_cast<unsigned char>((x * 7 + y * 13) & 0xff);
            if (channels > 3) p[3] = alpha;
        }
    return px;
}

bool write_png(const std::string& path, int width, int height, int channels, const bytes& pixels)
{
    return stbi_write_png(path.c_str(), width, height, channels, pixels.data(), width * channels) != 0;
}

bool write_jpeg(const std::string& path, int width, int height, int channels, const bytes& pixels,
                int quality)
{
    return stbi_write_jpg(path.c_str(), width, height, channels, pixels.data(), quality) != 0;
}
