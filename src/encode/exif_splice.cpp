/*
 * Builds the new JPEG in a temporary file from three pieces: the old file's first two bytes, the
 * stored segment, then the rest of the old file. The checks on options and block come first,
 * before any file is touched; then the target is resolved and read whole into memory. Only the
 * final rename changes the target, so a failure before it needs no undo beyond removing the
 * temporary file.
 */
#include "encode/exif_splice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/handles.h"

namespace {

// Shorter than any file name limit, whatever the output's own name.
constexpr char k_temp_name[] = ".pixmill-exif-XXXXXX";

[[nodiscard]] bool fd_read_all(int fd, unsigned char* buf, size_t n)
{
    while (n > 0) {
        const ssize_t got = read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended early, for instance because it shrank after fstat; a partly
        // filled buffer counts as failure.
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

[[nodiscard]] bool fd_write_all(int fd, const unsigned char* buf, size_t n)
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

// The whole file, or null. The size goes to *size.
[[nodiscard]] unsigned char* file_read_whole(const char* path, size_t* size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    unsigned char* buf = nullptr;
    // The two-byte minimum lets the caller test both marker bytes and compute size - 2 without
    // wrapping.
    if (fstat(fd, &st) == 0 && st.st_size >= 2 &&
        static_cast<uint64_t>(st.st_size) < SIZE_MAX) {
        *size = static_cast<size_t>(st.st_size);
        buf = static_cast<unsigned char*>(malloc(*size));
        if (buf && !fd_read_all(fd, buf, *size)) {
            free(buf);
            buf = nullptr;
        }
    }
    close(fd);
    return buf;
}

// dir_of(target) + k_temp_name, from malloc.
[[nodiscard]] char* temp_path_beside(const char* target)
{
    const char* slash = strrchr(target, '/');
    // The slash is kept: "out/a.jpg" gives 4 and "out/.pixmill-exif-XXXXXX"; a bare name gives 0,
    // the current directory. Sharing the target's directory keeps the later rename within one file
    // system.
    const size_t dir_len = slash ? static_cast<size_t>(slash - target) + 1 : 0;
    char* tmpl = static_cast<char*>(malloc(dir_len + sizeof k_temp_name));
    if (!tmpl) return nullptr;
    memcpy(tmpl, target, dir_len);
    memcpy(tmpl + dir_len, k_temp_name, sizeof k_temp_name);
    return tmpl;
}

}  // namespace

int exif_splice(const char* path, const char* ext, const convopts* opts, const imgbuf* meta)
{
    if (!opts->keep_exif || !meta->exif || meta->exif_len <= 16) return 0;
    if (strcmp(ext, "jpg") != 0 && strcmp(ext, "jpeg") != 0) return 0;
    if (meta->exif[0] != 0xFF || meta->exif[1] != 0xE1) return 0;

    // A symbolic link stays a link: the file it names is the one replaced.
    malloc_ptr<char> resolved;
    const char* target = path;
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    if (S_ISLNK(st.st_mode)) {
        resolved.reset(realpath(path, nullptr));
        if (!resolved || stat(resolved.get(), &st) != 0) return 0;
        target = resolved.get();
    }
    // Devices and pipes cannot be replaced by a rename.
    if (!S_ISREG(st.st_mode)) return 0;

    size_t size = 0;
    malloc_ptr<unsigned char> old(file_read_whole(target, &size));
    if (!old || old.get()[0] != 0xFF || old.get()[1] != 0xD8) return 0;

    malloc_ptr<char> temp(temp_path_beside(target));
    if (!temp) return 0;
    const int fd = mkostemp(temp.get(), O_CLOEXEC);
    if (fd < 0) return 0;
    // The replacement keeps the permissions the encoder's file was given.
    bool ok = fchmod(fd, st.st_mode & 07777) == 0 && fd_write_all(fd, old.get(), 2) &&
              fd_write_all(fd, meta->exif, static_cast<size_t>(meta->exif_len)) &&
              fd_write_all(fd, old.get() + 2, size - 2);
    // close comes first in the expression so that it runs even after a failed write, and its own
    // error also prevents the rename.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.get(), target) == 0;
    // Also reached when the rename itself failed, so the temporary file does not linger.
    if (!ok) unlink(temp.get());
    return ok ? 1 : 0;
}
