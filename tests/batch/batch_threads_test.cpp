// Sixteen jobs at once beside single-file conversions on host threads, with
// every slot polled throughout. Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "batch/job_table.h"
#include "pixmill.h"
#include "support/batch_jobs.h"
#include "support/fixtures.h"

namespace {

// Gives each job slot an input directory with 3 PNGs and 4 junk files, then starts a job on each
// slot while five helper threads run. Two helpers read every slot's status in a loop; three
// convert single files, one call that must fail and one whose result is ignored. The helpers count
// what looks wrong in atomics, and the main thread compares those with zero after joining them.
// The stop flag is set only once the wait on every slot has returned, so polling goes on beside
// the jobs.
constexpr int k_images = 3;
constexpr int k_junk = 4;

TEST(BatchThreads, SixteenJobsBesideFileConversionsAndPolling)
{
    temp_dir dir;
    const bytes pixels = pattern_pixels(24, 16, 3);
    for (int id = 0; id < k_job_count; ++id) {
        const std::string in = dir.file("in" + std::to_string(id));
        ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
        for (int i = 0; i < k_images; ++i)
            ASSERT_TRUE(write_png(in + "/img" + std::to_string(i) + ".png", 24, 16, 3, pixels));
        ASSERT_TRUE(make_files(in, k_junk, "junk", ".png"));
    }
    ASSERT_TRUE(write_png(dir.file("single.png"), 24, 16, 3, pixels));
    // Slots belong to the whole process, and a start on a busy one is refused, so a job left by an
    // earlier test has to end first.
    for (int id = 0; id < k_job_count; ++id) ASSERT_TRUE(wait_job(id));

    std::atomic<bool> stop{false};
    std::atomic<int> bad_polls{0};
    std::atomic<int> bad_messages{0};
    std::vector<std::thread> helpers;
    for (int t = 0; t < 2; ++t) {
        helpers.emplace_back([&] {
            while (!stop.load()) {
                for (int id = 0; id < k_job_count; ++id) {
                    const job_status s = read_job_status(id);
                    // Failures are a subset of the finished entries, so 5 done with 4 failed
                    // passes and 4 done with 5 failed does not. While total is 0, done must be 0
                    // as well.
                    const bool sane = s.parsed && s.done >= 0 &&
                                      static_cast<int64_t>(s.failed.size()) <= s.done &&
                                      (s.total == 0 ? s.done == 0 : s.done <= s.total) &&
                                      (s.state == "running" || s.state == "done");
                    if (!sane) ++bad_polls;
                }
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        // t is copied because the loop variable changes while the thread runs; what is taken by
        // reference lives until after the join.
        helpers.emplace_back([&, t] {
            const std::string missing = dir.file("missing" + std::to_string(t) + ".png");
            const std::string out = dir.file("single" + std::to_string(t) + ".bad");
            while (!stop.load()) {
                // Each host thread reads only its own messages.
                if (pixmill_file(missing.c_str(), out.c_str(), nullptr, nullptr) != 0 ||
                    std::string(pixmill_last_error()) != "unsupported output format '.bad'")
                    ++bad_messages;
                const std::string png_out = dir.file("single" + std::to_string(t) + ".png");
                (void)pixmill_file(dir.file("single.png").c_str(), png_out.c_str(), nullptr, nullptr);
                if (std::string(pixmill_last_error()).find("already running") != std::string::npos)
                    ++bad_messages;
            }
        });
    }

    for (int id = 0; id < k_job_count; ++id) {
        const std::string in = dir.file("in" + std::to_string(id));
        const std::string out = dir.file("out" + std::to_string(id));
        EXPECT_EQ(pixmill_batch(in.c_str(), out.c_str(), "png", "{\"width\":12}", id), id);
        EXPECT_STREQ(pixmill_last_error(), "");
    }
    // An ASSERT here would leave the test with joinable threads, whose destructors end the
    // process. The result is kept and asserted after the join; wait_job stands left of && so that
    // every slot is waited for even after one fails.
    bool all_finished = true;
    for (int id = 0; id < k_job_count; ++id) all_finished = wait_job(id) && all_finished;
    stop.store(true);
    for (auto& h : helpers) h.join();
    ASSERT_TRUE(all_finished);

    EXPECT_EQ(bad_polls.load(), 0);
    EXPECT_EQ(bad_messages.load(), 0);
    for (int id = 0; id < k_job_count; ++id) {
        const job_status s = read_job_status(id);
        ASSERT_TRUE(s.parsed) << id;
        EXPECT_EQ(s.state, "done");
        EXPECT_EQ(s.total, k_images + k_junk) << id;
        EXPECT_EQ(s.done, k_images + k_junk) << id;
        int junk_failures = 0;
        // rfind from position 0 is a prefix test, adding 1 for each junk name.
        for (const auto& f : s.failed) junk_failures += f.first.rfind("junk", 0) == 0;
        EXPECT_EQ(junk_failures, k_junk) << id;
    }
}

}  // namespace
