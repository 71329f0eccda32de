/*
 * Writes all the bytes before the constructor returns, so the path can be opened at once. The name
 * depends only on process id and extension, so two objects with the same extension must not live
 * together in one process.
 */
#include "fuzz_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char* scratch_dir()
{
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

fuzz_file::fuzz_file(const char* ext, const uint8_t* data, size_t size)
{
    static const char* const dir = scratch_dir();
    const int n = snprintf(path, sizeof path, "%s/pixmill-fuzz-%ld.%s", dir, static_cast<long>(getpid()), ext);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) abort();
    FILE* f = fopen(path, "wb");
    if (!f) abort();
    // Empty input skips fwrite and leaves an empty file.
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    if (fclose(f) != 0 || !ok) abort();
}

fuzz_file::~fuzz_file() { unlink(path); }
