// Pictures made in code as imgbuf records, for calling engines directly.
#pragma once

#include <string>

#include "core/imgbuf.h"
#include "support/fixtures.h"

// An imgbuf that owns its blocks and releases them when it goes.
struct owned_imgbuf {
    imgbuf img;
    owned_imgbuf();
    ~owned_imgbuf();
    owned_imgbuf(const owned_imgbuf&) = delete;
    owned_imgbuf& operator=(const owned_imgbuf&) = delete;
};

// Fills `out` with a copy of `pixels` (width*height*(3|4) bytes) in a
// pixel_block_alloc block; has_alpha follows `channels`.
void make_imgbuf(owned_imgbuf* out, int width, int height, int channels, const bytes& pixels);

// Stores a malloc'd copy of `data` as the record's EXIF or ICC block.
void imgbuf_set_exif(owned_imgbuf* out, const bytes& data);
void imgbuf_set_icc(owned_imgbuf* out, const bytes& data);

// Runs `body` in a forked child whose file-size limit is `limit` bytes and
// which ignores SIGXFSZ, so that an oversized write fails with EFBIG instead
// of killing it. Returns the text `body` produced, or a text starting with
// "child:" when the child did not finish normally.
std::string run_with_file_limit(long limit, std::string (*body)(void*), void* arg);
