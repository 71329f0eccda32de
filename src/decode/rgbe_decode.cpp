/*
 * Fails each call with an error message and 0, touching neither argument.
 */
#include "core/error.h"
#include "decode/engines.h"

int rgbe_decode(const char*, imgbuf*)
{
    set_error("radiance rgbe decoding is not built yet");
    return 0;
}
