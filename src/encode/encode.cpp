/*
 * Chooses a writer by exact, case-sensitive comparison of the extension and hands back that
 * writer's result unchanged.
 */
#include "encode/encode.h"

#include <cstring>

#include "encode/engines.h"

int encode_any(const imgbuf* img, const char* out_path, const char* ext, const convopts* opts,
               const imgbuf* meta, int64_t* bytes_out)
{
    if (strcmp(ext, "heic") == 0 || strcmp(ext, "heif") == 0)
        return heif_encode(img, out_path, heif_compression_HEVC, opts, meta, bytes_out);
    if (strcmp(ext, "avif") == 0)
        return heif_encode(img, out_path, heif_compression_AV1, opts, meta, bytes_out);
    if (strcmp(ext, "ico") == 0) return ico_encode(img, out_path, bytes_out);
    // Unknown extensions land here too; ff_encode refuses those missing from its table with its
    // own message.
    return ff_encode(img, out_path, ext, opts, meta, bytes_out);
}
