// Sixteen threads converting single files while all sixteen job slots run
// batches, in one contained child: every call and every job must finish,
// and finish well.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "hostile/hostile_case.h"
#include "pixmill.h"
#include "support/batch_jobs.h"
#include "support/fixtures.h"
#include "support/output_check.h"

namespace {

// The read-back in the test walks the same counts and index sums to rebuild the output names, so a
// change in load must be made there too.
constexpr int k_threads = 16;
constexpr int k_jobs = 16;
// Eight formats over sixteen jobs, so each format is written by two jobs, j and j + 8.
constexpr const char* k_outs[] = {"webp", "png", "jpg", "gif", "tiff", "avif", "bmp", "jxl"};

// Runs inside the child. The jobs are started first and waited for last, so the threads convert
// while batches may still be running. Faults are collected, not returned at the first one, and rc
// is 1 only when there are none.
child_answer load(const temp_dir& dir, int per_thread)
{
    std::mutex lock;
    std::string faults;
    // Called from all the threads, hence the lock. Once the text has reached 2000 characters
    // further faults are dropped; the last one added may run past that.
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(lock);
        if (faults.size() < 2000) faults += what + "; ";
    };
    for (int j = 0; j < k_jobs; ++j) {
        const std::string in = dir.file("job" + std::to_string(j));
        const std::string out = dir.file("jobout" + std::to_string(j));
        // For job 0 a returned 0 equals the job number, so the error text is tested as well.
        if (pixmill_batch(in.c_str(), out.c_str(), k_outs[j % std::size(k_outs)], R"({"width":24})", j) != j ||
            *pixmill_last_error())
            note("job " + std::to_string(j) + " did not start: " + pixmill_last_error());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            // Sums of t and i make threads share the four inputs but never an output: thread 5 at
            // i = 2 reads single3.png (7 % 4) and writes t5_2.jxl (7 % 8).
            for (int i = 0; i < per_thread; ++i) {
                const std::string in = dir.file("single" + std::to_string((t + i) % 4) + ".png");
                const std::string out =
                    dir.file("t" + std::to_string(t) + "_" + std::to_string(i) + "." + k_outs[(t + i) % std::size(k_outs)]);
                const char* result = nullptr;
                if (!pixmill_file(in.c_str(), out.c_str(), R"({"quality":70})", &result))
                    note("thread " + std::to_string(t) + ": " + pixmill_last_error());
            }
        });
    // The threads use lock and faults by reference, so they must end before this function returns.
    for (std::thread& t : threads) t.join();
    // Waits for the jobs one after another. The loop has no time limit of its own; a job that
    // never ends is stopped by the child's wall_seconds.
    for (int j = 0; j < k_jobs; ++j)
        for (;;) {
            const char* text = nullptr;
            if (!pixmill_batch_status(j, &text)) {
                note("job " + std::to_string(j) + " status failed");
                break;
            }
            const job_status s = parse_job_status(text);
            if (!s.parsed) {
                note("job " + std::to_string(j) + " status malformed");
                break;
            }
            if (s.state == "done") {
                // Three is the number of pictures the test puts in each job's directory; a
                // finished job with a failed entry is a fault.
                if (s.done != s.total || s.total != 3 || !s.failed.empty())
                    note("job " + std::to_string(j) + " ended as " + text);
                break;
            }
            usleep(5000);
        }
    return child_answer{faults.empty() ? 1 : 0, faults, ""};
}

// Makes the inputs, runs the load in one child and, only if that passed, decodes the outputs in a
// second one.
TEST(HostileLoad, ThreadsBesideEveryJobSlot)
{
    temp_dir dir;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(write_png(dir.file("single" + std::to_string(i) + ".png"), 48 + i * 8, 32, 3,
                              pattern_pixels(48 + i * 8, 32, 3)));
    // The stems a, b and c differ so that no two inputs of a job claim one output name. c.png is
    // 16 wide, so the jobs' width of 24 enlarges it.
    for (int j = 0; j < k_jobs; ++j) {
        const std::string in = dir.file("job" + std::to_string(j));
        ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
        ASSERT_TRUE(write_png(in + "/a.png", 40, 30, 4, pattern_pixels(40, 30, 4, 128)));
        ASSERT_TRUE(write_jpeg(in + "/b.jpg", 36, 20, 3, pattern_pixels(36, 20, 3)));
        ASSERT_TRUE(write_png(in + "/c.png", 16, 64, 3, pattern_pixels(16, 64, 3)));
    }
    const int per_thread = hostile_rounds(4);
    child_limits limits;
    // One more second for each file a thread converts: 4 files give 124.
    limits.wall_seconds = 120 + per_thread;
    // Processor time adds up over all threads, so this limit is well above the wall time.
    limits.cpu_seconds = 600;
    // Thirty-two threads and the encoders' own pools reserve far more
    // address space than they use; the peak resident size is what is bounded.
    limits.address_space = uint64_t{16} << 30;
    const child_report r = run_in_child([&] { return load(dir, per_thread); }, limits);
    // Only the first of these faults is kept, and any of them skips the read-back.
    std::string fault;
    if (!r.answered) fault = "the load did not finish: " + r.ended;
    else if (r.answer.rc != 1) fault = r.answer.message;
    else if (!under_sanitizer() && r.peak_kib > (int64_t{2} << 20)) fault = "peak memory over 2 GiB";
    // Every output of the threads and of the jobs reads back.
    if (fault.empty()) {
        // Names the outputs that fail, so one bad file does not hide the others.
        const child_report v = run_in_child([&] {
            std::string bad;
            for (int t = 0; t < k_threads; ++t)
                for (int i = 0; i < per_thread; ++i) {
                    const std::string ext = k_outs[(t + i) % std::size(k_outs)];
                    const std::string out = dir.file("t" + std::to_string(t) + "_" + std::to_string(i) + "." + ext);
                    if (!check_output(out, ext).ok) bad += out + " ";
                }
            for (int j = 0; j < k_jobs; ++j) {
                const std::string ext = k_outs[j % std::size(k_outs)];
                for (const char* stem : {"a", "b", "c"}) {
                    const std::string out = dir.file("jobout" + std::to_string(j)) + "/" + stem + "." + ext;
                    const output_check oc = check_output(out, ext);
                    // The jobs asked for width 24, so their width is checked too; the threads'
                    // files only have to decode.
                    if (!oc.ok || oc.width != 24) bad += out + " ";
                }
            }
            return child_answer{bad.empty() ? 1 : 0, bad, ""};
        });
        if (!v.answered || v.answer.rc != 1) fault = "outputs that do not read back: " + v.answer.message + v.ended;
    }
    // The report logged is the load's, even when the fault comes from the read-back.
    hostile_log(current_test_name(), fault, r);
    EXPECT_EQ(fault, "");
}

}  // namespace
