// The Radiance RGBE reader on hostile files: the magic search, the five
// resolution forms and the width search, flat and run-length scanlines,
// files cut off anywhere.
#include <cstdlib>
#include <cstring>

#include "formats/registry.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_file file("hdr", data, size);
    picture img;
    metadata meta;
    if (decode_file(file.path, &img, &meta)) {
        // A picture that decoded is whole: RGB, both sides within the reader's
        // limit, and a block as long as the sides say (the read of its last
        // byte is what AddressSanitizer checks).
        if (!img.pixels || img.has_alpha() || img.width < 1 || img.height < 1 || img.width > 32768 ||
            img.height > 32768 || strcmp(meta.engine, "rgbe") != 0)
            abort();
        const size_t bytes = static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3;
        const volatile unsigned char last = img.pixels.get()[bytes - 1];
        (void)last;
    }
    return 0;
}
