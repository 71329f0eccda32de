// Carrying a source's EXIF segment into a finished JPEG output.
#pragma once

#include "core/imgbuf.h"

// Inserts meta's stored APP1 segment right after the start-of-image marker
// of the JPEG at path, when keep_exif is set, ext is "jpg" or "jpeg", the
// block is longer than 16 bytes and begins FF E1, and the file begins FF D8.
// The new file is written beside the old one and renamed over it, so the
// encoder's file stays whole whenever anything fails. Returns 1 when the
// file was rewritten, 0 when it was left as it was; never sets an error.
int exif_splice(const char* path, const char* ext, const convopts* opts, const imgbuf* meta);
