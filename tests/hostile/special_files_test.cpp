// Inputs and outputs that are not regular files: a named pipe must be
// refused without being opened (opening one blocks until a writer comes),
// a device behind a symlink must not be read for ever, a directory is no
// picture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "hostile/hostile_case.h"
#include "support/fixtures.h"

namespace {

// The kind of node the test creates. dev_zero is a symlink to /dev/zero, not a device node of its
// own, which matters for the check at the end of the test.
enum class node { fifo, dev_zero, directory };
// Which argument of which call the special node takes. In a file call the other argument is an
// ordinary path.
enum class role { file_input, probe_input, file_output };

struct special_case {
    const char* name;
    node kind;
    // The same kind of node comes back under several extensions, so that the refusal is tried for
    // more than one format name.
    const char* node_name;  // the special node's name in the directory
    role where;
    // Null asks for a failure with no particular wording; the fifo rows are the ones that insist
    // on a text.
    const char* message;    // the failure's message holds it, when set
    bool pending;
};

void PrintTo(const special_case& c, std::ostream* os) { *os << c.name; }

constexpr special_case k_special[] = {
    {"fifo_input", node::fifo, "pipe.png", role::file_input, "not a regular file", false},
    {"fifo_probe", node::fifo, "pipe.png", role::probe_input, "not a regular file", false},
    {"fifo_output", node::fifo, "pipe.webp", role::file_output, "not a regular file", false},
    {"fifo_input_hdr", node::fifo, "pipe.hdr", role::file_input, "not a regular file", false},
    {"fifo_probe_heic", node::fifo, "pipe.heic", role::probe_input, "not a regular file", false},
    {"dev_zero_hdr", node::dev_zero, "x.hdr", role::file_input, nullptr, false},
    {"dev_zero_hdr_probe", node::dev_zero, "x.hdr", role::probe_input, nullptr, false},
    {"dev_zero_png", node::dev_zero, "z.png", role::file_input, nullptr, false},
    {"dev_zero_output", node::dev_zero, "z.png", role::file_output, nullptr, false},
    {"directory_input", node::directory, "d.png", role::file_input, nullptr, false},
    {"directory_probe", node::directory, "d.jpg", role::probe_input, nullptr, false},
    {"directory_input_raw", node::directory, "d.dng", role::file_input, nullptr, false},
    {"directory_output", node::directory, "d.png", role::file_output, nullptr, false},
};

class HostileSpecialFile : public testing::TestWithParam<special_case> {};

TEST_P(HostileSpecialFile, RefusedWithoutBlocking)
{
    const special_case& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    temp_dir dir;
    const std::string special = dir.file(c.node_name);
    switch (c.kind) {
        case node::fifo:
            // mkfifo creates the pipe without opening it, and the test opens no other end, so a
            // plain blocking open in the code under test would wait until the time limit.
            ASSERT_EQ(mkfifo(special.c_str(), 0600), 0);
            break;
        case node::dev_zero:
            // /dev/zero never reports an end of file, so a reader that loads until the end would
            // not finish.
            ASSERT_EQ(symlink("/dev/zero", special.c_str()), 0);
            break;
        case node::directory:
            ASSERT_EQ(mkdir(special.c_str(), 0755), 0);
            break;
    }
    // Made for all rows, though it is used just where the special node is the output: there the
    // input has to be good, so that the output is what causes the failure.
    const std::string picture = dir.file("small.png");
    ASSERT_TRUE(write_png(picture, 20, 10, 3, pattern_pixels(20, 10, 3)));

    expectation e;
    e.what = outcome::must_fail;
    if (c.message) e.message_contains = c.message;
    child_limits limits;
    limits.wall_seconds = 10;  // a blocked open or an endless read ends here
    std::string faults;
    // A probe takes no output path, so this role needs its own call type; the expectation and the
    // limits are shared with the file calls.
    if (c.where == role::probe_input) {
        probe_call call;
        call.in = special;
        call.limits = limits;
        faults = probe_case(current_test_name(), call, e);
    } else {
        file_call call;
        // For example, fifo_input reads pipe.png and names out.png as output, while fifo_output
        // reads small.png and names pipe.webp.
        call.in = c.where == role::file_input ? special : picture;
        call.out = c.where == role::file_output ? special : dir.file("out.png");
        call.limits = limits;
        faults = file_case(current_test_name(), call, e);
    }
    EXPECT_EQ(faults, "");
    struct stat st;
    // lstat looks at the link itself; stat would follow it to /dev/zero and the S_ISLNK check
    // below could not hold. The assertion stops the test on failure because st would then be
    // unset.
    ASSERT_EQ(lstat(special.c_str(), &st), 0) << "the special node is still there";
    // Each of these three lines reads as "if the row is of this kind, the node still has this
    // type". For a fifo row the other two pass on their left side. Together they catch a node that
    // was replaced by a regular file under the same name.
    EXPECT_TRUE(c.kind != node::fifo || S_ISFIFO(st.st_mode));
    EXPECT_TRUE(c.kind != node::dev_zero || S_ISLNK(st.st_mode));
    EXPECT_TRUE(c.kind != node::directory || S_ISDIR(st.st_mode));
}

auto special_name = [](const testing::TestParamInfo<special_case>& i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Hostile, HostileSpecialFile, testing::ValuesIn(cases_where_pending(k_special, false)), special_name);
INSTANTIATE_TEST_SUITE_P(HostilePending, HostileSpecialFile, testing::ValuesIn(cases_where_pending(k_special, true)), special_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileSpecialFile);

}  // namespace
