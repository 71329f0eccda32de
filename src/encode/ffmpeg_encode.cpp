#include "core/error.h"
#include "encode/engines.h"

int ff_encode(const imgbuf*, const char*, const char*, const convopts*, const imgbuf*, int64_t*)
{
    set_error("ffmpeg encoding is not built yet");
    return 0;
}
