#include "core/error.h"
#include "encode/engines.h"

int heif_encode(const imgbuf*, const char*, heif_compression_format, const convopts*, const imgbuf*,
                int64_t*)
{
    set_error("heif encoding is not built yet");
    return 0;
}
