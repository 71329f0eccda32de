/*
 * Serialises RGBE pixels into a Radiance file: the header lines come first, then each row is coded
 * by itself and appended. In the run-length form a row is split into four planes that are
 * compressed separately, so no run crosses from one component or row to the next. Sizes are not
 * checked; the pixel buffer must hold width * height * 4 bytes.
 */
#include "support/rgbe_fixture.h"

bytes rgbe_header(const std::vector<std::string>& lines)
{
    bytes out;
    for (const auto& line : lines) {
        out.insert(out.end(), line.begin(), line.end());
        out.push_back('\n');
    }
    return out;
}

std::vector<std::string> rgbe_standard_lines(int width, int height)
{
    // The empty string becomes the blank line that ends the header; the size line has to follow it
    // directly.
    return {"#?RADIANCE", "FORMAT=32-bit_rle_rgbe", "",
            "-Y " + std::to_string(height) + " +X " + std::to_string(width)};
}

bytes rgbe_rle_plane(const unsigned char* values, int count)
{
    bytes out;
    int i = 0;
    while (i < count) {
        int run = 1;
        while (i + run < count && run < 127 && values[i + run] == values[i]) ++run;
        // Codes above 128 mean a run, and the cap of 127 keeps 128 + run within a byte. The values
        // 9 9 9 9 4 5 become 132 9, then 2 4 5.
        if (run >= 3) {
            out.push_back(static_cast<unsigned char>(128 + run));
            out.push_back(values[i]);
            i += run;
            continue;
        }
        // A literal stretches up to the next run of 3 or 128 bytes.
        int len = 0;
        // The first position cannot start a run of three, or the branch above would have taken it,
        // so len reaches at least 1 and the outer loop advances.
        while (i + len < count && len < 128) {
            const int j = i + len;
            if (j + 2 < count && values[j] == values[j + 1] && values[j] == values[j + 2]) break;
            ++len;
        }
        out.push_back(static_cast<unsigned char>(len));
        out.insert(out.end(), values + i, values + i + len);
        i += len;
    }
    return out;
}

bytes rgbe_scanline(const unsigned char* rgbe, int width, rgbe_coding coding)
{
    if (coding == rgbe_coding::flat) return bytes(rgbe, rgbe + static_cast<size_t>(width) * 4);
    // Readers recognise this marker for widths from 8 to 32767 only, so callers should stay in
    // that range.
    bytes out = {2, 2, static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width & 255)};
    std::vector<unsigned char> plane(static_cast<size_t>(width));
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < width; ++i) plane[static_cast<size_t>(i)] = rgbe[4 * i + k];
        const bytes coded = rgbe_rle_plane(plane.data(), width);
        out.insert(out.end(), coded.begin(), coded.end());
    }
    return out;
}

bytes rgbe_file(const std::vector<std::string>& header, const bytes& rgbe, int width, int height,
                rgbe_coding coding)
{
    bytes out = rgbe_header(header);
    for (int y = 0; y < height; ++y) {
        const bytes line = rgbe_scanline(rgbe.data() + static_cast<size_t>(y) * width * 4, width, coding);
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}
