// What the worker lists, how it names outputs, and how it records failures.
// These inputs all fail to convert, so they need no working codec.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "batch/job_table.h"
#include "pixmill.h"
#include "support/batch_jobs.h"
#include "support/fixtures.h"

namespace {

// Runs jobs over entries that cannot be converted, then checks the counts, the names listed as
// failed and the messages. Each test builds its inputs in a temporary directory and goes through
// run_job, which starts the job, waits for it and reads the slot's status. Two tests also take
// their counts from the slot itself, under its lock, where the list could be too long to report. A
// slot is used again within a test only after its previous run has been waited for. Names are
// gathered in a set, so order does not matter and a repeated name would shrink the size.
std::set<std::string> failed_names(const job_status& s)
{
    std::set<std::string> names;
    for (const auto& f : s.failed) names.insert(f.first);
    return names;
}

// The text for an absent name differs from an empty message, so a caller can tell an entry that
// did not fail from one that failed without a reason.
std::string failure_of(const job_status& s, const std::string& name)
{
    for (const auto& f : s.failed)
        if (f.first == name) return f.second;
    return "<not listed>";
}

// Uses EXPECT throughout because a function that returns a value cannot use ASSERT. After a
// refused start or a timeout it still returns whatever the slot reports, so callers check parsed
// and the counts themselves.
job_status run_job(const std::string& in, const std::string& out, const char* ext, int id,
                   const char* options = nullptr, double seconds = 300.0)
{
    EXPECT_EQ(pixmill_batch(in.c_str(), out.c_str(), ext, options, id), id);
    EXPECT_STREQ(pixmill_last_error(), "");
    EXPECT_TRUE(wait_job(id, seconds));
    return read_job_status(id);
}

TEST(BatchWorker, TakesEveryEntryButDotNamesAndDoesNotDescend)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(write_text(in + "/README", "plain text"));
    ASSERT_TRUE(write_text(in + "/a.png", "not a png"));
    ASSERT_TRUE(write_text(in + "/.hidden.png", "x"));
    ASSERT_EQ(mkdir((in + "/.cache").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(write_text(in + "/sub/inner.png", "x"));

    const job_status s = run_job(in, dir.file("out"), "webp", 1);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.state, "done");
    // Six things were created but three count: README, a.png and sub. The two dot names are
    // skipped, and inner.png lies a level below.
    EXPECT_EQ(s.total, 3);
    EXPECT_EQ(s.done, 3);
    EXPECT_EQ(s.bytes_out, 0);
    EXPECT_EQ(failed_names(s), (std::set<std::string>{"README", "a.png", "sub"}));
    for (const auto& f : s.failed) EXPECT_NE(f.second, "") << f.first;
    EXPECT_FALSE(file_exists(dir.file("out/inner.webp")));
    EXPECT_FALSE(file_exists(dir.file("out/sub.webp")));
}

struct job_figures {
    int32_t total, done, failed_count;
};

// The slot's own figures: a long failure list may be too large for the
// status document, but the counts are still there.
job_figures read_figures(int id)
{
    // Held until the returned copy is built, so the three figures belong to the same moment.
    job_lock hold(&g_jobs[id]);
    return {g_jobs[id].total, g_jobs[id].done, g_jobs[id].failed_count};
}

// Names run p0, p1 and so on. mkfifo fails on a name that exists, so the directory must not hold
// these yet.
bool make_fifos(const std::string& dir, int count)
{
    for (int i = 0; i < count; ++i)
        if (mkfifo((dir + "/p" + std::to_string(i)).c_str(), 0644) != 0) return false;
    return true;
}

TEST(BatchWorker, ListsTheFirst256FailuresAndCountsThemAll)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(make_files(in, 300, "bad", ".png"));
    run_job(in, dir.file("out"), "png", 2);
    const job_figures f = read_figures(2);
    EXPECT_EQ(f.total, 300);
    EXPECT_EQ(f.done, 300);
    // The list stops at 256 while done goes on counting, so 44 of the 300 failures are counted but
    // not named.
    EXPECT_EQ(f.failed_count, 256);

    // Short names and short messages keep the whole list within the
    // status document.
    const std::string pipes = dir.file("pipes");
    ASSERT_EQ(mkdir(pipes.c_str(), 0755), 0);
    ASSERT_TRUE(make_fifos(pipes, 300));
    // Same slot as the run before: the figures must start afresh, giving 300 rather than 600.
    const job_status s = run_job(pipes, dir.file("out"), "png", 2);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.total, 300);
    EXPECT_EQ(s.done, 300);
    ASSERT_EQ(s.failed.size(), 256u);
    // As many distinct names as list items means that no entry was listed twice.
    EXPECT_EQ(failed_names(s).size(), 256u);
    for (const auto& e : s.failed) EXPECT_EQ(e.second, "not a regular file") << e.first;
}

TEST(BatchWorker, CountsBeyond4096EntriesButConvertsOnly4096)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(make_files(in, 5000, "t", ".gif", "x"));
    run_job(in, dir.file("out"), "png", 3);
    const job_figures f = read_figures(3);
    EXPECT_EQ(f.total, 5000);
    // The remaining 904 entries are found but never tried, so a finished job can have done below
    // total. Code that waits for the two to be equal would wait forever here.
    EXPECT_EQ(f.done, 4096);
    EXPECT_EQ(f.failed_count, 256);

    const std::string pipes = dir.file("pipes");
    ASSERT_EQ(mkdir(pipes.c_str(), 0755), 0);
    ASSERT_TRUE(make_fifos(pipes, 5000));
    const job_status s = run_job(pipes, dir.file("out"), "png", 3);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.total, 5000);
    EXPECT_EQ(s.done, 4096);
    EXPECT_EQ(s.failed.size(), 256u);
}

// Unix socket bound at path; the descriptor is left to the caller.
int bind_socket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the copy below includes. With the 108
    // bytes Linux gives sun_path, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) return close(fd), -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return close(fd), -1;
    return fd;
}

// A pipe or device would make a reader or writer wait; the job refuses such
// entries without opening them and goes on.
TEST(BatchWorker, PipesAndDevicesFailWithoutHanging)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((in + "/pipe.png").c_str(), 0644), 0);
    // The link itself is harmless to list, but its target is a device that never reaches an end of
    // file.
    ASSERT_EQ(symlink("/dev/zero", (in + "/zero.png").c_str()), 0);
    const int sock = bind_socket(in + "/sock.png");
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(write_text(in + "/plain.png", "not a png"));
    ASSERT_TRUE(write_text(in + "/x.png", "not a png"));
    // This pipe sits where the output of x.png would go; opening it for writing would block until
    // somebody reads. x.png is no image either, yet the message expected below is the one about
    // the output.
    ASSERT_EQ(mkfifo((out + "/x.webp").c_str(), 0644), 0);

    // A limit of 60 seconds instead of the default 300 makes a hang show up sooner.
    const job_status s = run_job(in, out, "webp", 4, nullptr, 60.0);
    close(sock);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.total, 5);
    EXPECT_EQ(s.done, 5);
    EXPECT_EQ(failure_of(s, "pipe.png"), "not a regular file");
    EXPECT_EQ(failure_of(s, "zero.png"), "not a regular file");
    EXPECT_EQ(failure_of(s, "sock.png"), "not a regular file");
    EXPECT_EQ(failure_of(s, "x.png"), "output '" + out + "/x.webp' exists and is not a regular file");
    // The counterpart to the pipes: a regular file with bad content must be listed too, but for
    // some other reason.
    const std::string plain = failure_of(s, "plain.png");
    EXPECT_NE(plain, "<not listed>");
    EXPECT_EQ(plain.find("regular file"), std::string::npos) << plain;
}

// Makes a directory whose path is about `length` characters long, in steps.
std::string deep_dir(const std::string& base, size_t length)
{
    std::string path = base;
    if (mkdir(path.c_str(), 0755) != 0) return "";
    while (path.size() < length) {
        // One level at a time, since mkdir needs the parent and file systems commonly limit a name
        // to 255 bytes. The slash is not counted in the remainder, so the result can be one over:
        // from 900 towards 1000 it adds 101 and ends at 1001.
        path += "/" + std::string(std::min<size_t>(200, length - path.size()), 'd');
        if (mkdir(path.c_str(), 0755) != 0) return "";
    }
    return path;
}

// A path cut to 1023 characters names another file: such entries fail
// instead of reading or overwriting the wrong one.
TEST(BatchWorker, PathsTooLongToHoldFailClearly)
{
    temp_dir dir;
    // 64 characters. Behind a directory of 1000 and a slash that makes 1065, over the limit of
    // 1023, while s.png makes only 1006 and fits.
    const std::string long_name = std::string(60, 'n') + ".png";
    const std::string deep_in = deep_dir(dir.file("i"), 1000);
    ASSERT_FALSE(deep_in.empty());
    ASSERT_TRUE(write_text(deep_in + "/" + long_name, "x"));
    ASSERT_TRUE(write_text(deep_in + "/s.png", "x"));
    job_status s = run_job(deep_in, dir.file("out"), "png", 6);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.done, 2);
    EXPECT_EQ(failure_of(s, long_name), "input path longer than 1023 bytes");
    EXPECT_NE(failure_of(s, "s.png"), "input path longer than 1023 bytes");

    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(write_text(in + "/" + long_name, "x"));
    // Now the input path is short and only the output path is too long, so the message must name
    // the other side.
    const std::string deep_out = deep_dir(dir.file("o"), 1000);
    ASSERT_FALSE(deep_out.empty());
    s = run_job(in, deep_out, "png", 6);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(failure_of(s, long_name), "output path longer than 1023 bytes");
}

// Long names with long messages: the document would pass 16383 bytes, so
// the status call declines silently; a shorter list of the same kind is fine.
TEST(BatchWorker, LongFailureListComesBackWhole)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    const std::string prefix(200, 'L');
    ASSERT_TRUE(make_files(in, 100, prefix, ".png"));
    // The names alone come to more than 20000 characters, and still the status is expected to
    // parse with all 100 failures in it.
    const job_status all = run_job(in, dir.file("out"), "png", 7);
    ASSERT_TRUE(all.parsed);
    EXPECT_EQ(all.done, 100);
    ASSERT_EQ(all.failed.size(), 100u);
    for (const auto& f : all.failed) EXPECT_EQ(f.first.substr(0, prefix.size()), prefix);

    const std::string few = dir.file("few");
    ASSERT_EQ(mkdir(few.c_str(), 0755), 0);
    ASSERT_TRUE(make_files(few, 5, prefix, ".png"));
    // The shorter run on the same slot must show its own 5 failures and none of the earlier 100.
    const job_status s = run_job(few, dir.file("out"), "png", 7);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(s.failed.size(), 5u);
}

}  // namespace
