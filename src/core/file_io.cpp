#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/error.h"

namespace {

[[nodiscard]] bool fd_read_all(int fd, unsigned char* buf, size_t n)
{
    while (n > 0) {
        const ssize_t got = read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

int64_t file_size(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool file_read_whole(const char* path, size_t min, size_t max, byte_block* out)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) >= min && static_cast<uint64_t>(st.st_size) <= max;
    if (ok) {
        const size_t n = static_cast<size_t>(st.st_size);
        malloc_ptr<unsigned char> block(static_cast<unsigned char*>(malloc(n ? n : 1)));
        ok = block && fd_read_all(fd, block.get(), n);
        if (ok) {
            out->data = std::move(block);
            out->len = n;
        }
    }
    close(fd);
    return ok;
}

bool fd_write_all(int fd, const unsigned char* buf, size_t n)
{
    while (n > 0) {
        const ssize_t put = write(fd, buf, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        buf += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

output_file::~output_file()
{
    if (!committed && remove_on_failure && write_path) (void)remove(write_path);
}

bool output_begin(output_file* out, const char* path)
{
    out->path = path;
    out->write_path = path;
    return true;
}

void output_opened(output_file* out)
{
    struct stat st;
    out->remove_on_failure = stat(out->write_path, &st) == 0 && S_ISREG(st.st_mode);
}

bool output_commit(output_file* out, int64_t* bytes)
{
    out->committed = true;
    *bytes = file_size(out->path);
    return true;
}

bool output_write_buffer(const char* path, const unsigned char* data, size_t n, int64_t* bytes)
{
    output_file out;
    if (!output_begin(&out, path)) return false;
    FILE* file = fopen(out.write_path, "wb");
    if (!file) {
        set_error("cannot open output '%s'", path);
        return false;
    }
    output_opened(&out);
    const bool written = fwrite(data, 1, n, file) == n;
    const bool closed = fclose(file) == 0;
    if (!written || !closed) {
        set_error("cannot write output '%s'", path);
        return false;
    }
    int64_t size = 0;
    if (!output_commit(&out, &size)) return false;
    *bytes = static_cast<int64_t>(n);
    return true;
}
