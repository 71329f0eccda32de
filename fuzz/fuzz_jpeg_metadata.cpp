// The JPEG marker walk that captures the EXIF segment and the ICC chunks:
// lengths that run past the end, segments cut short, chunks out of order,
// repeated or restarted.
#include <cstdlib>
#include <cstring>

#include "core/imgbuf.h"
#include "decode/engines.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_file file("jpg", data, size);
    imgbuf img{};
    jpeg_scan_metadata(file.path, &img);

    // What was kept is one whole APP1 segment of the input, its length field
    // matching the bytes kept, and the flag says so.
    if ((img.exif != nullptr) != (img.has_exif != 0)) abort();
    if (img.exif) {
        const size_t n = static_cast<size_t>(img.exif_len);
        if (img.exif_len < 10 || n > size || img.exif[0] != 0xFF || img.exif[1] != 0xE1) abort();
        if ((static_cast<size_t>(img.exif[2]) << 8 | img.exif[3]) + 2 != n) abort();
        if (memcmp(img.exif + 4, "Exif\0\0", 6) != 0) abort();
        if (!memmem(data, size, img.exif, n)) abort();
    } else if (img.exif_len != 0) {
        abort();
    }
    // Profile bytes all come from the input's chunks.
    if (img.icc_len < 0 || static_cast<size_t>(img.icc_len) > size || (!img.icc && img.icc_len != 0)) abort();

    imgbuf_release(&img);
    return 0;
}
