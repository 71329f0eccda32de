// Starting jobs: argument checks, slot claiming, restarts, argument cuts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "batch/job_table.h"
#include "pixmill.h"
#include "support/batch_jobs.h"
#include "support/fixtures.h"

namespace {

struct start_case {
    const char* in_dir;
    const char* out_dir;
    const char* out_ext;
    int32_t job_id;
    const char* message;
};

TEST(BatchStart, RejectsBadArgumentsInOrder)
{
    const start_case cases[] = {
        {nullptr, "/tmp/o", "png", 0, "in_dir/out_dir/out_ext must be non-empty"},
        {"", "/tmp/o", "png", 0, "in_dir/out_dir/out_ext must be non-empty"},
        {"/tmp/i", nullptr, "png", 0, "in_dir/out_dir/out_ext must be non-empty"},
        {"/tmp/i", "", "png", 0, "in_dir/out_dir/out_ext must be non-empty"},
        {"/tmp/i", "/tmp/o", nullptr, 0, "in_dir/out_dir/out_ext must be non-empty"},
        {"/tmp/i", "/tmp/o", "", 0, "in_dir/out_dir/out_ext must be non-empty"},
        // The empty argument is reported before the bad slot number.
        {"", "/tmp/o", "png", 16, "in_dir/out_dir/out_ext must be non-empty"},
        {"/tmp/i", "/tmp/o", "png", -1, "job_id out of range 0..15"},
        {"/tmp/i", "/tmp/o", "png", 16, "job_id out of range 0..15"},
        {"/tmp/i", "/tmp/o", "png", INT32_MIN, "job_id out of range 0..15"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pixmill_batch(c.in_dir, c.out_dir, c.out_ext, nullptr, c.job_id), 0);
        EXPECT_STREQ(pixmill_last_error(), c.message);
    }
}

TEST(BatchStatus, RejectsSlotsOutOfRange)
{
    for (int32_t id : {-1, 16, 1000}) {
        const char* sentinel = "untouched";
        const char* text = sentinel;
        EXPECT_EQ(pixmill_batch_status(id, &text), 0);
        EXPECT_STREQ(pixmill_last_error(), "job_id out of range 0..15");
        EXPECT_EQ(text, sentinel);
    }
}

// The shared library's own table has never been used by any test in this
// process, so it shows every slot as never started.
TEST(BatchStatus, NeverStartedSlotReportsZeros)
{
    void* lib = dlopen(PIXMILL_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using status_fn = int32_t (*)(int32_t, const char**);
    auto status = reinterpret_cast<status_fn>(dlsym(lib, "pixmill_batch_status"));
    ASSERT_NE(status, nullptr);
    for (int32_t id : {0, 7, 15}) {
        const char* first = nullptr;
        ASSERT_EQ(status(id, &first), 1);
        EXPECT_STREQ(first, "{\"done\":0,\"total\":0,\"state\":\"done\",\"bytes_out\":0,\"failed\":[]}");
        const std::string copy = first;
        const char* second = nullptr;
        ASSERT_EQ(status(id, &second), 1);
        EXPECT_EQ(copy, second);
        EXPECT_EQ(status(id, nullptr), 1);
    }
    dlclose(lib);
}

TEST(BatchStart, ReturnsTheJobIdWithAnEmptyMessage)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(make_files(in, 2, "f", ".png"));
    for (int32_t id : {0, 5}) {
        const std::string out = dir.file("out" + std::to_string(id));
        EXPECT_EQ(pixmill_batch(in.c_str(), out.c_str(), "png", nullptr, id), id);
        EXPECT_STREQ(pixmill_last_error(), "");
        ASSERT_TRUE(wait_job(id));
        // The worker's messages stay on its own thread.
        EXPECT_STREQ(pixmill_last_error(), "");
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        const job_status s = read_job_status(id);
        ASSERT_TRUE(s.parsed);
        EXPECT_EQ(s.state, "done");
        EXPECT_EQ(s.total, 2);
        EXPECT_EQ(s.done, 2);
    }
}

TEST(BatchStart, MissingInputDirectoryFinishesWithNothingDone)
{
    temp_dir dir;
    const std::string missing = dir.file("missing");
    ASSERT_EQ(pixmill_batch(missing.c_str(), dir.file("out").c_str(), "png", nullptr, 14), 14);
    ASSERT_TRUE(wait_job(14));
    const char* text = nullptr;
    ASSERT_EQ(pixmill_batch_status(14, &text), 1);
    EXPECT_STREQ(text, "{\"done\":0,\"total\":0,\"state\":\"done\",\"bytes_out\":0,\"failed\":[]}");
}

TEST(BatchStart, EmptyAndDotOnlyDirectoriesFinishWithZeros)
{
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("dots").c_str(), 0755), 0);
    ASSERT_TRUE(write_text(dir.file("dots/.hidden.png"), "x"));
    ASSERT_EQ(mkdir(dir.file("dots/.git").c_str(), 0755), 0);
    for (const char* sub : {"empty", "dots"}) {
        ASSERT_EQ(pixmill_batch(dir.file(sub).c_str(), dir.file("out").c_str(), "png", nullptr, 14), 14);
        ASSERT_TRUE(wait_job(14));
        const job_status s = read_job_status(14);
        ASSERT_TRUE(s.parsed) << sub;
        EXPECT_EQ(s.total, 0) << sub;
        EXPECT_EQ(s.done, 0) << sub;
        EXPECT_TRUE(s.failed.empty()) << sub;
    }
}

TEST(BatchStart, RunningSlotIsNotClaimedAgain)
{
    batch_job* job = &g_jobs[10];
    ASSERT_TRUE(wait_job(10));
    {
        job_lock hold(job);
        job_record_reset(job);
        job->done = 7;
        job->running = 1;
    }
    EXPECT_EQ(pixmill_batch("/tmp/i", "/tmp/o", "png", nullptr, 10), 0);
    EXPECT_STREQ(pixmill_last_error(), "job 10 already running");
    const job_status s = read_job_status(10);
    EXPECT_EQ(s.state, "running");
    EXPECT_EQ(s.done, 7);  // the refused start changed nothing
    {
        job_lock hold(job);
        job->running = 0;
        job_record_reset(job);
    }
}

TEST(BatchStart, FinishedSlotRestartsWithFreshFigures)
{
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("three").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("one").c_str(), 0755), 0);
    ASSERT_TRUE(make_files(dir.file("three"), 3, "t", ".png"));
    ASSERT_TRUE(make_files(dir.file("one"), 1, "o", ".png"));
    const std::string out = dir.file("out");
    ASSERT_EQ(pixmill_batch(dir.file("three").c_str(), out.c_str(), "png", nullptr, 8), 8);
    ASSERT_TRUE(wait_job(8));
    job_status s = read_job_status(8);
    EXPECT_EQ(s.total, 3);
    EXPECT_EQ(s.done, 3);
    EXPECT_EQ(s.failed.size(), 3u);

    ASSERT_EQ(pixmill_batch(dir.file("one").c_str(), out.c_str(), "png", nullptr, 8), 8);
    ASSERT_TRUE(wait_job(8));
    s = read_job_status(8);
    EXPECT_EQ(s.total, 1);
    EXPECT_EQ(s.done, 1);
    ASSERT_EQ(s.failed.size(), 1u);
    EXPECT_EQ(s.failed[0].first, "o0.png");
}

// An over-long extension or options text is cut to its buffer before the
// worker sees it: it can only fail every file or fall back to the defaults.
TEST(BatchStart, CutsExtensionAndOptionsToTheirBuffers)
{
    temp_dir dir;
    const std::string ext = "ABCDEFGHIJKLMNOPQRST";
    const std::string options = "{\"quality\":50,\"pad\":\"" + std::string(1100, 'p') + "\"}";
    ASSERT_EQ(pixmill_batch(dir.path.c_str(), dir.file("out").c_str(), ext.c_str(), options.c_str(), 15), 15);
    ASSERT_TRUE(wait_job(15));
    job_lock hold(&g_jobs[15]);
    EXPECT_EQ(std::string(g_job_out_ext[15]), ext.substr(0, 15));
    EXPECT_EQ(std::string(g_job_options[15]), options.substr(0, 1023));
}

// A directory cut to 1023 bytes would name another directory, which the job
// would create and write into: such a start is refused. A directory of
// exactly 1023 bytes is taken whole.
TEST(BatchStart, RefusesDirectoriesThatDoNotFit)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(write_png(in + "/a.png", 4, 3, 3, pattern_pixels(4, 3, 3)));
    // Many short components, with every parent of the 1023-byte form made,
    // so that the cut form is a directory the job could really create.
    // The first component's length makes the path reach exactly 1023 bytes.
    std::string deep = dir.path + "/" + std::string(dir.path.size() % 2 ? 1 : 2, 'x');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    while (deep.size() + 2 < 1023) {
        deep += "/d";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    deep += "/d";
    ASSERT_EQ(deep.size(), 1023u);
    const std::string cut = deep;
    while (deep.size() < 1500) deep += "/d";

    EXPECT_EQ(pixmill_batch(in.c_str(), deep.c_str(), "png", nullptr, 14), 0);
    EXPECT_STREQ(pixmill_last_error(), "in_dir/out_dir longer than 1023 bytes");
    EXPECT_EQ(pixmill_batch(deep.c_str(), in.c_str(), "png", nullptr, 14), 0);
    EXPECT_STREQ(pixmill_last_error(), "in_dir/out_dir longer than 1023 bytes");
    EXPECT_FALSE(file_exists(cut)) << "the refused job made the cut directory";

    // Taken whole and made; its file's output path is then too long to
    // hold, which the job reports for that file.
    ASSERT_EQ(pixmill_batch(in.c_str(), cut.c_str(), "png", nullptr, 14), 14);
    ASSERT_TRUE(wait_job(14));
    {
        job_lock hold(&g_jobs[14]);
        EXPECT_EQ(std::string(g_job_out_dir[14]), cut);
    }
    EXPECT_TRUE(file_exists(cut));
    const job_status st = read_job_status(14);
    EXPECT_EQ(st.done, 1);
    ASSERT_EQ(st.failed.size(), 1u);
    EXPECT_EQ(st.failed[0].second, "output path longer than 1023 bytes");
}

TEST(BatchStart, NullOptionsLeaveAnEmptyOptionsText)
{
    temp_dir dir;
    ASSERT_EQ(pixmill_batch(dir.path.c_str(), dir.file("out").c_str(), ".webp", "{\"quality\":1}", 15), 15);
    ASSERT_TRUE(wait_job(15));
    ASSERT_EQ(pixmill_batch(dir.path.c_str(), dir.file("out").c_str(), ".webp", nullptr, 15), 15);
    ASSERT_TRUE(wait_job(15));
    job_lock hold(&g_jobs[15]);
    EXPECT_STREQ(g_job_options[15], "");
    EXPECT_STREQ(g_job_out_ext[15], ".webp");
}

}  // namespace
