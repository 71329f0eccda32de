#include "core/error.h"

#include <cstdarg>
#include <cstdio>



namespace {
// Trivially destructible, so threads need no exit work for it.
thread_local char g_last_error[k_error_slot_size];
}  // namespace

void set_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(g_last_error, sizeof g_last_error, fmt, ap) < 0) g_last_error[0] = '\0';
    va_end(ap);
}

void clear_error() { g_last_error[0] = '\0'; }

bool error_is_empty() { return g_last_error[0] == '\0'; }

const char* error_text() { return g_last_error; }
