// The batch command as a user runs it, with stdout not a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "support/batch_jobs.h"
#include "support/cli_run.h"
#include "support/fixtures.h"

namespace {

// Neither input is a picture, so both fail: README has no extension, b.png a false one. A failed
// file still counts as finished, which is why the progress text reaches 2/2 while the exit status
// is 1.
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
    // The leading newline pins each name to the start of its own line.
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
    // A job with no files has no failures, so it counts as a success.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0/0 files"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(BatchCli, RefusedStartExitsWithOne)
{
    temp_dir dir;
    // Slots run from 0 to 15, so 16 is the first number past the end. The library's message must
    // reach stderr behind the program's prefix, with nothing else printed there.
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
    // A hundred names of over 200 bytes each put more than 20,000 bytes of names alone into the
    // status document.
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

struct threads_usage_case {
    const char* value;
    const char* message;  // the first line on stderr
};

// Out of range is a usage error, found before any folder is looked at.
TEST(BatchCli, ThreadsOutOfRangeIsAUsageError)
{
    // -1 and 1025 sit just outside the range but convert as numbers, so the range check words the
    // message. 99999999999 does not fit 32 bits and is refused earlier, at conversion, with other
    // wording.
    const threads_usage_case cases[] = {
        {"-1", "pixmill: --threads must be 0..1024, got -1"},
        {"1025", "pixmill: --threads must be 0..1024, got 1025"},
        {"99999999999", "pixmill: Could not convert: --threads = 99999999999"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        const cli_run r = run_cli("batch " + sh_quote(dir.file("none")) + " " + sh_quote(dir.file("out")) +
                                      " webp --threads " + c.value, dir);
        EXPECT_EQ(r.status, 2) << c.value;
        EXPECT_EQ(r.out, "") << c.value;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message) << r.err;
        EXPECT_FALSE(file_exists(dir.file("out"))) << c.value;
    }
}

// Whatever the number of workers, from the flag, from --options or by
// default, the command prints the same final status and writes the same
// files as with one.
TEST(BatchCli, ThreadsChangeNothingButSpeed)
{
    temp_dir dir;
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    // Starting at 10 keeps every number two digits wide, so name order is f10 to f21. Entries 1, 5
    // and 9 hold text (i % 4 == 1), which gives the three failures expected below. The others
    // differ in width, 20 + i, so swapped outputs would not go unnoticed.
    for (int i = 0; i < 12; ++i) {
        const std::string name = in + "/f" + std::to_string(10 + i) + ".png";
        if (i % 4 == 1)
            ASSERT_TRUE(write_text(name, "not a png"));
        else
            ASSERT_TRUE(write_png(name, 20 + i, 14, 3, pattern_pixels(20 + i, 14, 3)));
    }
    const std::string out = dir.file("out");
    // Each run writes to the same output path, and the folder is then renamed to keep. That leaves
    // the path free, so the next run starts without old outputs and its command differs only in
    // the flags.
    const auto run = [&](const std::string& flags, const std::string& keep) {
        const cli_run r = run_cli("batch " + sh_quote(in) + " " + sh_quote(out) + " webp --json " + flags, dir);
        EXPECT_EQ(rename(out.c_str(), keep.c_str()), 0) << flags;
        return r;
    };
    const cli_run one = run("--threads 1", dir.file("one"));
    EXPECT_EQ(one.status, 1);
    const job_status s = parse_job_status(one.out.c_str());
    ASSERT_TRUE(s.parsed) << one.out;
    EXPECT_EQ(s.done, 12);
    EXPECT_EQ(s.failed.size(), 3u);
    // Covers more workers than files (1024 for 12), zero, no flag at all, the count given in the
    // options text, and both sources at once with different counts.
    const char* const flags[] = {"--threads 4", "--threads 0", "--threads 1024", "",
                                 "--options '{\"threads\":3}'", "--options '{\"threads\":9}' --threads 2"};
    for (size_t k = 0; k < std::size(flags); ++k) {
        const char* f = flags[k];
        const std::string keep = dir.file("k" + std::to_string(k));
        const cli_run r = run(f, keep);
        EXPECT_EQ(r.status, 1) << f;
        // Compared as text, so the order of the failures and the byte total must match too, not
        // just the counts.
        EXPECT_EQ(r.out, one.out) << f;
        for (int i = 0; i < 12; ++i) {
            if (i % 4 == 1) continue;
            const std::string name = "/f" + std::to_string(10 + i) + ".webp";
            const bytes want = read_file(dir.file("one") + name);
            // Two empty reads would compare equal, so the reference must have content first.
            EXPECT_FALSE(want.empty()) << name;
            EXPECT_EQ(read_file(keep + name), want) << f << name;
        }
    }
}

}  // namespace
