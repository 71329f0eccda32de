#include "pixmill.h"

// Not built yet: the catalogue is empty text until it is.
extern "C" const char* pixmill_formats(void) noexcept { return ""; }
