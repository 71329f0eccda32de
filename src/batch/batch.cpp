/*
 * Refuses both batch calls whatever their arguments, returning 0 with a message.
 */
#include "core/error.h"
#include "pixmill.h"

extern "C" int32_t pixmill_batch(const char*, const char*, const char*, const char*, int32_t) noexcept
{
    clear_error();
    // A started job 0 also returns 0, so only this text marks the failure.
    set_error("batch jobs are not built yet");
    return 0;
}

extern "C" int32_t pixmill_batch_status(int32_t, const char**) noexcept
{
    clear_error();
    set_error("batch jobs are not built yet");
    return 0;
}
