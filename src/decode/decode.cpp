/*
 * Chooses one decoder from the path's extension alone and returns its result unchanged, trying no
 * other on failure.
 */
#include "decode/decode.h"

#include <cstring>

#include "core/routing.h"
#include "decode/engines.h"

int decode_any(const char* path, imgbuf* img)
{
    char ext[k_ext_size];
    path_lower_ext(path, ext);
    const char* engine = decode_engine_for_ext(ext);
    if (strcmp(engine, k_engine_heif) == 0) return heif_decode(path, img);
    if (strcmp(engine, k_engine_raw) == 0) return raw_decode(path, img);
    if (strcmp(engine, k_engine_rgbe) == 0) return rgbe_decode(path, img);
    // Any engine name not matched above falls through to FFmpeg.
    return ff_decode(path, img);
}
