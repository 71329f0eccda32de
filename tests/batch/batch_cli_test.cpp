// The batch command as a user runs it, with stdout not a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/batch_jobs.h"
#include "support/cli_run.h"
#include "support/fixtures.h"

namespace {

TEST(BatchCli, ReportsFailedFilesAndExitsWithOne)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(write_text(in + "/README", "text"));
    ASSERT_TRUE(write_text(in + "/b.png", "not a png"));
    const cli_run r = run_cli("batch " + sh_quote(in) + " " + sh_quote(dir.file("out")) + " webp --job 3", dir);
    EXPECT_EQ(r.status, 1);
    // Plain lines, the last with the final figures; no terminal control.
    EXPECT_NE(r.out.find("2/2 files"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_NE(r.err.find("2 files failed:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nREADME: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nb.png: "), std::string::npos) << r.err;
}

TEST(BatchCli, JsonPrintsTheFinalStatusDocument)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(write_text(in + "/b.png", "not a png"));
    const cli_run r = run_cli("batch " + sh_quote(in) + " " + sh_quote(dir.file("out")) + " .png --json", dir);
    EXPECT_EQ(r.status, 1);
    const job_status s = parse_job_status(r.out.c_str());
    ASSERT_TRUE(s.parsed) << r.out;
    EXPECT_EQ(s.state, "done");
    EXPECT_EQ(s.done, 1);
    ASSERT_EQ(s.failed.size(), 1u);
    EXPECT_EQ(s.failed[0].first, "b.png");
}

TEST(BatchCli, EmptyDirectorySucceeds)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    const cli_run r = run_cli("batch " + sh_quote(in) + " " + sh_quote(dir.file("out")) + " png", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0/0 files"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(BatchCli, RefusedStartExitsWithOne)
{
    temp_dir dir;
    const cli_run r = run_cli("batch " + sh_quote(dir.path) + " " + sh_quote(dir.file("out")) + " png --job 16", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pixmill: job_id out of range 0..15\n");
}

// A failure list too long for the status document must not leave the
// command waiting for ever.
// A failure list of any length is reported whole, with its JSON too.
TEST(BatchCli, ReportsALongFailureListWhole)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    const std::string prefix(200, 'L');
    ASSERT_TRUE(make_files(in, 100, prefix, ".png"));
    const cli_run plain = run_cli("batch " + sh_quote(in) + " " + sh_quote(dir.file("out")) + " png", dir);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("100 files failed:"), std::string::npos) << plain.err;
    const cli_run json = run_cli("batch " + sh_quote(in) + " " + sh_quote(dir.file("out")) + " png --json", dir);
    EXPECT_EQ(json.status, 1);
    const job_status s = parse_job_status(json.out.c_str());
    ASSERT_TRUE(s.parsed) << json.out;
    EXPECT_EQ(s.failed.size(), 100u);
    for (const auto& f : s.failed) EXPECT_EQ(f.first.substr(0, prefix.size()), prefix);
}

}  // namespace
