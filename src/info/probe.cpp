#include "core/error.h"
#include "pixmill.h"

extern "C" int32_t pixmill_probe(const char*, const char**) noexcept
{
    clear_error();
    set_error("probe is not built yet");
    return 0;
}
