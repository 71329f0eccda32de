#include "core/error.h"
#include "decode/engines.h"

int raw_decode(const char*, imgbuf*)
{
    set_error("camera raw decoding is not built yet");
    return 0;
}
