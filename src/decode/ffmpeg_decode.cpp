#include "core/error.h"
#include "decode/engines.h"

int ff_decode(const char*, imgbuf*)
{
    set_error("ffmpeg decoding is not built yet");
    return 0;
}
