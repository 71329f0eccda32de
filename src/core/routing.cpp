/*
 * Picks the decoding engine for an input and checks whether an output format is accepted, both
 * from the file extension. The comparisons are case-sensitive, so a path goes through
 * path_lower_ext first.
 */
#include "core/routing.h"

#include <cctype>
#include <cstring>

// The closing null ends the loop in enc_accepts and has to stay last.
const char* const enc[] = {"png",  "jpg",  "jpeg", "bmp", "tiff", "tif", "webp",  "gif",
                           "ico",  "heic", "heif", "avif", "tga", "targa", "jxl", nullptr};

namespace {
constexpr const char* k_raw_exts[] = {"3fr", "fff", "cr2", "cr3", "iiq", "nef", "arw",
                                      "raf", "dng", "rwl", "orf", "sr2", "x3f", "rw2",
                                      "pef", "srw", "kdc", "dc2", "dcs"};
}  // namespace

const char* path_ext(const char* path)
{
    // "a.b/photo" yields "b/photo", since directories are not split off.
    const char* dot = path ? strrchr(path, '.') : nullptr;
    return dot ? dot + 1 : "";
}

void lower_ext(const char* ext, char out[k_ext_size])
{
    if (!ext) ext = "";
    // Leaves room for the terminator in out.
    size_t n = strnlen(ext, k_ext_size - 1);
    memcpy(out, ext, n);
    out[n] = '\0';
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
    for (char* p = out; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

void path_lower_ext(const char* path, char out[k_ext_size]) { lower_ext(path_ext(path), out); }

const char* decode_engine_for_ext(const char* ext)
{
    if (strcmp(ext, "heic") == 0 || strcmp(ext, "heif") == 0) return k_engine_heif;
    for (const char* raw : k_raw_exts)
        if (strcmp(ext, raw) == 0) return k_engine_raw;
    if (strcmp(ext, "hdr") == 0) return k_engine_rgbe;
    if (strcmp(ext, "avif") == 0) return k_engine_heif;
    // Unknown and empty extensions end up here as well.
    return k_engine_ffmpeg;
}

bool enc_accepts(const char* ext)
{
    for (const char* const* e = enc; *e; ++e)
        if (strcmp(*e, ext) == 0) return true;
    return false;
}
