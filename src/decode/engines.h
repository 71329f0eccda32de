// The decoding engines behind decode_any; each takes (path, zeroed img) and
// follows decode_any's contract.
#pragma once

#include "core/imgbuf.h"

[[nodiscard]] int ff_decode(const char* path, imgbuf* img);
[[nodiscard]] int raw_decode(const char* path, imgbuf* img);
[[nodiscard]] int heif_decode(const char* path, imgbuf* img);
[[nodiscard]] int rgbe_decode(const char* path, imgbuf* img);

// Captures the EXIF APP1 segment and the ICC profile of a JPEG file into img.
// Never fails and never touches the error slot.
void jpeg_scan_metadata(const char* path, imgbuf* img);
