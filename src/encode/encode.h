#pragma once

#include <cstdint>

#include "core/imgbuf.h"

// Writes img to out_path in the format of ext (lower-case, no dot; compared
// exactly). meta supplies the EXIF and ICC blocks that may be carried over.
// On success returns 1 and stores the written file's size in *bytes_out; on
// failure returns 0 with a message and leaves *bytes_out alone.
[[nodiscard]] int encode_any(const imgbuf* img, const char* out_path, const char* ext,
                             const convopts* opts, const imgbuf* meta, int64_t* bytes_out);
