#pragma once

#include "core/imgbuf.h"

// Fills opts (already holding its defaults) from an options JSON object.
// Never fails: invalid JSON, a non-object root, unknown keys and wrongly
// typed values leave defaults (or 0) in place. text must be non-null.
void parse_options(const char* text, convopts* opts);
