/*
 * Reads whole files into memory and replaces files through a temporary one that is renamed into
 * place. An output starts in output_begin, which refuses special files, resolves links and creates
 * the temporary file; the writer then fills write_path and closes it, and output_commit renames it
 * over the target. Until that commit, the destructor of output_file removes the temporary file, so
 * an early return cleans up by itself. output_write_buffer runs this whole sequence for data in
 * memory, while file_replace does its own shorter form on a descriptor.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/error.h"

namespace {

[[nodiscard]] bool fd_read_all(int fd, unsigned char* buf, size_t n)
{
    while (n > 0) {
        const ssize_t got = read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        // read returns 0 at the end of the file, so a file that became shorter after it was sized
        // counts as a failure, not as a short result.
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
    // Checks the opened descriptor rather than the path, so the size and type belong to the very
    // file that is read. The sign test comes before the casts, which would turn a negative size
    // into a huge one.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) >= min && static_cast<uint64_t>(st.st_size) <= max;
    if (ok) {
        const size_t n = static_cast<size_t>(st.st_size);
        // malloc(0) may return null, so an empty file asks for one byte and is not mistaken for a
        // lack of memory.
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

namespace {

bool is_special(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode); }

// path with every symbolic link of its last component followed, as a new
// malloc'd text; links inside the directory part are left to the kernel.
// null when memory runs out or the links loop.
char* link_target(const char* path)
{
    constexpr int k_max_hops = 32;
    std::string current = path;
    for (int hop = 0; hop < k_max_hops; ++hop) {
        struct stat st;
        // A name that does not exist ends the walk as well, so a dangling link yields the path it
        // names and the output is created there.
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return strdup(current.c_str());
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = readlink(current.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<size_t>(n) >= link.size()) return nullptr;
        link.resize(static_cast<size_t>(n));
        if (link[0] == '/') {
            current = link;
        } else {
            const size_t slash = current.rfind('/');
            // A relative link counts from the directory of the link itself: "out/a.jpg" pointing
            // to "b.jpg" becomes "out/b.jpg".
            current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + link;
        }
    }
    errno = ELOOP;
    return nullptr;
}

// A new, empty file beside target, named after it; its path goes to *temp.
// -1 with errno set when none can be made.
int temp_create(const char* target, malloc_ptr<char>* temp)
{
    const char* slash = strrchr(target, '/');
    const std::string dir = slash ? std::string(target, static_cast<size_t>(slash - target) + 1) : std::string();
    const std::string base = slash ? slash + 1 : target;
    // The name says what the file is; a long output name leaves its own
    // name out rather than pass the file system's limit.
    const std::string stem = base.size() <= 200 ? "." + base + ".pixmill-partial-" : ".pixmill-partial-";
    static constexpr char k_digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = 0;
        if (getentropy(&bits, sizeof bits) != 0) bits = static_cast<uint64_t>(clock()) * 2654435761u + attempt;
        std::string name = dir + stem;
        // Adds six base-36 digits. With a base name of 200 bytes the file name comes to 1 + 200 +
        // 17 + 6 = 224 bytes.
        for (int i = 0; i < 6; ++i, bits /= 36) name += k_digits[bits % 36];
        // O_EXCL makes the open fail on a name already taken, so no existing file is truncated;
        // only that case draws another name.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp->reset(strdup(name.c_str()));
            if (!*temp) {
                close(fd);
                (void)unlink(name.c_str());
                errno = ENOMEM;
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

bool input_acceptable(const char* path)
{
    struct stat st;
    if (stat(path, &st) == 0 && is_special(st.st_mode)) {
        set_error("not a regular file");
        return false;
    }
    return true;
}

bool output_acceptable(const char* path)
{
    struct stat st;
    if (stat(path, &st) == 0 && is_special(st.st_mode)) {
        set_error("output '%s' exists and is not a regular file", path);
        return false;
    }
    return true;
}

output_file::~output_file()
{
    if (!committed && temp) (void)unlink(temp.get());
}

bool output_begin(output_file* out, const char* path)
{
    out->path = path;
    if (!output_acceptable(path)) {
        out->refused = true;
        return false;
    }
    out->target.reset(link_target(path));
    if (!out->target) return false;
    const int fd = temp_create(out->target.get(), &out->temp);
    if (fd < 0) return false;
    close(fd);
    out->write_path = out->temp.get();
    return true;
}

bool output_commit(output_file* out, int64_t* bytes)
{
    if (!out->temp || rename(out->temp.get(), out->target.get()) != 0) {
        set_error("cannot write output '%s'", out->path);
        return false;
    }
    out->committed = true;
    *bytes = file_size(out->target.get());
    return true;
}

bool file_replace(const char* path, const unsigned char* data, size_t n)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    malloc_ptr<char> temp;
    const int fd = temp_create(path, &temp);
    if (fd < 0) return false;
    // The new file got its mode through the umask, so the old permission bits are put on before
    // the rename; 07777 drops the file type bits.
    bool ok = fchmod(fd, st.st_mode & 07777) == 0 && fd_write_all(fd, data, n);
    // close stands first in the expression so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.get(), path) == 0;
    if (!ok) (void)unlink(temp.get());
    return ok;
}

bool output_write_buffer(const char* path, const unsigned char* data, size_t n, int64_t* bytes)
{
    output_file out;
    FILE* file = output_begin(&out, path) ? fopen(out.write_path, "wb") : nullptr;
    if (!file) {
        if (!out.refused) set_error("cannot open output '%s'", path);
        return false;
    }
    const bool written = fwrite(data, 1, n, file) == n;
    // fclose writes out what stdio still buffers, so a full disk may show only here; it runs even
    // after a short fwrite.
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
