// pixmill_file as a caller sees it: the result text and its values, the
// written picture's sides, failures that leave the caller's pointer alone,
// and the thread ownership of texts and messages.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <barrier>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pixmill.h"
#include "support/file_result.h"
#include "support/fixtures.h"
#include "support/heif_fixture.h"
#include "support/image_io.h"
#include "support/writer_table.h"

namespace {

const std::vector<std::string> k_result_keys = {"ok", "out", "bytes", "width", "height", "format", "ms"};

// Everything a success result must say about the file at out_path.
void expect_result_for(const char* text, const std::string& out_path, int64_t width, int64_t height,
                       const std::string& format)
{
    ASSERT_NE(text, nullptr);
    const result_fields r = parse_result(text);
    ASSERT_TRUE(r.parsed) << text;
    EXPECT_EQ(r.keys, k_result_keys) << text;
    EXPECT_TRUE(r.ok_is_int) << text;
    EXPECT_EQ(r.ok, 1) << text;
    EXPECT_TRUE(r.out_is_str) << text;
    EXPECT_EQ(r.out, out_path);
    EXPECT_TRUE(r.bytes_is_int) << text;
    EXPECT_GT(r.bytes, 0) << text;
    EXPECT_EQ(r.bytes, file_size(out_path)) << text;
    EXPECT_TRUE(r.sides_are_int) << text;
    EXPECT_EQ(r.width, width) << text;
    EXPECT_EQ(r.height, height) << text;
    EXPECT_TRUE(r.format_is_str) << text;
    EXPECT_EQ(r.format, format) << text;
    EXPECT_TRUE(r.ms_is_num) << text;
    EXPECT_GE(r.ms, 0.0) << text;
}

std::string write_input(const temp_dir& dir, const std::string& name, int width, int height)
{
    const std::string path = dir.file(name);
    return write_png(path, width, height, 3, pattern_pixels(width, height, 3)) ? path : std::string();
}

struct format_case {
    std::string out_name;
    std::string format;
    read_back reader;
    needs need;
};

// Every writer of the table, the extension spelt three ways in turn (lower,
// upper, capitalised): the extension decides the writer whatever its case.
std::vector<format_case> format_cases()
{
    std::vector<format_case> out;
    int turn = 0;
    for (const writer_case& c : writer_cases()) {
        std::string ext = c.ext;
        for (size_t i = 0; i < ext.size(); ++i)
            if (turn % 3 == 1 || (turn % 3 == 2 && i == 0)) ext[i] = static_cast<char>(toupper(ext[i]));
        out.push_back({"out." + ext, c.ext, c.reader, c.need});
        ++turn;
    }
    return out;
}

void PrintTo(const format_case& c, std::ostream* os) { *os << c.out_name; }

// The extension decides the writer whatever its case; "format" reports it
// lower-cased, one spelling per format whatever the caller typed.

class PixmillFileResult : public testing::TestWithParam<format_case> {};

TEST_P(PixmillFileResult, DescribesTheWrittenFile)
{
    const format_case& c = GetParam();
    const std::string reason = missing_component(c.need);
    if (!reason.empty()) GTEST_SKIP() << reason;
    temp_dir dir;
    const std::string in = write_input(dir, "in.png", 20, 14);
    ASSERT_FALSE(in.empty());
    const std::string out = dir.file(c.out_name);
    const char* result = nullptr;
    ASSERT_EQ(pixmill_file(in.c_str(), out.c_str(), nullptr, &result), 1) << pixmill_last_error();
    EXPECT_STREQ(pixmill_last_error(), "");
    expect_result_for(result, out, 20, 14, c.format.c_str());

    int width = 0;
    int height = 0;
    switch (c.reader) {
    case read_back::ffmpeg:
    case read_back::ffmpeg_tga_copy: {
        std::string readable = out;
        if (c.reader == read_back::ffmpeg_tga_copy) {
            readable += ".tga";
            std::filesystem::copy_file(out, readable);
        }
        const decoded_image back = ff_read_image(readable);
        ASSERT_TRUE(back.ok);
        width = back.width;
        height = back.height;
        break;
    }
    case read_back::heif_hevc:
    case read_back::heif_av1:
        ASSERT_FALSE(heif_fixture_decode_rgba(out, &width, &height).empty());
        break;
    case read_back::none:
        return;
    }
    EXPECT_EQ(width, 20);
    EXPECT_EQ(height, 14);
}

std::string format_case_name(const testing::TestParamInfo<format_case>& param_info)
{
    std::string name;
    for (char ch : param_info.param.out_name)
        if (ch != '.') name += ch;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Formats, PixmillFileResult, testing::ValuesIn(format_cases()), format_case_name);

TEST(PixmillFileResult, EchoesTheOutputPathJsonEscaped)
{
    temp_dir dir;
    const std::string in = write_input(dir, "in.png", 8, 6);
    ASSERT_FALSE(in.empty());
    // Each name holds a byte that JSON must escape or a multi-byte
    // character that must pass through as it is.
    const char* const names[] = {
        "quote\"d.png", "back\\slash.png", "tab\there.png", "line\nbreak.png", "caf\xc3\xa9.png", "both\\\".png",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string out = dir.file(name);
        const char* result = nullptr;
        ASSERT_EQ(pixmill_file(in.c_str(), out.c_str(), nullptr, &result), 1) << pixmill_last_error();
        expect_result_for(result, out, 8, 6, "png");
    }
}

TEST(PixmillFileResult, NullResultPointerStillConverts)
{
    temp_dir dir;
    const std::string in = write_input(dir, "in.png", 8, 6);
    ASSERT_FALSE(in.empty());
    const std::string out = dir.file("out.bmp");
    EXPECT_EQ(pixmill_file(in.c_str(), out.c_str(), nullptr, nullptr), 1) << pixmill_last_error();
    EXPECT_STREQ(pixmill_last_error(), "");
    EXPECT_GT(file_size(out), 0);
}

struct sides_case {
    const char* options;  // null: no options text
    int width;
    int height;
};

// A 64x48 input. One given side keeps the aspect ratio, truncated toward
// zero and never below 1; two given sides are taken as they are; a positive
// side asks for the resize even when "resize" says otherwise.
constexpr sides_case k_sides_cases[] = {
    {nullptr, 64, 48},
    {"", 64, 48},
    {"{}", 64, 48},
    {R"({"width":32})", 32, 24},
    {R"({"height":12})", 16, 12},
    {R"({"width":10,"height":10})", 10, 10},
    {R"({"width":33})", 33, 24},
    {R"({"width":1})", 1, 1},
    {R"({"width":128})", 128, 96},
    {R"({"width":32,"height":-5})", 32, 24},
    {R"({"width":-32,"height":-5})", 64, 48},
    {R"({"width":32.9})", 32, 24},
    {R"({"width":true})", 64, 48},
    {R"({"width":"32"})", 64, 48},
    {R"({"resize":1})", 64, 48},
    {R"({"resize":true})", 64, 48},
    {R"({"resize":false,"width":32})", 32, 24},
    {R"({"resize":0,"height":12})", 16, 12},
    {R"({"width":32)", 64, 48},
    {"width=32", 64, 48},
    {"[32,24]", 64, 48},
    {R"({"Width":32})", 64, 48},
};

TEST(PixmillFileResult, OptionsDecideTheWrittenSides)
{
    temp_dir dir;
    const std::string in = write_input(dir, "in.png", 64, 48);
    ASSERT_FALSE(in.empty());
    int n = 0;
    for (const sides_case& c : k_sides_cases) {
        SCOPED_TRACE(c.options ? c.options : "(null)");
        const std::string out = dir.file("out" + std::to_string(n++) + ".png");
        const char* result = nullptr;
        ASSERT_EQ(pixmill_file(in.c_str(), out.c_str(), c.options, &result), 1) << pixmill_last_error();
        expect_result_for(result, out, c.width, c.height, "png");
        const decoded_image back = ff_read_image(out);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.width, c.width);
        EXPECT_EQ(back.height, c.height);
    }
}

TEST(PixmillFileResult, LongResultTextComesBackWhole)
{
    temp_dir dir;
    const std::string in = write_input(dir, "in.png", 8, 6);
    ASSERT_FALSE(in.empty());
    // "./" components keep the path valid while pushing the text past 4095
    // bytes; the path itself stays below the kernel's 4096-byte limit.
    std::string out = dir.path + "/";
    while (out.size() < 4060) out += "./";
    out += "long.png";
    ASSERT_LT(out.size(), 4095u);
    const char* result = nullptr;
    ASSERT_EQ(pixmill_file(in.c_str(), out.c_str(), nullptr, &result), 1) << pixmill_last_error();
    ASSERT_NE(result, nullptr);
    EXPECT_GT(strlen(result), 4095u);
    expect_result_for(result, out, 8, 6, "png");
    EXPECT_GT(file_size(dir.file("long.png")), 0);
}

struct failure_case {
    const char* in_name;   // "text.png" is a text file, "in.png" a picture, others missing
    const char* out_name;  // relative to the temp dir
    const char* message;   // with %s for the path it names, as passed
    bool names_output;     // the %s is the output path, else the input path
};

// Each message is the one its detector writes, not a generic fallback.
constexpr failure_case k_failure_cases[] = {
    {"missing.png", "out.png", "cannot open input '%s'", false},
    {"missing.jpg", "out.heic", "cannot open input '%s'", false},
    {"text.png", "out.png", "no decodable frame in '%s'", false},
    {"in.png", "no_dir/out.png", "cannot open output '%s'", true},
    {"in.png", "no_dir/out.webp", "cannot open output '%s'", true},
    {"in.png", "no_dir/out.ico", "cannot open output '%s'", true},
    {"in.png", "no_dir/out.heic", "heif write failed: No such file or directory", true},
};

std::string fill_in(const char* pattern, const std::string& path)
{
    std::string s = pattern;
    const size_t at = s.find("%s");
    if (at != std::string::npos) s.replace(at, 2, path);
    return s;
}

TEST(PixmillFileResult, FailureLeavesThePointerAndNoFile)
{
    temp_dir dir;
    ASSERT_FALSE(write_input(dir, "in.png", 8, 6).empty());
    ASSERT_TRUE(write_text(dir.file("text.png"), "hello, this is not a picture\n"));
    for (const failure_case& c : k_failure_cases) {
        SCOPED_TRACE(std::string(c.in_name) + " -> " + c.out_name);
        if (strstr(c.out_name, ".heic") && strcmp(c.in_name, "in.png") == 0 &&
            !heif_fixture_can_encode(heif_fixture_codec::hevc))
            continue;
        const std::string in = dir.file(c.in_name);
        const std::string out = dir.file(c.out_name);
        const char* const sentinel = "untouched";
        const char* result = sentinel;
        EXPECT_EQ(pixmill_file(in.c_str(), out.c_str(), nullptr, &result), 0);
        EXPECT_STREQ(pixmill_last_error(), fill_in(c.message, c.names_output ? out : in).c_str());
        EXPECT_EQ(result, sentinel);
        EXPECT_FALSE(file_exists(out));
    }
}

TEST(PixmillFileResult, OutputNameThatIsNotUtf8IsStillWritten)
{
    temp_dir dir;
    const std::string in = write_input(dir, "in.png", 8, 6);
    ASSERT_FALSE(in.empty());
    // The file system takes any bytes in a name, so the conversion itself
    // must succeed and write the picture under exactly that name. The JSON
    // text cannot carry the name, so no text is made; only the conversion is
    // checked here.
    const std::string out = dir.file("bad\xff\xfe.png");
    EXPECT_EQ(pixmill_file(in.c_str(), out.c_str(), nullptr, nullptr), 1) << pixmill_last_error();
    EXPECT_STREQ(pixmill_last_error(), "");
    const decoded_image back = ff_read_image(out);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.width, 8);
    EXPECT_EQ(back.height, 6);
}

TEST(PixmillFileThreads, EachThreadHasItsOwnTextAndMessage)
{
    temp_dir dir;
    struct job {
        std::string in;
        std::string out;
        int width = 0;
        int height = 0;
        bool succeeds = false;
        const char* result = nullptr;
    };
    job jobs[3];
    jobs[0] = {write_input(dir, "a.png", 12, 10), dir.file("a_out.png"), 12, 10, true, nullptr};
    jobs[1] = {write_input(dir, "b.png", 30, 4), dir.file("b_out.tiff"), 30, 4, true, nullptr};
    jobs[2] = {dir.file("missing.png"), dir.file("c_out.png"), 0, 0, false, nullptr};
    ASSERT_FALSE(jobs[0].in.empty());
    ASSERT_FALSE(jobs[1].in.empty());

    // Phase 1: every thread converts. Phase 2: each reads its own text and
    // message once all calls are done. Phase 3: the addresses are compared
    // here while every thread, and so every thread's text, still lives.
    std::barrier sync(4);
    std::vector<std::thread> threads;
    for (job& j : jobs) {
        threads.emplace_back([&j, &sync] {
            const char* const sentinel = "untouched";
            const char* result = sentinel;
            const int32_t rc = pixmill_file(j.in.c_str(), j.out.c_str(), nullptr, &result);
            sync.arrive_and_wait();
            if (j.succeeds) {
                EXPECT_EQ(rc, 1);
                EXPECT_STREQ(pixmill_last_error(), "");
                expect_result_for(result, j.out, j.width, j.height, j.out.substr(j.out.rfind('.') + 1));
                j.result = result;
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(result, sentinel);
                EXPECT_EQ(std::string(pixmill_last_error()), "cannot open input '" + j.in + "'");
            }
            sync.arrive_and_wait();
            sync.arrive_and_wait();
        });
    }
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    EXPECT_NE(jobs[0].result, nullptr);
    EXPECT_NE(jobs[1].result, nullptr);
    EXPECT_NE(jobs[0].result, jobs[1].result);
    sync.arrive_and_wait();
    for (std::thread& t : threads) t.join();
}

TEST(PixmillFileThreads, TextStaysUntilTheThreadsNextConversion)
{
    temp_dir dir;
    const std::string in = write_input(dir, "in.png", 16, 12);
    ASSERT_FALSE(in.empty());
    const std::string first_out = dir.file("first_with_a_longer_name.png");
    const char* first = nullptr;
    ASSERT_EQ(pixmill_file(in.c_str(), first_out.c_str(), nullptr, &first), 1) << pixmill_last_error();
    ASSERT_NE(first, nullptr);
    const std::string first_text = first;

    // Other functions on this thread, and conversions on another thread,
    // leave this thread's text alone.
    const char* probe = nullptr;
    EXPECT_EQ(pixmill_probe(in.c_str(), &probe), 1);
    EXPECT_NE(pixmill_formats(), nullptr);
    std::thread other([&] {
        const char* r = nullptr;
        EXPECT_EQ(pixmill_file(in.c_str(), dir.file("other_thread.png").c_str(), R"({"width":4})", &r), 1);
        EXPECT_EQ(pixmill_file(dir.file("missing.png").c_str(), dir.file("x.png").c_str(), nullptr, &r), 0);
    });
    other.join();
    EXPECT_EQ(std::string(first), first_text);
    EXPECT_STREQ(pixmill_last_error(), "");

    // The thread's next conversion writes its one text again: a shorter
    // text fits where the first one was, so the earlier pointer now reads
    // the new result.
    const std::string second_out = dir.file("s.png");
    const char* second = nullptr;
    ASSERT_EQ(pixmill_file(in.c_str(), second_out.c_str(), R"({"width":8})", &second), 1)
        << pixmill_last_error();
    expect_result_for(second, second_out, 8, 6, "png");
    EXPECT_EQ(second, first);
    EXPECT_EQ(parse_result(first).out, second_out);
}

}  // namespace
