/*
 * Moves bytes between standard streams and files in a private temporary directory, recognises
 * picture formats by their leading bytes, and takes paths apart. A caller makes the directory
 * first, has standard input copied into it under a name whose extension tells the format, and can
 * later send a finished file to standard output. The directory's holder removes it on destruction,
 * so it must outlive every use of those files. Functions that can fail return false and put the
 * message in *error, while the read and write helpers leave errno for their caller to report.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// One row of the signature table. A signature that holds a NUL is given with its length, because a
// string_view made from a bare literal stops at the first NUL.
struct magic {
    size_t offset;
    std::string_view bytes;
    const char* ext;
};

// Signatures at fixed offsets; the ISO base media brands are read apart.
constexpr magic k_magics[] = {
    {0, std::string_view("\x89PNG\r\n\x1a\n", 8), "png"},
    {0, std::string_view("\xff\xd8\xff", 3), "jpg"},
    {0, "GIF87a", "gif"},
    {0, "GIF89a", "gif"},
    {8, "WEBP", "webp"},  // after "RIFF" and the size, checked below
    {0, std::string_view("II*\0", 4), "tiff"},
    {0, std::string_view("MM\0*", 4), "tiff"},
    {0, std::string_view("\xff\x0a", 2), "jxl"},
    {0, std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12), "jxl"},
    {0, "#?RADIANCE", "hdr"},
    {0, "#?RGBE", "hdr"},
    {0, std::string_view("\0\0\1\0", 4), "ico"},
    {0, "8BPS", "psd"},
    {0, "BM", "bmp"},
};

// The size test comes first, so input shorter than the signature gives false and nothing past its
// end is read.
bool has_at(const unsigned char* data, size_t size, size_t offset, std::string_view bytes)
{
    return size >= offset + bytes.size() && memcmp(data + offset, bytes.data(), bytes.size()) == 0;
}

// An ISO base media file names its brands in the leading "ftyp" box: the
// major brand, then the compatible ones.
std::string heif_family(const unsigned char* data, size_t size)
{
    // A match at offset 4 proves there are at least 8 bytes, so the four length bytes below can be
    // read.
    if (!has_at(data, size, 4, "ftyp")) return "";
    const uint32_t box = static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    // The box may claim more than was read, so the scan stops at whichever ends first.
    const size_t end = box < size ? box : size;
    bool heic = false, avif = false, heif = false;
    // Steps from the major brand at 8 over the minor version at 12 to the compatible brands from
    // 16 on. A 24-byte box is read at 8, 16 and 20.
    for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
        const std::string_view brand(reinterpret_cast<const char*>(data + at), 4);
        if (brand == "avif" || brand == "avis") avif = true;
        if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "hevc" ||
            brand == "hevx")
            heic = true;
        if (brand == "mif1" || brand == "msf1") heif = true;
        // The major brand decides when it names a codec.
        if (at == 8 && (avif || heic)) break;
    }
    // A major brand that names no codec, such as mif1, leaves the choice to the compatible ones;
    // avif wins over heic if both are listed.
    if (avif) return "avif";
    if (heic) return "heic";
    return heif ? "heif" : "";
}

// write may take fewer bytes than asked, so it is repeated from where it stopped; a call
// interrupted by a signal is retried. Zero bytes succeed without a write.
bool write_all(int fd, const unsigned char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Returns what read returns, 0 at the end of input and possibly less than n, but retries when a
// signal interrupts.
ssize_t read_some(int fd, unsigned char* p, size_t n)
{
    for (;;) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

private_dir::~private_dir()
{
    if (path.empty()) return;
    if (DIR* d = opendir(path.c_str())) {
        // The names are gathered before anything is removed, because removing entries during
        // readdir may change what it returns.
        std::vector<std::string> names;
        while (const dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        closedir(d);
        for (const auto& n : names) unlink((path + "/" + n).c_str());
    }
    rmdir(path.c_str());
}

bool private_dir_make(private_dir* dir, std::string* error)
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/pixmill-XXXXXX";
    // mkdtemp replaces the X's in place and needs a writable, NUL-terminated buffer. The 15
    // characters cut off in the message are "/pixmill-XXXXXX".
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        *error = "cannot make a temporary directory in '" + templ.substr(0, templ.size() - 15) + "': " + strerror(errno);
        return false;
    }
    // Set only on success, so the destructor leaves the file system alone after a failure.
    dir->path = buf.data();
    return true;
}

std::string format_sniff(const unsigned char* data, size_t size)
{
    std::string family = heif_family(data, size);
    if (!family.empty()) return family;
    for (const magic& m : k_magics) {
        if (!has_at(data, size, m.offset, m.bytes)) continue;
        // The webp row is the one at offset 8, and its signature counts only inside a RIFF file.
        if (m.offset == 8 && !has_at(data, size, 0, "RIFF")) continue;
        return m.ext;
    }
    return "";
}

bool stdin_to_file(const private_dir& dir, const std::string& ext, std::string* path, std::string* error)
{
    // Enough bytes for every signature and the first brands of an ftyp box.
    constexpr size_t k_head = 64;
    std::vector<unsigned char> buf(1 << 16);
    size_t have = 0;
    // A pipe may deliver a few bytes at a time, so reading goes on until the head is complete or
    // the input ends.
    while (have < k_head) {
        const ssize_t r = read_some(STDIN_FILENO, buf.data() + have, buf.size() - have);
        if (r < 0) {
            *error = std::string("cannot read standard input: ") + strerror(errno);
            return false;
        }
        if (r == 0) break;
        have += static_cast<size_t>(r);
    }
    // A given extension wins over the bytes, with or without its dot: ".png" and "png" both give
    // "png".
    std::string chosen = ext.empty() ? format_sniff(buf.data(), have) : ext[0] == '.' ? ext.substr(1) : ext;
    if (chosen.empty()) {
        *error = have == 0 ? "standard input is empty"
                           : "cannot tell the format of standard input; name it with --input-format EXT";
        return false;
    }
    *path = dir.path + "/stdin." + chosen;
    const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot write '" + *path + "': " + strerror(errno);
        return false;
    }
    bool ok = true;
    for (;;) {
        // The first round writes the bytes already read to find the format, which cannot be read
        // from a pipe again.
        if (!write_all(fd, buf.data(), have)) {
            *error = "cannot write '" + *path + "': " + strerror(errno);
            ok = false;
            break;
        }
        const ssize_t r = read_some(STDIN_FILENO, buf.data(), buf.size());
        if (r < 0) {
            *error = std::string("cannot read standard input: ") + strerror(errno);
            ok = false;
            break;
        }
        if (r == 0) break;
        have = static_cast<size_t>(r);
    }
    // Closing can report a write error that came late; an earlier failure keeps its own message.
    if (close(fd) != 0 && ok) {
        *error = "cannot write '" + *path + "': " + strerror(errno);
        ok = false;
    }
    return ok;
}

bool file_to_stdout(const std::string& path, std::string* error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read '" + path + "': " + strerror(errno);
        return false;
    }
    std::vector<unsigned char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        const ssize_t r = read_some(fd, buf.data(), buf.size());
        if (r < 0) {
            *error = "cannot read '" + path + "': " + strerror(errno);
            ok = false;
            break;
        }
        if (r == 0) break;
        if (!write_all(STDOUT_FILENO, buf.data(), static_cast<size_t>(r))) {
            *error = std::string("cannot write standard output: ") + strerror(errno);
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

bool path_in_dev(const std::string& path)
{
    // The slash in the prefix keeps a name such as "/devices/x" from matching.
    auto under_dev = [](const std::string& p) { return p == "/dev" || p.rfind("/dev/", 0) == 0; };
    if (under_dev(path)) return true;
    // A relative name or one through a link may still land in /dev.
    const size_t slash = path.rfind('/');
    // The output may not exist yet, so its directory is resolved instead: "x.png" gives ".", "/x"
    // gives "/", and "a/b/x" gives "a/b".
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (!realpath(parent.c_str(), resolved)) return false;
    return under_dev(resolved);
}

std::string path_stem(const std::string& path)
{
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // Only the last extension goes, and a leading dot belongs to the name: "a/b.tar.gz" gives
    // "b.tar", ".hidden" stays.
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

std::string path_extension(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot in a directory name does not count: "dir.d/file" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    if (dot == (slash == std::string::npos ? 0 : slash + 1)) return "";  // ".hidden"
    return path.substr(dot + 1);
}

std::string lower_case(std::string s)
{
    // tolower is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}
