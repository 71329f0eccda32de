// Pictures and metadata made in code, for calling engines directly, and a
// child process with a file-size limit.
#pragma once

#include <string>

#include "core/picture.h"
#include "support/fixtures.h"

// A picture holding a copy of `pixels` (width*height*(3|4) bytes).
picture make_picture(int width, int height, int channels, const bytes& pixels);

// A block holding a copy of `data`.
byte_block make_block(const bytes& data);

// The picture's meaningful bytes.
bytes picture_bytes(const picture& pic);

// Runs `body` in a forked child whose file-size limit is `limit` bytes and
// which ignores SIGXFSZ, so that an oversized write fails with EFBIG instead
// of killing it. Returns the text `body` produced, or a text starting with
// "child:" when the child did not finish normally.
std::string run_with_file_limit(long limit, std::string (*body)(void*), void* arg);
