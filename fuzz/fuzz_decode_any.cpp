// The whole default decoding route through decode_any: the first input byte
// picks the file's extension, which picks FFmpeg's demuxer and decoder; the
// rest is the file. Most of what runs here is FFmpeg itself, which is not
// instrumented, so coverage comes from pixmill's side of the route: the
// open, the pixel format choice, the alpha scans and the conversion.
#include <cstdlib>
#include <iterator>

#include "core/imgbuf.h"
#include "decode/decode.h"
#include "fuzz_file.h"

namespace {

// Extensions that decode_any hands to FFmpeg; keep in step with the seeds.
constexpr const char* k_exts[] = {"png", "jpg", "bmp", "tiff", "webp", "gif", "ico", "tga",
                                  "targa", "jxl", "ppm", "pcx", "psd", "qoi", "nut", "exr"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    fuzz_file file(k_exts[data[0] % std::size(k_exts)], data + 1, size - 1);
    imgbuf img{};
    if (decode_any(file.path, &img)) {
        if (!img.pixels || img.width < 1 || img.height < 1) abort();
        const size_t bytes = static_cast<size_t>(img.width) * static_cast<size_t>(img.height) *
                             static_cast<size_t>(imgbuf_channels(&img));
        const volatile unsigned char last = img.pixels[bytes - 1];
        (void)last;
    }
    imgbuf_release(&img);
    return 0;
}
