#include "core/error.h"
#include "decode/engines.h"

int heif_decode(const char*, imgbuf*)
{
    set_error("heif decoding is not built yet");
    return 0;
}
