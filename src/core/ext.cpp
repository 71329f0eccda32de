/*
 * Finds a path's extension and normalises it into a short lower-case key.
 */
#include "core/ext.h"

#include <cctype>
#include <cstring>

const char* path_ext(const char* path)
{
    const char* dot = path ? strrchr(path, '.') : nullptr;
    return dot ? dot + 1 : "";
}

void lower_ext(const char* ext, char out[k_ext_size])
{
    if (!ext) ext = "";
    size_t n = strnlen(ext, k_ext_size - 1);
    memcpy(out, ext, n);
    out[n] = '\0';
    // tolower is undefined for most negative values, hence the cast for bytes above 127.
    for (char* p = out; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

void path_lower_ext(const char* path, char out[k_ext_size]) { lower_ext(path_ext(path), out); }
