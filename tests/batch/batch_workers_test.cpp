// A job on several workers ("threads"): the same files, figures and failure
// list as on one, a slot held until the last worker is done, and the worker
// count each request resolves to. Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "batch/job_table.h"
#include "pixmill.h"
#include "support/batch_jobs.h"
#include "support/fixtures.h"

namespace {

job_status run_job(const std::string& in, const std::string& out, const std::string& options, int id)
{
    EXPECT_EQ(pixmill_batch(in.c_str(), out.c_str(), "webp", options.c_str(), id), id);
    EXPECT_STREQ(pixmill_last_error(), "");
    EXPECT_TRUE(wait_job(id));
    return read_job_status(id);
}

// Width and height of a WebP file by libwebp's own parser; {0, 0} when it
// is not one.
std::pair<int, int> webp_size(const std::string& path)
{
    const bytes data = read_file(path);
    int w = 0, h = 0;
    if (data.empty() || !WebPGetInfo(data.data(), data.size(), &w, &h)) return {0, 0};
    return {w, h};
}

// Good pictures of many sizes, undecodable files, a pair sharing one output
// name, a subdirectory, and two large pictures named first: one converts,
// the other fails only after decoding and encoding, because its output name
// is taken by a directory. With several workers the small entries named
// later finish, and fail, before these two.
struct mixed_job {
    temp_dir dir;
    std::string in = dir.file("in");
    std::vector<std::pair<std::string, std::pair<int, int>>> good;  // name stem, size

    mixed_job()
    {
        EXPECT_EQ(mkdir(in.c_str(), 0755), 0);
        EXPECT_TRUE(write_png(in + "/a0_slow.png", 1600, 1200, 3, pattern_pixels(1600, 1200, 3)));
        good.push_back({"a0_slow", {1600, 1200}});
        EXPECT_TRUE(write_png(in + "/a1_blocked.png", 1600, 1200, 3, pattern_pixels(1600, 1200, 3)));
        for (int i = 0; i < 36; ++i) {
            const std::string stem = "p" + std::to_string(10 + i);
            const int w = 8 + i * 3, h = 6 + (i * 7) % 29;
            if (i % 3 == 2) {
                EXPECT_TRUE(write_text(in + "/" + stem + ".png", "not an image " + stem));
            } else if (i % 5 == 0) {
                // JPEG widths that are multiples of 16: FFmpeg 5.1's YUV to
                // RGB conversion leaves the last columns of some other widths
                // unwritten, which no worker count should be blamed for.
                const int jw = 16 * (1 + i / 5);
                EXPECT_TRUE(write_jpeg(in + "/" + stem + ".jpg", jw, h, 3, pattern_pixels(jw, h, 3)));
                good.push_back({stem, {jw, h}});
            } else {
                EXPECT_TRUE(write_png(in + "/" + stem + ".png", w, h, 4, pattern_pixels(w, h, 4, 90)));
                good.push_back({stem, {w, h}});
            }
        }
        // p10.jpg comes before p10.tga in name order and keeps the output.
        EXPECT_TRUE(write_text(in + "/p10.tga", "second of a pair"));
        EXPECT_EQ(mkdir((in + "/p99.d").c_str(), 0755), 0);
    }

    // Runs the job into a fresh output directory whose a1_blocked.webp
    // cannot be written, then moves the results to `keep`. Every run writes
    // to the same path, so that the messages naming outputs compare equal.
    job_status run(const std::string& threads, int id, const std::string& keep) const
    {
        const std::string out = dir.file("out");
        EXPECT_EQ(mkdir(out.c_str(), 0755), 0);
        EXPECT_EQ(mkdir((out + "/a1_blocked.webp").c_str(), 0755), 0);
        EXPECT_TRUE(write_text(out + "/a1_blocked.webp/keep", "x"));
        const job_status s = run_job(in, out, "{\"quality\":70,\"threads\":" + threads + "}", id);
        EXPECT_EQ(rename(out.c_str(), keep.c_str()), 0);
        return s;
    }
};

// Each request for workers against the one-worker run of the same job.
TEST(BatchWorkers, ManyWorkersGiveWhatOneGives)
{
    mixed_job job;
    const std::string out1 = job.dir.file("out1");
    const job_status one = job.run("1", 5, out1);
    ASSERT_TRUE(one.parsed);
    ASSERT_EQ(one.state, "done");
    const int entries = 2 + 36 + 2;
    EXPECT_EQ(one.total, entries);
    EXPECT_EQ(one.done, entries);
    // The blocked picture, 12 undecodable files, the second of the pair and
    // the subdirectory, in name order.
    ASSERT_EQ(one.failed.size(), 15u);
    EXPECT_EQ(one.failed.front().first, "a1_blocked.png");
    EXPECT_NE(one.failed.front().second.find("a1_blocked.webp"), std::string::npos) << one.failed.front().second;
    EXPECT_TRUE(std::is_sorted(one.failed.begin(), one.failed.end()));
    const auto pair = std::find_if(one.failed.begin(), one.failed.end(), [](const auto& f) { return f.first == "p10.tga"; });
    ASSERT_NE(pair, one.failed.end());
    EXPECT_EQ(pair->second, "same output name as 'p10.jpg'");
    int64_t bytes = 0;
    for (const auto& [stem, size] : job.good) {
        EXPECT_EQ(webp_size(out1 + "/" + stem + ".webp"), size) << stem;
        bytes += file_size(out1 + "/" + stem + ".webp");
    }
    EXPECT_EQ(one.bytes_out, bytes);
    const std::vector<std::string> outputs = visible_names(out1);
    EXPECT_EQ(outputs.size(), job.good.size() + 1);  // and the blocking directory

    // 0 is one per core; beyond 64 is 64; a negative count is one worker.
    const char* const asks[] = {"4", "0", "65", "100000", "1e12", "-3"};
    for (const char* ask : asks) {
        const std::string out = job.dir.file(std::string("out_") + ask);
        const job_status s = job.run(ask, 5, out);
        ASSERT_TRUE(s.parsed) << ask;
        EXPECT_EQ(s.state, "done") << ask;
        EXPECT_EQ(s.total, one.total) << ask;
        EXPECT_EQ(s.done, one.done) << ask;
        EXPECT_EQ(s.bytes_out, one.bytes_out) << ask;
        EXPECT_EQ(s.failed, one.failed) << ask;
        ASSERT_EQ(visible_names(out), outputs) << ask;
        for (const auto& [stem, size] : job.good)
            EXPECT_EQ(read_file(out + "/" + stem + ".webp"), read_file(out1 + "/" + stem + ".webp")) << ask << " " << stem;
    }
}

// More failures than the list holds, the first of them slow: the later ones
// fill the list first, and the slow one must still take its place at the
// head, the last of the others dropping out.
TEST(BatchWorkers, FullFailureListIsTheFirstInNameOrder)
{
    mixed_job job;
    ASSERT_TRUE(make_files(job.in, 300, "z", ".png"));
    const job_status one = job.run("1", 6, job.dir.file("out1"));
    ASSERT_TRUE(one.parsed);
    ASSERT_EQ(one.failed.size(), 256u);
    EXPECT_EQ(one.failed.front().first, "a1_blocked.png");
    EXPECT_TRUE(std::is_sorted(one.failed.begin(), one.failed.end()));
    const job_status four = job.run("4", 6, job.dir.file("out4"));
    ASSERT_TRUE(four.parsed);
    EXPECT_EQ(four.done, one.done);
    EXPECT_EQ(four.total, one.total);
    EXPECT_EQ(four.bytes_out, one.bytes_out);
    EXPECT_EQ(four.failed, one.failed);
}

// The slot is released only when every worker is done: until then a start
// on it is refused, and once one succeeds every output of the first job is
// there, whole. The large picture named last is most likely taken by one of
// the 63 extra workers after this thread has run out of entries, so a slot
// released by the job's own thread alone shows as a missing output.
// Meanwhile done and bytes_out only grow.
TEST(BatchWorkers, SlotIsHeldUntilTheLastWorkerFinishes)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    const std::string empty = dir.file("empty");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    constexpr int k_small = 70;
    const bytes small = pattern_pixels(64, 48, 3);
    for (int i = 0; i < k_small; ++i) ASSERT_TRUE(write_png(in + "/m" + std::to_string(i) + ".png", 64, 48, 3, small));
    ASSERT_TRUE(write_png(in + "/z_large.png", 2000, 1500, 3, pattern_pixels(2000, 1500, 3)));
    const std::string out = dir.file("out");
    constexpr int k_slot = 8;
    ASSERT_EQ(pixmill_batch(in.c_str(), out.c_str(), "webp", "{\"threads\":64}", k_slot), k_slot);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int64_t last_done = 0, last_bytes = 0;
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
        const job_status s = read_job_status(k_slot);
        ASSERT_TRUE(s.parsed);
        EXPECT_GE(s.done, last_done);
        EXPECT_GE(s.bytes_out, last_bytes);
        EXPECT_LE(s.done, k_small + 1);
        last_done = s.done;
        last_bytes = s.bytes_out;
        started = pixmill_batch(empty.c_str(), dir.file("out2").c_str(), "webp", nullptr, k_slot) == k_slot;
        if (!started) {
            ASSERT_EQ(std::string(pixmill_last_error()), "job " + std::to_string(k_slot) + " already running");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(webp_size(out + "/z_large.webp"), std::make_pair(2000, 1500));
    for (int i = 0; i < k_small; ++i)
        EXPECT_EQ(webp_size(out + "/m" + std::to_string(i) + ".webp"), std::make_pair(64, 48)) << i;
    ASSERT_TRUE(wait_job(k_slot));
}

// More workers asked for than there are entries.
TEST(BatchWorkers, FewerEntriesThanWorkers)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(write_png(in + "/a.png", 30, 20, 3, pattern_pixels(30, 20, 3)));
    ASSERT_TRUE(write_png(in + "/b.png", 20, 30, 4, pattern_pixels(20, 30, 4, 10)));
    ASSERT_TRUE(write_text(in + "/c.png", "not an image"));
    for (const char* ask : {"16", "64", "0"}) {
        const std::string out = dir.file(std::string("out") + ask);
        const job_status s = run_job(in, out, std::string("{\"threads\":") + ask + "}", 9);
        ASSERT_TRUE(s.parsed);
        EXPECT_EQ(s.done, 3) << ask;
        ASSERT_EQ(s.failed.size(), 1u) << ask;
        EXPECT_EQ(s.failed[0].first, "c.png");
        EXPECT_EQ(webp_size(out + "/a.webp"), std::make_pair(30, 20)) << ask;
        EXPECT_EQ(webp_size(out + "/b.webp"), std::make_pair(20, 30)) << ask;
        EXPECT_EQ(s.bytes_out, file_size(out + "/a.webp") + file_size(out + "/b.webp")) << ask;
    }
}

struct count_case {
    int32_t asked;
    int32_t entries;
    int32_t want;
};

TEST(BatchWorkers, CountFollowsTheRequestWithinItsBounds)
{
    const count_case cases[] = {
        {1, 40, 1},      {4, 40, 4},           {64, 100, 64},      {65, 100, 64},  {1000, 4096, 64},
        {INT32_MAX, 4096, 64}, {-1, 40, 1},    {INT32_MIN, 40, 1}, {16, 3, 3},     {5, 1, 1},
        {5, 0, 1},       {0, 0, 1},            {1, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(batch_worker_count(c.asked, c.entries), c.want) << c.asked << " for " << c.entries;
}

// "One per core" counts the cores the calling thread may run on, which a
// job's threads inherit from the host thread that started it.
TEST(BatchWorkers, ZeroMeansOnePerUsableCore)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int cores = CPU_COUNT(&all);
    EXPECT_EQ(batch_worker_count(0, 4096), std::min(cores, 64));
    EXPECT_EQ(batch_worker_count(0, 1), 1);
    if (cores < 2) GTEST_SKIP() << "one core: no smaller set to pin to";
    int pinned = -1;
    std::thread t([&] {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
            if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++n;
        if (sched_setaffinity(0, sizeof two, &two) == 0) pinned = batch_worker_count(0, 4096);
    });
    t.join();
    EXPECT_EQ(pinned, 2);
}

}  // namespace
