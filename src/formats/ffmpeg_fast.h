// The opt-in fast route of the option "fast": a JPEG input that is made
// smaller is decoded at a reduced DCT scale and scaled once from the
// decoder's YUV planes to the output size (ffmpeg_fast.cpp).
#pragma once

#include <cstdint>

#include "core/options.h"

enum class fast_outcome {
    declined,  // not a job for the fast route: convert the usual way; the error slot is left empty
    done,      // converted; *written is filled
    failed,    // failed with a message (or an empty slot when memory ran out); no partial output
};

struct fast_written {
    int64_t bytes = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Converts in_path to out_path through the writer for ext when opts.fast is
// set, a width or height is asked that makes the picture smaller in both
// sides (or keeps one side), and FFmpeg's JPEG decoder reads the input.
// The sides written are those the usual route writes; the pixels are not
// byte-identical to it (a different filter path), but close.
[[nodiscard]] fast_outcome ff_fast_convert(const char* in_path, const char* out_path, const char* ext,
                                           const convopts& opts, fast_written* written);
