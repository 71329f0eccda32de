// The JPEG marker walk that captures the EXIF segment and the ICC chunks:
// lengths that run past the end, segments cut short, chunks out of order,
// repeated or restarted.
#include <cstdlib>
#include <cstring>

#include "formats/jpeg_meta.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_file file("jpg", data, size);
    metadata meta;
    jpeg_scan_metadata(file.path, &meta);

    // What was kept is one whole APP1 segment of the input, its length field
    // matching the bytes kept.
    const unsigned char* exif = meta.exif.data.get();
    if (exif) {
        const size_t n = meta.exif.len;
        if (n < 10 || n > size || exif[0] != 0xFF || exif[1] != 0xE1) abort();
        if ((static_cast<size_t>(exif[2]) << 8 | exif[3]) + 2 != n) abort();
        if (memcmp(exif + 4, "Exif\0\0", 6) != 0) abort();
        if (!memmem(data, size, exif, n)) abort();
    } else if (meta.exif.len != 0) {
        abort();
    }
    // Profile bytes all come from the input's chunks.
    if (meta.icc.len > size || (!meta.icc && meta.icc.len != 0)) abort();

    return 0;
}
