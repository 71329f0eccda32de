#include "core/error.h"
#include "encode/engines.h"

int ico_encode(const imgbuf*, const char*, int64_t*)
{
    set_error("ico encoding is not built yet");
    return 0;
}
