// The writers behind encode_any; each follows encode_any's contract.
#pragma once

#include <libheif/heif.h>

#include "core/imgbuf.h"

// Looks ext up in a format table and fails with a message when it is absent.
[[nodiscard]] int ff_encode(const imgbuf* img, const char* out_path, const char* ext,
                            const convopts* opts, const imgbuf* meta, int64_t* bytes_out);
[[nodiscard]] int heif_encode(const imgbuf* img, const char* out_path, heif_compression_format format,
                              const convopts* opts, const imgbuf* meta, int64_t* bytes_out);
// Takes neither opts nor meta, so quality and carried-over metadata cannot affect it.
[[nodiscard]] int ico_encode(const imgbuf* img, const char* out_path, int64_t* bytes_out);
