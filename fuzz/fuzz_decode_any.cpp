// The whole default decoding route through decode_file: the first input byte
// picks the file's extension, which picks FFmpeg's demuxer and decoder; the
// rest is the file. Most of what runs here is FFmpeg itself, which is not
// instrumented, so coverage comes from pixmill's side of the route: the
// open, the pixel format choice, the alpha scans and the conversion.
#include <cstdlib>
#include <iterator>

#include "formats/registry.h"
#include "fuzz_file.h"

namespace {

// Extensions that decode_file hands to FFmpeg; keep in step with the seeds.
constexpr const char* k_exts[] = {"png", "jpg", "bmp", "tiff", "webp", "gif", "ico", "tga",
                                  "targa", "jxl", "ppm", "pcx", "psd", "qoi", "nut", "exr"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    fuzz_file file(k_exts[data[0] % std::size(k_exts)], data + 1, size - 1);
    picture img;
    metadata meta;
    if (decode_file(file.path, &img, &meta)) {
        if (!img.pixels || img.width < 1 || img.height < 1) abort();
        const size_t bytes = static_cast<size_t>(img.width) * static_cast<size_t>(img.height) *
                             static_cast<size_t>(img.channels);
        const volatile unsigned char last = img.pixels.get()[bytes - 1];
        (void)last;
    }
    return 0;
}
