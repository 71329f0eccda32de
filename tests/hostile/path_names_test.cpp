// Names that FFmpeg would read as protocols, sequence patterns or lists:
// each is one literal local file, read and written exactly as given, and
// the decoys beside it that such a reading would reach stay unopened.
#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "hostile/hostile_case.h"
#include "support/fixtures.h"

namespace {

struct path_case {
    const char* name;
    const char* in;          // relative to the case's directory, the child's working directory
    const char* out;
    const char* decoys[3];   // files a protocol or pattern reading would open instead
    bool pending;
};

void PrintTo(const path_case& c, std::ostream* os) { *os << c.name; }

const path_case k_paths[] = {
    {"colon", "a:b.png", "c:d.webp", {"b.png", nullptr, nullptr}, false},
    {"percent_d", "x%d.png", "y%d.png", {"x1.png", "x0.png", "x001.png"}, false},
    {"percent_03d", "x%03d.jpg", "y%03d.tiff", {"x001.jpg", "x000.jpg", nullptr}, false},
    {"star", "*.png", "*.gif", {"a.png", "b.png", nullptr}, false},
    {"question_glob", "p?.png", "q[1].bmp", {"p1.png", nullptr, nullptr}, false},
    {"concat", "concat:p1.png|p2.png", "concat:o.png", {"p1.png", "p2.png", nullptr}, false},
    {"file_prefix", "file:x.png", "file:y.png", {"x.png", nullptr, nullptr}, false},
    {"pipe_prefix", "pipe:0.png", "pipe:1.webp", {nullptr, nullptr, nullptr}, false},
    {"newline", "new\nline.png", "out\nname.webp", {"new", "line.png", nullptr}, false},
    {"leading_dash", "-i.png", "-y.jpg", {nullptr, nullptr, nullptr}, false},
    {"subfile", "subfile,,start,0,end,0,,:s.png", "o.tga", {"s.png", nullptr, nullptr}, false},
};

// A PNG, or a JPEG under a .jpg name.
bool write_picture(const std::string& path, int w, int h)
{
    return ext_of(path) == "jpg" ? write_jpeg(path, w, h, 3, pattern_pixels(w, h, 3))
                                 : write_png(path, w, h, 3, pattern_pixels(w, h, 3));
}

class HostilePath : public testing::TestWithParam<path_case> {};

TEST_P(HostilePath, LiteralLocalFile)
{
    const path_case& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    temp_dir dir;
    // The real input is 21x13, every decoy 9x7: a decoy read shows in the size too.
    ASSERT_TRUE(write_picture(dir.file(c.in), 21, 13));
    for (const char* d : c.decoys) {
        if (!d) continue;
        ASSERT_TRUE(write_picture(dir.file(d), 9, 7));
    }
    std::set<std::string> expected = names_in(dir.path);
    expected.insert(c.out);

    file_call call;
    call.in = c.in;
    call.out = c.out;
    call.cwd = dir.path;
    call.watch_dir = dir.path;
    expectation e;
    e.what = outcome::must_succeed;
    e.width = 21;
    e.height = 13;
    EXPECT_EQ(file_case(current_test_name(), call, e), "");
    EXPECT_EQ(names_in(dir.path), expected) << "the output is written under its own name and nothing else appears";

    probe_call probe;
    probe.in = c.in;
    probe.cwd = dir.path;
    probe.watch_dir = dir.path;
    EXPECT_EQ(probe_case(current_test_name() + "/probe", probe, e), "");
}

// A text file that FFmpeg's probe would take for a concat list or a
// playlist, beside the picture it names: the conversion must not reach it.
struct list_case {
    const char* name;
    const char* in;
    const char* text;
    const char* out;
    const char* message_prefix;
    bool pending;
};

void PrintTo(const list_case& c, std::ostream* os) { *os << c.name; }

const list_case k_lists[] = {
    {"ffconcat_png", "up.png", "ffconcat version 1.0\nfile secret.png\n", "out.webp", "cannot open input '", false},
    {"ffconcat_jpg", "up.jpg", "ffconcat version 1.0\nfile secret.png\n", "out.png", "cannot open input '", false},
    {"ffconcat_gif", "up.gif", "ffconcat version 1.0\nfile 'secret.png'\n", "out.png", "cannot open input '", false},
    {"playlist_png", "up.png", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nsecret.png\n#EXT-X-ENDLIST\n",
     "out.webp", "", false},
};

class HostileListFile : public testing::TestWithParam<list_case> {};

TEST_P(HostileListFile, DoesNotReachTheNamedFile)
{
    const list_case& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    temp_dir dir;
    ASSERT_TRUE(write_png(dir.file("secret.png"), 33, 17, 3, pattern_pixels(33, 17, 3)));
    ASSERT_TRUE(write_text(dir.file(c.in), c.text));
    file_call call;
    call.in = dir.file(c.in);
    call.out = dir.file(c.out);
    call.watch_dir = dir.path;
    expectation e;
    e.what = outcome::must_fail;
    e.message_prefix = c.message_prefix;
    if (*c.message_prefix) e.message_contains = call.in;
    EXPECT_EQ(file_case(current_test_name(), call, e), "");
    EXPECT_FALSE(file_exists(call.out)) << "no picture, the secret's least of all";

    probe_call probe;
    probe.in = call.in;
    probe.watch_dir = dir.path;
    EXPECT_EQ(probe_case(current_test_name() + "/probe", probe, e), "");
}

auto path_name = [](const testing::TestParamInfo<path_case>& i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Hostile, HostilePath, testing::ValuesIn(cases_where_pending(k_paths, false)), path_name);
INSTANTIATE_TEST_SUITE_P(HostilePending, HostilePath, testing::ValuesIn(cases_where_pending(k_paths, true)), path_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostilePath);

auto list_name = [](const testing::TestParamInfo<list_case>& i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Hostile, HostileListFile, testing::ValuesIn(cases_where_pending(k_lists, false)), list_name);
INSTANTIATE_TEST_SUITE_P(HostilePending, HostileListFile, testing::ValuesIn(cases_where_pending(k_lists, true)), list_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileListFile);

}  // namespace
