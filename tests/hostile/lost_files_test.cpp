// A conversion that fails must not cost the file that was at the output
// path before it: not when the encoder refuses the picture, not when the
// file-size limit stops the write, not when the process is killed in the
// middle of writing, and not when the input itself is the output.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ostream>

#include "hostile/hostile_case.h"
#include "support/ff_fixture.h"
#include "support/fixtures.h"
#include "support/hostile_fixtures.h"

namespace {

// What the earlier file at the output path holds: a text no writer makes.
const std::string k_old_text = "the earlier file, which a failed conversion must leave as it was\n";

struct fsize_case {
    const char* out_ext;
    bool pending;
};

void PrintTo(const fsize_case& c, std::ostream* os) { *os << c.out_ext; }

constexpr fsize_case k_fsize[] = {
    {"png", false},  {"jpg", false}, {"webp", false}, {"tiff", false}, {"gif", false}, {"bmp", false},
    {"tga", false},  {"jxl", false}, {"heic", false}, {"avif", false}, {"ico", false},
};

class HostileFileLimit : public testing::TestWithParam<fsize_case> {};

// A 160x120 noise picture gives every format well over the 4 KiB allowed.
TEST_P(HostileFileLimit, EarlierOutputKept)
{
    const fsize_case& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    temp_dir dir;
    file_call call;
    call.in = dir.file("noise.png");
    ASSERT_TRUE(write_png(call.in, 160, 120, 3, noise_pixels(160, 120, 3, 11)));
    call.out = dir.file(std::string("out.") + c.out_ext);
    ASSERT_TRUE(write_text(call.out, k_old_text));
    call.limits.file_size = 4096;
    call.watch_dir = dir.path;
    expectation e;
    e.what = outcome::must_fail;
    EXPECT_EQ(file_case(current_test_name(), call, e), "");
}

// The encoder refuses the size: WebP holds at most 16383 a side.
struct refuse_case {
    const char* name;
    bool input_is_output;
    bool pending;
};

void PrintTo(const refuse_case& c, std::ostream* os) { *os << c.name; }

constexpr refuse_case k_refuse[] = {
    {"webp_too_wide", false, false},
    {"input_is_output", true, false},
};

class HostileEncoderRefuses : public testing::TestWithParam<refuse_case> {};

TEST_P(HostileEncoderRefuses, EarlierOutputKept)
{
    const refuse_case& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    temp_dir dir;
    const std::string webp = dir.file("a.webp");
    ASSERT_TRUE(write_ff_image(webp, "webp", "libwebp", "yuv420p", 64, 8, rgb_to_rgba(pattern_pixels(64, 8, 3))));
    file_call call;
    call.in = c.input_is_output ? webp : dir.file("small.png");
    if (!c.input_is_output) {
        ASSERT_TRUE(write_png(call.in, 64, 8, 3, pattern_pixels(64, 8, 3)));
    }
    call.out = webp;
    call.options = R"({"width":16500})";
    call.watch_dir = dir.path;
    expectation e;
    e.what = outcome::must_fail;
    EXPECT_EQ(file_case(current_test_name(), call, e), "");
}

// Killed while writing: the child is sent SIGKILL as soon as some file in
// the directory other than the input holds 1 MiB, well into the write of a
// 4000x4000 uncompressed picture and long before its end. The earlier file
// must be there, byte for byte.
struct kill_case {
    const char* out_ext;
    bool pending;
};

void PrintTo(const kill_case& c, std::ostream* os) { *os << c.out_ext; }

constexpr kill_case k_kill[] = {{"bmp", false}, {"tiff", false}, {"tga", false}};

bool some_file_holds(const std::string& dir, const std::string& except, off_t size)
{
    bool found = false;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            struct stat st;
            const std::string p = dir + "/" + e->d_name;
            if (p != except && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= size) found = true;
        }
        closedir(d);
    }
    return found;
}

class HostileKilledWhileWriting : public testing::TestWithParam<kill_case> {};

TEST_P(HostileKilledWhileWriting, EarlierOutputKept)
{
    const kill_case& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    temp_dir dir;
    const std::string in = dir.file("small.png");
    ASSERT_TRUE(write_png(in, 64, 64, 3, noise_pixels(64, 64, 3, 5)));
    const std::string out = dir.file(std::string("big.") + c.out_ext);
    ASSERT_TRUE(write_text(out, k_old_text));
    bool killed = false;
    const child_report r = run_in_child([&] { return call_file(in, out, R"({"width":4000})"); }, child_limits{},
                                        [&](int pid) {
                                            if (!some_file_holds(dir.path, in, off_t{1} << 20)) return true;
                                            kill(pid, SIGKILL);
                                            killed = true;
                                            return false;
                                        });
    std::string fault;
    if (!killed) fault = "the call ended before 1 MiB was written: " + r.ended;
    const bytes now = read_file(out);
    if (killed && now != bytes(k_old_text.begin(), k_old_text.end()))
        fault = "the earlier file is gone or changed (" + std::to_string(now.size()) + " bytes now)";
    hostile_log(current_test_name(), fault, r);
    EXPECT_EQ(fault, "");
}

auto fsize_name = [](const testing::TestParamInfo<fsize_case>& i) { return std::string(i.param.out_ext); };
INSTANTIATE_TEST_SUITE_P(Hostile, HostileFileLimit, testing::ValuesIn(cases_where_pending(k_fsize, false)), fsize_name);
INSTANTIATE_TEST_SUITE_P(HostilePending, HostileFileLimit, testing::ValuesIn(cases_where_pending(k_fsize, true)), fsize_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileFileLimit);

auto refuse_name = [](const testing::TestParamInfo<refuse_case>& i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Hostile, HostileEncoderRefuses, testing::ValuesIn(cases_where_pending(k_refuse, false)), refuse_name);
INSTANTIATE_TEST_SUITE_P(HostilePending, HostileEncoderRefuses, testing::ValuesIn(cases_where_pending(k_refuse, true)),
                         refuse_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileEncoderRefuses);

auto kill_name = [](const testing::TestParamInfo<kill_case>& i) { return std::string(i.param.out_ext); };
INSTANTIATE_TEST_SUITE_P(Hostile, HostileKilledWhileWriting, testing::ValuesIn(cases_where_pending(k_kill, false)), kill_name);
INSTANTIATE_TEST_SUITE_P(HostilePending, HostileKilledWhileWriting, testing::ValuesIn(cases_where_pending(k_kill, true)),
                         kill_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileKilledWhileWriting);

}  // namespace
