// The RAW guard: cut IIQ-style files never reach the LibRaw loops that do
// not end, and files whose raster is missing fail instead of giving
// pictures made of heap bytes. Every file is made in code.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "core/error.h"
#include "core/handles.h"
#include "decode/engines.h"
#include "decode/raw_guard.h"
#include "support/dng_fixture.h"
#include "support/fixtures.h"
#include "support/raw_guard_fixture.h"

namespace {

bytes prefix(const bytes& b, int64_t n) { return bytes(b.begin(), b.begin() + n); }

struct decoded {
    imgbuf img{};
    decoded() { memset(&img, 0, sizeof img); }
    ~decoded() { imgbuf_release(&img); }
    decoded(const decoded&) = delete;
    decoded& operator=(const decoded&) = delete;
};

// LibRaw's own developed picture, with no guard in between.
bytes libraw_pixels(const std::string& path)
{
    libraw_ptr raw(libraw_init(0));
    if (!raw || libraw_open_file(raw.get(), path.c_str()) != 0) return {};
    if (libraw_unpack(raw.get()) != 0 || libraw_dcraw_process(raw.get()) != 0) return {};
    int err = 0;
    libraw_image_ptr image(libraw_dcraw_make_mem_image(raw.get(), &err));
    if (!image || err) return {};
    return bytes(image->data, image->data + image->data_size);
}

// The verdicts follow from where the fixture puts the serial text and the
// calibration directory's count, and match what LibRaw does with each cut
// (the child-process tests below run LibRaw on them).
TEST(RawGuardHang, JudgesEveryCutOfTheIiqFileAsLibRawWalksIt)
{
    temp_dir dir;
    const std::string path = dir.file("cut.iiq");
    const bytes whole = iiq_file();
    ASSERT_EQ(static_cast<int64_t>(whole.size()), k_iiq_size);
    for (int64_t n = 0; n <= k_iiq_size; ++n) {
        ASSERT_TRUE(write_file(path, prefix(whole, n)));
        const bool readable = n >= k_iiq_min_size;
        // Identification walks the calibration directory when the serial
        // text is not in the file, and the count it then reads is not.
        EXPECT_EQ(raw_file_would_hang(path.c_str(), raw_use::identify),
                  readable && n <= k_iiq_serial_at)
            << "cut at " << n;
        // Processing walks it whenever it has a length.
        EXPECT_EQ(raw_file_would_hang(path.c_str(), raw_use::develop),
                  readable && n < k_iiq_calibration_count_end)
            << "cut at " << n;
    }
}

TEST(RawGuardHang, JudgesTheCalibrationCountOfAWholeFile)
{
    temp_dir dir;
    const std::string path = dir.file("whole.iiq");
    struct row {
        uint32_t count;
        bool develop_hangs;
    };
    for (const row r : {row{0, false}, row{40, false}, row{8192, false}, row{8193, true},
                        row{0xffffffffu, true}}) {
        ASSERT_TRUE(write_file(path, iiq_file(r.count)));
        // The serial text is there, so identification skips the directory.
        EXPECT_FALSE(raw_file_would_hang(path.c_str(), raw_use::identify)) << r.count;
        EXPECT_EQ(raw_file_would_hang(path.c_str(), raw_use::develop), r.develop_hangs) << r.count;
    }
    EXPECT_FALSE(raw_file_would_hang(dir.file("absent.iiq").c_str(), raw_use::identify));
}

// One run of the pixmill command in a child process that an alarm ends if
// it does not return by itself.
struct child_result {
    bool returned = false;  // exited by itself (no alarm, no crash)
    int status = -1;
    std::string err;
};

constexpr unsigned k_child_alarm_seconds = 30;

child_result run_cli_with_alarm(const std::vector<std::string>& args, const temp_dir& dir)
{
    child_result r;
    const std::string err_path = dir.file("child-stderr.txt");
    std::vector<char*> argv;
    std::string cli = PIXMILL_CLI;
    argv.push_back(cli.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        const int out = open("/dev/null", O_WRONLY);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(120);
        alarm(k_child_alarm_seconds);  // survives the exec
        execv(argv[0], argv.data());
        _exit(121);
    }
    int w = 0;
    if (waitpid(pid, &w, 0) != pid) return r;
    r.returned = WIFEXITED(w);
    r.status = r.returned ? WEXITSTATUS(w) : -1;
    const bytes e = read_file(err_path);
    r.err.assign(e.begin(), e.end());
    return r;
}

enum class route { probe, convert };

std::vector<std::string> route_args(route via, const std::string& in, const temp_dir& dir)
{
    if (via == route::probe) return {"probe", in};
    return {"convert", in, dir.file("out.png")};
}

void PrintTo(route via, std::ostream* os) { *os << (via == route::probe ? "probe" : "convert"); }

class RawGuardChild : public ::testing::TestWithParam<route> {};

// Every cut from the shortest LibRaw reads to the end of the calibration
// count, where LibRaw itself loops for hours, returns with a message.
TEST_P(RawGuardChild, EveryCutOfTheIiqFileReturns)
{
    temp_dir dir;
    const std::string path = dir.file("cut.iiq");
    const bytes whole = iiq_file();
    for (int64_t n = k_iiq_min_size; n <= k_iiq_calibration_count_end; ++n) {
        ASSERT_TRUE(write_file(path, prefix(whole, n)));
        const child_result r = run_cli_with_alarm(route_args(GetParam(), path, dir), dir);
        ASSERT_TRUE(r.returned) << "no return for the cut at " << n;
        // Past the serial text identification ends and the probe succeeds;
        // no cut holds the raster, so no conversion does.
        const bool identified = n > k_iiq_serial_at;
        EXPECT_EQ(r.status, GetParam() == route::probe && identified ? 0 : 1) << "cut at " << n;
        if (!identified) {
            EXPECT_NE(r.err.find("libraw: damaged header in '" + path + "'"), std::string::npos)
                << "cut at " << n << ": " << r.err;
        }
    }
}

// The whole file is read as before; with a calibration count LibRaw would
// loop on while processing, only the conversion (which processes) fails.
TEST_P(RawGuardChild, WholeIiqFilesReturn)
{
    temp_dir dir;
    const std::string good = dir.file("good.iiq");
    const std::string bad = dir.file("bad.iiq");
    ASSERT_TRUE(write_file(good, iiq_file()));
    ASSERT_TRUE(write_file(bad, iiq_file(0xffffffffu)));
    const child_result g = run_cli_with_alarm(route_args(GetParam(), good, dir), dir);
    ASSERT_TRUE(g.returned);
    EXPECT_EQ(g.status, 0) << g.err;
    const child_result b = run_cli_with_alarm(route_args(GetParam(), bad, dir), dir);
    ASSERT_TRUE(b.returned);
    if (GetParam() == route::probe) {
        EXPECT_EQ(b.status, 0) << b.err;
    } else {
        EXPECT_EQ(b.status, 1);
        EXPECT_NE(b.err.find("libraw: damaged header in '" + bad + "'"), std::string::npos) << b.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, RawGuardChild, ::testing::Values(route::probe, route::convert),
                         [](const ::testing::TestParamInfo<route>& p) {
                             return p.param == route::probe ? "probe" : "convert";
                         });

// Files whose raster is (partly) missing or that LibRaw reports as corrupt
// fail with a data error; complete files decode exactly as LibRaw develops
// them; a file LibRaw cannot unpack keeps that message.
struct raster_case {
    const char* name;
    bytes (*make)();
    const char* message;  // nullptr: decodes like LibRaw
};

bytes rw2_complete() { return rw2_file(k_rw2_raster_needed); }
bytes rw2_longer() { return rw2_file(k_rw2_raster_needed + 5000); }
bytes rw2_one_byte_short() { return rw2_file(k_rw2_raster_needed - 1); }
bytes rw2_without_raster() { return rw2_file(0); }
// Bytes after the raster keep LibRaw's stream short of its end, where a
// data error would abort the unpacking instead of being reported.
bytes rw2_noise() { return rw2_file(k_rw2_raster_needed + 8192, rw2_fill::noise); }
bytes dng_strip_stub() { return dng_lossless_stub(false); }
bytes dng_tiles_past_end() { return dng_lossless_stub(true); }
bytes iiq_whole() { return iiq_file(); }
bytes iiq_raster_cut() { return prefix(iiq_file(), k_iiq_size - 1); }
bytes dng_uncompressed()
{
    temp_dir dir;
    const std::string p = dir.file("plain.dng");
    return write_dng(p, {.width = 40, .height = 30}) ? read_file(p) : bytes{};
}

const raster_case k_raster_cases[] = {
    {"Rw2Complete", rw2_complete, nullptr},
    {"Rw2WithTrailingBytes", rw2_longer, nullptr},
    {"Rw2OneByteShort", rw2_one_byte_short, "libraw: data error in '"},
    {"Rw2WithoutRaster", rw2_without_raster, "libraw: data error in '"},
    {"Rw2CorruptSamples", rw2_noise, "libraw: data error in '"},
    {"DngStripWithoutJpeg", dng_strip_stub, "libraw: data error in '"},
    {"DngTilesPastTheEnd", dng_tiles_past_end, "libraw: data error in '"},
    {"DngUncompressed", dng_uncompressed, nullptr},
    {"IiqWhole", iiq_whole, nullptr},
    {"IiqRasterCut", iiq_raster_cut, "libraw: unpack failed for '"},
};

void PrintTo(const raster_case& c, std::ostream* os) { *os << c.name; }

class RawGuardRaster : public ::testing::TestWithParam<raster_case> {};

TEST_P(RawGuardRaster, DecodesOrFailsWithTheRightMessage)
{
    const raster_case& c = GetParam();
    temp_dir dir;
    const std::string ext = c.name[0] == 'R' ? ".rw2" : c.name[0] == 'D' ? ".dng" : ".iiq";
    const std::string path = dir.file(std::string("input") + ext);
    const bytes data = c.make();
    ASSERT_FALSE(data.empty());
    ASSERT_TRUE(write_file(path, data));

    decoded d;
    clear_error();
    const int ok = raw_decode(path.c_str(), &d.img);
    if (c.message) {
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(std::string(c.message) + path + "'", error_text());
        EXPECT_EQ(d.img.pixels, nullptr);
        return;
    }
    ASSERT_EQ(ok, 1) << error_text();
    EXPECT_TRUE(error_is_empty());
    const bytes want = libraw_pixels(path);
    ASSERT_EQ(want.size(), static_cast<size_t>(d.img.width) * d.img.height * 3);
    EXPECT_EQ(0, memcmp(d.img.pixels, want.data(), want.size()));
}

INSTANTIATE_TEST_SUITE_P(Files, RawGuardRaster, ::testing::ValuesIn(k_raster_cases),
                         [](const ::testing::TestParamInfo<raster_case>& p) {
                             return std::string(p.param.name);
                         });

// The handler only counts; the verdict adds the raster check.
TEST(RawGuardRecord, FailsOnADataErrorOrAMissingRaster)
{
    raw_guard g;
    EXPECT_FALSE(raw_guard_failed(g));
    raw_guard_data_error(&g, "x", 12);
    EXPECT_EQ(g.data_errors, 1);
    EXPECT_TRUE(raw_guard_failed(g));
    raw_guard_data_error(nullptr, "x", 12);  // no record: nothing to count into
    raw_guard h;
    h.raster_missing = true;
    EXPECT_TRUE(raw_guard_failed(h));
}

}  // namespace
