#include "support/route_inputs.h"

#include "support/dng_fixture.h"
#include "support/heif_fixture.h"
#include "support/rgbe_fixture.h"

namespace {

// Slow gradients, one direction per channel so that a swap shows. With four
// channels the alpha falls from opaque on the left to 75 on the right; no
// pixel is fully transparent, because a WebP writer may replace the colour
// under alpha 0.
bytes smooth_pixels(int channels)
{
    bytes px(static_cast<size_t>(k_width) * k_height * channels);
    for (int y = 0; y < k_height; ++y)
        for (int x = 0; x < k_width; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * k_width + x) * channels];
            p[0] = static_cast<unsigned char>(40 + 5 * x);
            p[1] = static_cast<unsigned char>(60 + 6 * y);
            p[2] = static_cast<unsigned char>(200 - 3 * (x + y));
            if (channels == 4) p[3] = static_cast<unsigned char>(x < 10 ? 255 : 255 - 9 * (x - 9));
        }
    return px;
}

// The same gradients as RGBE mantissas under one exponent.
bytes smooth_rgbe()
{
    const bytes rgb = smooth_pixels(3);
    bytes rgbe;
    for (size_t i = 0; i < rgb.size(); i += 3) rgbe.insert(rgbe.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 138});
    return rgbe;
}

bool make_png_rgb(const std::string& path) { return write_png(path, k_width, k_height, 3, smooth_pixels(3)); }
bool make_png_rgba(const std::string& path) { return write_png(path, k_width, k_height, 4, smooth_pixels(4)); }
bool make_jpeg(const std::string& path) { return write_jpeg(path, k_width, k_height, 3, smooth_pixels(3), 95); }
bool make_dng(const std::string& path) { return write_dng(path, {.width = k_width, .height = k_height}); }
bool make_heic(const std::string& path)
{
    return write_heif_fixture(path, heif_fixture_codec::hevc, k_width, k_height, 3, smooth_pixels(3));
}
bool make_avif_rgba(const std::string& path)
{
    return write_heif_fixture(path, heif_fixture_codec::av1, k_width, k_height, 4, smooth_pixels(4));
}
bool make_hdr(const std::string& path)
{
    return write_file(path, rgbe_file(rgbe_standard_lines(k_width, k_height), smooth_rgbe(), k_width, k_height,
                                      rgbe_coding::rle));
}

}  // namespace

const std::vector<input_case>& route_inputs()
{
    static const std::vector<input_case> inputs = {
    {"png_rgb", "in.png", "ffmpeg", 3, make_png_rgb, needs::nothing},
    {"png_rgba", "in.png", "ffmpeg", 4, make_png_rgba, needs::nothing},
    {"jpeg", "in.jpg", "ffmpeg", 3, make_jpeg, needs::nothing},
    {"dng", "in.dng", "libraw", 3, make_dng, needs::nothing},
    {"heic", "in.heic", "libheif", 3, make_heic, needs::hevc_encoder},
    {"avif_rgba", "in.avif", "libheif", 4, make_avif_rgba, needs::av1_encoder},
    {"hdr", "in.hdr", "rgbe", 3, make_hdr, needs::nothing},
    };
    return inputs;
}
