#include "decode/engines.h"

// Not built yet: no metadata is captured.
void jpeg_scan_metadata(const char*, imgbuf*) {}
