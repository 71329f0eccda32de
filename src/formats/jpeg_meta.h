// The JPEG metadata helpers of the FFmpeg route, exposed for their tests.
#pragma once

#include "core/options.h"
#include "core/picture.h"

// Captures the EXIF APP1 segment and the ICC profile (all its chunks) of a
// JPEG file into meta, replacing what it held. Never fails and never touches
// the error slot.
void jpeg_scan_metadata(const char* path, metadata* meta);

// Inserts meta's stored APP1 segment right after the start-of-image marker
// of the JPEG at path, when keep_exif is set, the block is longer than 16
// bytes and begins FF E1, and the file begins FF D8. The new file is
// written beside the old one and renamed over it, so the encoder's file
// stays whole whenever anything fails. Returns 1 when the file was
// rewritten, 0 when it was left as it was; never sets an error.
int exif_splice(const char* path, const convopts& opts, const metadata& meta);

// Re-codes the complete baseline JPEG at path as progressive, losslessly
// from its coefficients, keeping every marker segment. false with a
// message, the file untouched.
[[nodiscard]] bool jpeg_make_progressive(const char* path);
