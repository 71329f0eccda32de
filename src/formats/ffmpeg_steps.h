// Steps of the FFmpeg reader and writer that the fast route
// (ffmpeg_fast.cpp) shares with them, so that it opens inputs and writes
// outputs exactly as they do. Nothing outside the FFmpeg engine uses these.
#pragma once

#include <cstdint>

#include "core/av_holders.h"
#include "formats/registry.h"

// Opens path as a local file through the demuxer FFmpeg picks (or the one
// the reader row names), with the reader's rules: the file protocol only,
// no name patterns, still-image demuxers only (ffmpeg_read.cpp). false with
// "cannot open input '…'" or "out of memory".
[[nodiscard]] bool ff_input_open(const char* path, const reader& row, input_ctx_ptr* fmt);

// Writes one frame that is already in a pixel layout the row's encoder
// takes (frame->format) and at the output's size: the encoder set-up of
// the row (its tune hook, the dpi), the atomic output, the finish hook
// (the JPEG EXIF splice) and the commit of ff_save (ffmpeg_write.cpp).
// *bytes gets the file's size. false with a message, leaving no partial
// file.
[[nodiscard]] bool ff_save_frame(AVFrame* frame, const metadata& meta, const char* out_path, const writer& row,
                                 const convopts& opts, int64_t* bytes);
