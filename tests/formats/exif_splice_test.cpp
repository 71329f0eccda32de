#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/jpeg_meta.h"
#include "formats/registry.h"
#include "support/test_picture.h"
#include "support/fixtures.h"

namespace {

// A stand-in for an encoder's JPEG: SOI, a quantisation table, EOI. The
// splice only looks at the first two bytes.
bytes small_jpeg(size_t body = 600)
{
    bytes j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    for (size_t i = 0; i < body; ++i) j.push_back(static_cast<unsigned char>(i * 7));
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

bytes exif_block(size_t total, unsigned char second = 0xE1)
{
    bytes b(total, 0x2A);
    b[0] = 0xFF;
    b[1] = second;
    b[2] = static_cast<unsigned char>((total - 2) >> 8);
    b[3] = static_cast<unsigned char>(total - 2);
    if (total >= 10) memcpy(&b[4], "Exif\0\0", 6);
    return b;
}

struct splice_setup {
    bytes block;
    metadata meta;
    convopts opts;
    explicit splice_setup(bytes b, int keep = 1) : block(std::move(b))
    {
        if (!block.empty()) meta.exif = make_block(block);
        opts.keep_exif = keep;
    }
};

// The splice as the writer for ext runs it on a finished file: only the
// JPEG rows carry it. 1 when the file was rewritten.
int splice_as(const std::string& path, const char* ext, const splice_setup& s)
{
    const writer* row = writer_for_ext(ext);
    if (!row || !row->finish) return 0;
    const bytes before = read_file(path);
    (void)row->finish(path.c_str(), s.opts, s.meta);
    return read_file(path) != before ? 1 : 0;
}

bytes spliced(const bytes& jpeg, const bytes& block)
{
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(ExifSplice, ConditionsForTheSplice)
{
    struct cond_case {
        const char* name;
        const char* ext;
        int keep;
        size_t block_len;  // 0: no block
        unsigned char marker;
        bytes file;
        bool spliced;
    };
    const bytes jpeg = small_jpeg();
    bytes not_soi = jpeg;
    not_soi[1] = 0xD9;
    const cond_case cases[] = {
        {"jpg", "jpg", 1, 300, 0xE1, jpeg, true},
        {"jpeg", "jpeg", 1, 300, 0xE1, jpeg, true},
        {"17 bytes", "jpg", 1, 17, 0xE1, jpeg, true},
        {"16 bytes", "jpg", 1, 16, 0xE1, jpeg, false},
        {"8-byte payload", "jpg", 1, 10, 0xE1, jpeg, false},
        {"no block", "jpg", 1, 0, 0xE1, jpeg, false},
        {"APP2 block", "jpg", 1, 300, 0xE2, jpeg, false},
        {"keep_exif off", "jpg", 0, 300, 0xE1, jpeg, false},
        {"png", "png", 1, 300, 0xE1, jpeg, false},
        {"webp", "webp", 1, 300, 0xE1, jpeg, false},
        {"upper-case JPG", "JPG", 1, 300, 0xE1, jpeg, false},
        {"file without SOI", "jpg", 1, 300, 0xE1, not_soi, false},
        {"one-byte file", "jpg", 1, 300, 0xE1, bytes{0xFF}, false},
        {"empty file", "jpg", 1, 300, 0xE1, bytes{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string path = dir.file("out.jpg");
        ASSERT_TRUE(write_file(path, c.file));
        splice_setup s(c.block_len ? exif_block(c.block_len, c.marker) : bytes{}, c.keep);
        EXPECT_EQ(splice_as(path, c.ext, s), c.spliced ? 1 : 0);
        const bytes now = read_file(path);
        if (c.spliced) {
            EXPECT_EQ(now, spliced(c.file, s.block));
            EXPECT_EQ(now.size(), c.file.size() + s.block.size());
            ASSERT_GE(now.size(), 4u);
            EXPECT_EQ(now[2], 0xFF);
            EXPECT_EQ(now[3], 0xE1);
        } else {
            EXPECT_EQ(now, c.file);
        }
        EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out.jpg"});
    }
}

TEST(ExifSplice, KeepsModeAndLinks)
{
    temp_dir dir;
    const std::string target = dir.file("real.jpg");
    const std::string link = dir.file("link.jpg");
    const bytes jpeg = small_jpeg();
    ASSERT_TRUE(write_file(target, jpeg));
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.jpg", link.c_str()), 0);
    splice_setup s(exif_block(100));
    EXPECT_EQ(exif_splice(link.c_str(), s.opts, s.meta), 1);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(target), spliced(jpeg, s.block));
    EXPECT_EQ(entries(dir.path).size(), 2u);
}

// Runs body in a child process and returns its exit status (0 = all held).
template <typename F>
int in_child(F body)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// With a file-size limit between the encoder's file and the spliced one, the
// rewrite fails; the encoder's file stays whole and no temporary is left.
TEST(ExifSplice, FileSizeLimitLeavesTheEncodersFile)
{
    temp_dir dir;
    const std::string path = dir.file("out.jpg");
    const bytes jpeg = small_jpeg(4000);
    ASSERT_TRUE(write_file(path, jpeg));
    splice_setup s(exif_block(3000));
    const int status = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(jpeg.size() + 1000);
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        return exif_splice(path.c_str(), s.opts, s.meta) == 0 ? 0 : 11;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), jpeg);
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out.jpg"});
}

// The file is writable but its directory is not: no file can be made beside
// it, so the file stays as it was. root ignores modes, so the child drops to
// an unprivileged user first when run as root.
TEST(ExifSplice, ReadOnlyDirectoryLeavesTheEncodersFile)
{
    temp_dir dir;
    const std::string sub = dir.file("ro");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string path = sub + "/out.jpg";
    const bytes jpeg = small_jpeg();
    ASSERT_TRUE(write_file(path, jpeg));
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const uid_t nobody = 65534;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.path.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(sub.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    splice_setup s(exif_block(200));
    const int status = in_child([&] {
        if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) return 10;
        // The test is only meaningful when the directory really refuses.
        const std::string probe = sub + "/probe";
        if (mkdir(probe.c_str(), 0700) == 0) return 12;
        return exif_splice(path.c_str(), s.opts, s.meta) == 0 ? 0 : 11;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), jpeg);
    EXPECT_EQ(entries(sub), std::vector<std::string>{"out.jpg"});
    ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
}

}  // namespace
