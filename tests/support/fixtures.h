// Fixture makers shared by the tests: every input file is made in code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh directory under the system temp dir, removed with its contents.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

using bytes = std::vector<unsigned char>;

bool write_file(const std::string& path, const bytes& data);
bool write_text(const std::string& path, const std::string& text);
bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
int64_t file_size(const std::string& path);

// A deterministic picture with varied colours: channels 3 or 4; with 4, the
// alpha is `alpha` everywhere.
bytes pattern_pixels(int width, int height, int channels, unsigned char alpha = 255);

// PNG and JPEG files written with stb_image_write (channels 1..4).
bool write_png(const std::string& path, int width, int height, int channels, const bytes& pixels);
bool write_jpeg(const std::string& path, int width, int height, int channels, const bytes& pixels,
                int quality = 90);
