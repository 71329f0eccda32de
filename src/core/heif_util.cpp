/*
 * Runs heif_init once, however many threads ask, and ignores its result.
 */
#include "core/heif_util.h"

#include <libheif/heif.h>

#include <mutex>

void heif_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { (void)heif_init(nullptr); });
}
