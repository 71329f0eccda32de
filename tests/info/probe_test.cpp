/*
 * Checks what pixmill_probe reports, how it fails and how long the text it hands out stays valid.
 * The file extension picks one of three routes: identification through LibRaw, identification
 * through libheif, or a full decode. Fixtures are written into a temp_dir and probed, and the
 * expected JSON is built by full_decode_text or identified_text from the sides and the file's real
 * size. Each route has its own text buffer per thread and rewrites it on success, so a pointer
 * from an earlier probe shows that route's newest text, and comparing across calls needs a
 * std::string copy taken first. The error message is per thread as well.
 */
#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/picture.h"
#include "formats/registry.h"
#include "pixmill.h"
#include "support/dng_fixture.h"
#include "support/fixtures.h"
#include "support/heif_fixture.h"

namespace {

// A JPEG whose APP1 Exif segment (a little-endian TIFF header and one empty
// IFD) sits right after SOI, where the metadata scan finds it.
bool write_jpeg_with_exif(const std::string& path, int w, int h)
{
    // The plain JPEG goes to path first, is read back, and the same path is then overwritten with
    // the patched bytes.
    if (!write_jpeg(path, w, h, 3, pattern_pixels(w, h, 3))) return false;
    bytes jpg = read_file(path);
    if (jpg.size() < 2) return false;
    // Byte order mark, the number 42 and the offset 8 of the directory; then an entry count of 0
    // and a next-directory offset of 0, 14 bytes in all.
    const unsigned char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The two zeros after the FF E1 marker hold the place of the segment length, which is filled
    // in once the TIFF bytes are appended.
    bytes seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), tiff, tiff + sizeof tiff);
    // A JPEG segment length counts its own two bytes but not the marker: 10 + 14 bytes make 24, so
    // the length is 22, stored high byte first as 00 16.
    const size_t len = seg.size() - 2;
    seg[2] = static_cast<unsigned char>(len >> 8);
    seg[3] = static_cast<unsigned char>(len & 0xff);
    // Offset 2 is just behind the two SOI bytes; whatever followed them moves back by the size of
    // the segment.
    jpg.insert(jpg.begin() + 2, seg.begin(), seg.end());
    return write_file(path, jpg);
}

// The four-channel callers here all pass an alpha below 255, so their pictures have real
// transparency and the expected text says 4 channels.
bool write_png_file(const std::string& path, int w, int h, int channels, unsigned char alpha = 255)
{
    return write_png(path, w, h, channels, pattern_pixels(w, h, channels, alpha));
}

// The description a full decode must give, built from the file's real size.
std::string full_decode_text(const std::string& format, int w, int h, int channels, int exif,
                             int64_t size)
{
    // Tests compare this byte for byte, so key order and the absence of spaces are part of what is
    // checked. Bit depth, profile, engine, make and model are fixed because the fixtures on this
    // route share them.
    return "{\"format\":\"" + format + "\",\"width\":" + std::to_string(w) +
           ",\"height\":" + std::to_string(h) + ",\"channels\":" + std::to_string(channels) +
           ",\"bit_depth\":8,\"exif_present\":" + std::to_string(exif) +
           ",\"color_profile\":\"\",\"size_bytes\":" + std::to_string(size) +
           ",\"engine\":\"ffmpeg\",\"make\":\"\",\"model\":\"\"}";
}


// An identified file's description: the fixed values of the RAW (bit depth
// 14) and HEIF (8) routes.
std::string identified_text(const std::string& format, int w, int h, int bit_depth, int64_t size,
                            const std::string& engine, const std::string& make,
                            const std::string& model)
{
    // Engine, make and model go in as they are: a caller whose model holds a quote must pass it
    // already escaped for JSON. The channel count is 3 even for a HEIF file written with alpha.
    return "{\"format\":\"" + format + "\",\"width\":" + std::to_string(w) +
           ",\"height\":" + std::to_string(h) + ",\"channels\":3,\"bit_depth\":" +
           std::to_string(bit_depth) + ",\"exif_present\":0,\"color_profile\":\"\",\"size_bytes\":" +
           std::to_string(size) + ",\"engine\":\"" + engine + "\",\"make\":\"" + make +
           "\",\"model\":\"" + model + "\"}";
}

// Reads little-endian without a bounds check, so at + 1 must lie inside b. The bytes 12 01 give
// 0x0112, which is 274.
uint32_t get16(const bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t get32(const bytes& b, size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }
// Overwrites four bytes in place, low byte first, and never grows b; the caller makes sure that at
// + 3 exists.
void set32(bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Adds an Orientation tag (a camera held upright: rotate 90 degrees) to the
// single IFD of a little-endian DNG that write_dng made, moving every
// out-of-line value and the strip 12 bytes on.
bool add_dng_orientation(const std::string& path, uint16_t orientation)
{
    bytes f = read_file(path);
    // The fixed positions below hold only when the directory starts right behind the 8-byte
    // header. A file laid out differently is refused before anything is written.
    if (f.size() < 16 || get32(f, 4) != 8) return false;
    // The directory begins with a two-byte entry count at offset 8, so the 12-byte entries start
    // at offset 10.
    const uint32_t n = get16(f, 8);
    const size_t first = 10;
    // Bytes per value, indexed by TIFF type: 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL. Type 0
    // is not a TIFF type and only fills the slot.
    static const uint32_t type_size[] = {0, 1, 1, 2, 4, 8};
    // Starts out as the end of the entries, which is the right place if no tag above 274 turns up.
    // The loop also uses this value to mean "not found yet".
    size_t insert_at = first + 12 * n;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t e = first + 12 * i;
        const uint32_t tag = get16(f, e), type = get16(f, e + 2), count = get32(f, e + 4);
        // The table has no size for types from 6 on, so it can't be told whether the value is an
        // offset. Only the copy in memory has been changed so far, so the file stays as it was.
        if (type >= 6) return false;
        // A value of up to 4 bytes sits in the entry itself; a longer one is replaced by its file
        // offset. One LONG takes 4 bytes and stays, one RATIONAL takes 8 and has its offset moved.
        // Tag 273, StripOffsets, is short enough to sit in the entry but is itself a file
        // position, so it moves too.
        if (type_size[type] * count > 4 || tag == 273) set32(f, e + 8, get32(f, e + 8) + 12);
        // TIFF wants entries in ascending tag order, so the new one goes before the first tag
        // above 274. The second condition keeps later, higher tags from moving the place again.
        if (tag > 274 && insert_at == first + 12 * n) insert_at = e;
    }
    // Tag 0x0112 (274), type 3 SHORT, count 1, then the value in the low bytes of the field.
    // Orientation values run from 1 to 8, so one byte is enough.
    const unsigned char entry[12] = {0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                     static_cast<unsigned char>(orientation), 0, 0, 0};
    // Inserting comes after the loop because the loop walks the entries at their old positions.
    // From here on everything behind insert_at lies 12 bytes later, as the adjusted offsets
    // already say.
    f.insert(f.begin() + static_cast<long>(insert_at), entry, entry + 12);
    // The count must include the new entry, or a reader would take the last entry for the
    // next-directory offset.
    f[8] = static_cast<unsigned char>(n + 1);
    f[9] = static_cast<unsigned char>((n + 1) >> 8);
    return write_file(path, f);
}

// LibRaw's own identification of path: the sides and the recorded flip.
struct libraw_ident {
    // Becomes 1 only when LibRaw opened the file; otherwise the sides and the flip stay 0 and mean
    // nothing.
    int ok = 0;
    int width = 0, height = 0, flip = 0;
};
libraw_ident libraw_identify(const std::string& path)
{
    libraw_ident out;
    // A failed init returns before the close, since there is no handle to release.
    libraw_data_t* raw = libraw_init(0);
    if (!raw) return out;
    // Opening reads the metadata without unpacking the pixels, which is enough for the sides and
    // the flip.
    if (libraw_open_file(raw, path.c_str()) == LIBRAW_SUCCESS) {
        out = {1, raw->sizes.width, raw->sizes.height, raw->sizes.flip};
    }
    // Runs whether or not the file opened, because the handle from libraw_init has to be released
    // either way.
    libraw_close(raw);
    return out;
}

// ---------------------------------------------------------------------------
// The full-decode route: the shape of the text and the extension taken.

TEST(ProbeFullDecode, PngWithAlphaGivesTheWholeDescription)
{
    temp_dir dir;
    const std::string path = dir.file("shot.png");
    ASSERT_TRUE(write_png_file(path, 64, 48, 4, 128));
    const char* result = nullptr;
    ASSERT_EQ(pixmill_probe(path.c_str(), &result), 1) << pixmill_last_error();
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, full_decode_text("png", 64, 48, 4, 0, file_size(path)).c_str());
    // A successful probe leaves an empty message, not the one of an earlier failure.
    EXPECT_STREQ(pixmill_last_error(), "");
}

// One row of the table. The expected channels and exif_present are not stored but derived from
// kind in the test, so a new kind needs a branch in the switch and a look at both conditions below
// it.
struct full_case {
    const char* name;
    const char* rel;       // made under the temp dir; may hold a directory
    const char* format;    // the extension the probe must report
    int kind;              // 0: RGB PNG, 1: RGBA PNG, 2: JPEG, 3: JPEG with EXIF
};

// Test names and failure output show the case by its name.
void PrintTo(const full_case& c, std::ostream* os) { *os << c.name; }

class ProbeFullDecodeCases : public ::testing::TestWithParam<full_case> {};

TEST_P(ProbeFullDecodeCases, ReportsExtensionChannelsAndExif)
{
    const full_case& c = GetParam();
    temp_dir dir;
    const std::string path = dir.file(c.rel);
    // Only the part before the last slash is created, and mkdir makes a single level:
    // "old.set/picture" needs "old.set", while a deeper path would fail here.
    const size_t slash = std::string(c.rel).rfind('/');
    if (slash != std::string::npos) {
        ASSERT_EQ(mkdir(dir.file(std::string(c.rel, slash)).c_str(), 0755), 0);
    }
    // Unequal sides make a swap of width and height visible in the text.
    const int w = 21, h = 13;
    switch (c.kind) {
        case 0: ASSERT_TRUE(write_png_file(path, w, h, 3)); break;
        case 1: ASSERT_TRUE(write_png_file(path, w, h, 4, 7)); break;
        case 2: ASSERT_TRUE(write_jpeg(path, w, h, 3, pattern_pixels(w, h, 3))); break;
        default: ASSERT_TRUE(write_jpeg_with_exif(path, w, h)); break;
    }
    const char* result = nullptr;
    ASSERT_EQ(pixmill_probe(path.c_str(), &result), 1) << pixmill_last_error();
    const int channels = c.kind == 1 ? 4 : 3;
    const int exif = c.kind == 3 ? 1 : 0;
    EXPECT_STREQ(result, full_decode_text(c.format, w, h, channels, exif, file_size(path)).c_str());
}

// The extension is whatever follows the last dot of the whole path, in lower case and cut to 15
// characters: the 18 letters A to R come back as a to o. A dot in a directory name counts, which
// gives "set/picture", so the no_dot row also relies on the temp directory's own path having no
// dot.
INSTANTIATE_TEST_SUITE_P(
    Paths, ProbeFullDecodeCases,
    ::testing::Values(full_case{"rgb_png", "a.png", "png", 0},
                      full_case{"upper_case_ext", "A.PNG", "png", 1},
                      full_case{"no_dot", "picture", "", 0},
                      full_case{"dot_in_directory", "old.set/picture", "set/picture", 1},
                      full_case{"long_ext_cut_and_lowered", "img.ABCDEFGHIJKLMNOPQR", "abcdefghijklmno", 0},
                      full_case{"jpeg_without_exif", "p.jpg", "jpg", 2},
                      full_case{"jpg_with_exif", "p.jpg", "jpg", 3},
                      full_case{"jpeg_ext_with_exif", "p.JPEG", "jpeg", 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Failures: message per route, nothing handed out.

struct fail_case {
    const char* name;
    const char* rel;      // under the temp dir
    const char* content;  // written as text; null: the file does not exist
    const char* prefix;   // the message is prefix + "'" + path + "'"; null: the decoder's own
};

// Test names and failure output show the case by its name.
void PrintTo(const fail_case& c, std::ostream* os) { *os << c.name; }

class ProbeFailures : public ::testing::TestWithParam<fail_case> {};

TEST_P(ProbeFailures, FailWithTheRoutesMessage)
{
    const fail_case& c = GetParam();
    temp_dir dir;
    const std::string path = dir.file(c.rel);
    // An empty string is not null, so the empty_dng row gets a file of zero bytes, while the
    // missing rows get no file.
    if (c.content) {
        ASSERT_TRUE(write_text(path, c.content));
    }
    std::string want;
    if (c.prefix) {
        want = std::string(c.prefix) + "'" + path + "'";
    } else {
        // The decoder's own message for this file, as decode_file leaves it.
        picture img;
        metadata meta;
        // Clearing first makes sure that the message read below comes from this decode. It is
        // copied into want before the probe runs, because the probe uses the same error slot.
        clear_error();
        ASSERT_EQ(decode_file(path.c_str(), &img, &meta), 0);
        want = error_text();
        ASSERT_FALSE(want.empty());
    }
    // Both sides are const char pointers, so the later check compares addresses: it fails if the
    // probe stores null or any other address on failure.
    const char* sentinel = "untouched";
    const char* result = sentinel;
    EXPECT_EQ(pixmill_probe(path.c_str(), &result), 0);
    EXPECT_EQ(result, sentinel);
    EXPECT_EQ(pixmill_last_error(), want);
}

// A RAW or HEIF extension settles the route even if the content is plain text or the file is
// absent; the probe does not fall back to the decoder. Rows with a null prefix take the
// full-decode route.
INSTANTIATE_TEST_SUITE_P(
    Routes, ProbeFailures,
    ::testing::Values(fail_case{"text_named_nef", "notes.nef", "just some notes\n", "libraw: cannot identify "},
                      fail_case{"missing_nef", "gone.nef", nullptr, "libraw: cannot identify "},
                      fail_case{"empty_dng", "empty.DNG", "", "libraw: cannot identify "},
                      fail_case{"text_named_heic_upper", "photo.HEIC", "not a heif\n", "heif: cannot identify "},
                      fail_case{"missing_heif", "gone.heif", nullptr, "heif: cannot identify "},
                      fail_case{"missing_avif", "clip.avif", nullptr, "heif: cannot identify "},
                      fail_case{"missing_png", "a.png", nullptr, nullptr},
                      fail_case{"text_named_png", "b.png", "not a png at all\n", nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ProbeRefusals, EmptyOrNullPathIsRefused)
{
    const char* sentinel = "untouched";
    // The cast gives the null element the type const char*, so both list elements agree and the
    // loop type can be deduced.
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        const char* result = sentinel;
        EXPECT_EQ(pixmill_probe(path, &result), 0);
        EXPECT_EQ(result, sentinel);
        EXPECT_STREQ(pixmill_last_error(), "in must be non-empty");
    }
}

TEST(ProbeRefusals, SuccessEmptiesTheErrorSlot)
{
    temp_dir dir;
    const std::string good = dir.file("a.png");
    ASSERT_TRUE(write_png_file(good, 4, 4, 3));
    // A missing RAW file serves as the failure that fills the slot. The assertion after it
    // matters: with an empty slot the final check would prove nothing.
    EXPECT_EQ(pixmill_probe(dir.file("x.nef").c_str(), nullptr), 0);
    ASSERT_STRNE(pixmill_last_error(), "");
    EXPECT_EQ(pixmill_probe(good.c_str(), nullptr), 1);
    EXPECT_STREQ(pixmill_last_error(), "");
}

// An extension that is not UTF-8 cannot be written as JSON: the probe fails
// without a message and hands nothing out.
TEST(ProbeRefusals, ExtensionThatIsNotUtf8FailsWithoutText)
{
    temp_dir dir;
    const std::string good = dir.file("a.png");
    // The bytes FF and FE cannot occur in UTF-8. The file itself holds a valid PNG, so the decode
    // is not what fails.
    const std::string odd = dir.file("b.\xff\xfe");
    ASSERT_TRUE(write_png_file(good, 5, 5, 3));
    ASSERT_TRUE(write_png_file(odd, 6, 6, 3));
    const char* first = nullptr;
    ASSERT_EQ(pixmill_probe(good.c_str(), &first), 1);
    // Copied because first points into the thread's buffer; the last check uses the copy to show
    // that the failed probe did not touch that buffer.
    const std::string before = first;
    const char* result = nullptr;
    EXPECT_EQ(pixmill_probe(odd.c_str(), &result), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_STREQ(pixmill_last_error(), "");
    EXPECT_EQ(before, first);
}

// ---------------------------------------------------------------------------
// The thread's full-decode buffer.

TEST(ProbeBuffers, NullResultOutStillWritesTheBuffer)
{
    temp_dir dir;
    const std::string a = dir.file("a.png"), b = dir.file("b.png");
    ASSERT_TRUE(write_png_file(a, 10, 11, 3));
    // Size, channel count and file differ from the first picture, so the two descriptions cannot
    // be confused.
    ASSERT_TRUE(write_png_file(b, 12, 13, 4, 0));
    const char* first = nullptr;
    ASSERT_EQ(pixmill_probe(a.c_str(), &first), 1);
    EXPECT_EQ(pixmill_probe(b.c_str(), nullptr), 1);
    // A second full decode rewrites the same buffer, even with nowhere to
    // store its address.
    EXPECT_STREQ(first, full_decode_text("png", 12, 13, 4, 0, file_size(b)).c_str());
    const char* again = nullptr;
    ASSERT_EQ(pixmill_probe(a.c_str(), &again), 1);
    // Compares addresses: the third decode hands out the same buffer as the first, and the text
    // check below then reads the new content through the old pointer.
    EXPECT_EQ(again, first);
    EXPECT_STREQ(first, full_decode_text("png", 10, 11, 3, 0, file_size(a)).c_str());
}

TEST(ProbeBuffers, FailuresOnEveryRouteLeaveTheTextAlone)
{
    temp_dir dir;
    const std::string good = dir.file("a.png");
    ASSERT_TRUE(write_png_file(good, 9, 8, 3));
    ASSERT_TRUE(write_text(dir.file("bad.png"), "nope"));
    ASSERT_TRUE(write_text(dir.file("bad.nef"), "nope"));
    ASSERT_TRUE(write_text(dir.file("bad.heic"), "nope"));
    const char* kept = nullptr;
    ASSERT_EQ(pixmill_probe(good.c_str(), &kept), 1);
    // kept points at the live buffer, so comparing it with itself later would show nothing; the
    // copy holds the text as it was.
    const std::string before = kept;
    // Covers unreadable content on all three routes, and an absent file on the libheif and
    // full-decode routes.
    for (const char* name : {"bad.png", "bad.nef", "bad.heic", "missing.avif", "missing.jpg"}) {
        const char* result = kept;
        EXPECT_EQ(pixmill_probe(dir.file(name).c_str(), &result), 0) << name;
        EXPECT_EQ(result, kept) << name;
        EXPECT_EQ(before, kept) << name;
    }
}

// ---------------------------------------------------------------------------
// The identification routes: RAW through LibRaw, HEIC/HEIF/AVIF through
// libheif, with their fixed values.

TEST(ProbeRaw, DngIsIdentifiedWithMakeModelAndDepth14)
{
    temp_dir dir;
    const std::string path = dir.file("IMG_0001.DNG");
    dng_params params;
    params.width = 40;
    params.height = 30;
    params.make = "Pixmill Optics";
    // The escapes belong to the C++ literal: the file gets two bare quote characters, and the
    // expected text below has a backslash before each.
    params.model = "PX-7 \"Mk II\"";
    ASSERT_TRUE(write_dng(path, params));
    const char* result = nullptr;
    ASSERT_EQ(pixmill_probe(path.c_str(), &result), 1) << pixmill_last_error();
    // The quote in the model comes back escaped.
    EXPECT_STREQ(result, identified_text("dng", 40, 30, 14, file_size(path), "libraw", "Pixmill Optics",
                                         "PX-7 \\\"Mk II\\\"")
                             .c_str());
}

TEST(ProbeRaw, PortraitShotKeepsUnrotatedSides)
{
    temp_dir dir;
    const std::string path = dir.file("tall.dng");
    dng_params params;
    params.width = 48;
    params.height = 32;
    ASSERT_TRUE(write_dng(path, params));
    // Orientation 6 asks for a quarter turn, so a viewer would show 32x48. The probe must still
    // give the stored 48x32.
    ASSERT_TRUE(add_dng_orientation(path, 6));
    // LibRaw is asked first to prove that the patched tag is seen. Without a recorded flip the
    // size check would pass and say nothing about rotation.
    const libraw_ident id = libraw_identify(path);
    ASSERT_EQ(id.ok, 1);
    ASSERT_NE(id.flip, 0) << "the fixture must record a rotation";
    const char* result = nullptr;
    ASSERT_EQ(pixmill_probe(path.c_str(), &result), 1) << pixmill_last_error();
    EXPECT_STREQ(result, identified_text("dng", 48, 32, 14, file_size(path), "libraw", params.make,
                                         params.model)
                             .c_str());
}

// The whole 64-bit size: a sparse DNG of 3 GiB costs no disk space.
TEST(ProbeRaw, FileOf3GiBReportsItsFullSize)
{
    temp_dir dir;
    const std::string path = dir.file("big.dng");
    ASSERT_TRUE(write_dng(path, dng_params{}));
    // The braces make the shift a 64-bit one. The result, 3221225472, is above 2147483647, the
    // largest signed 32-bit number.
    const int64_t big = int64_t{3} << 30;
    // Growing a file with truncate adds zeros at the end, so the DNG at its start stays readable.
    ASSERT_EQ(truncate(path.c_str(), big), 0);
    const char* result = nullptr;
    ASSERT_EQ(pixmill_probe(path.c_str(), &result), 1) << pixmill_last_error();
    // The colon before and the comma after the number make sure the whole value matches, not a
    // part of a longer one.
    EXPECT_NE(strstr(result, "\"size_bytes\":3221225472,"), nullptr) << result;
}

TEST(ProbeRaw, CorruptDataPrintsNothing)
{
    temp_dir dir;
    const std::string path = dir.file("cut.dng");
    ASSERT_TRUE(write_dng(path, dng_params{}));
    bytes f = read_file(path);
    f.resize(f.size() / 2);
    ASSERT_TRUE(write_file(path, f));
    // The capture redirects the stderr descriptor itself, so text printed by a library below the
    // probe is caught too. The probe's return value is left unchecked, as only the silence counts
    // here.
    testing::internal::CaptureStderr();
    (void)pixmill_probe(path.c_str(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct heif_case {
    const char* name;
    const char* file;
    heif_fixture_codec codec;
    int channels;  // of the pixels written; the probe always says 3
    const char* format;
};

// Test names and failure output show the case by its name.
void PrintTo(const heif_case& c, std::ostream* os) { *os << c.name; }

class ProbeHeif : public ::testing::TestWithParam<heif_case> {};

TEST_P(ProbeHeif, PrimaryImageSizeOnly)
{
    const heif_case& c = GetParam();
    // Encoders for HEVC and AV1 are asked for separately, so the AVIF rows can run where the HEIC
    // rows are skipped, and the other way round.
    if (!heif_fixture_can_encode(c.codec)) GTEST_SKIP() << "no encoder for this codec";
    temp_dir dir;
    const std::string path = dir.file(c.file);
    const int w = 34, h = 18;
    ASSERT_TRUE(write_heif_fixture(path, c.codec, w, h, c.channels, pattern_pixels(w, h, c.channels, 90)));
    const char* result = nullptr;
    ASSERT_EQ(pixmill_probe(path.c_str(), &result), 1) << pixmill_last_error();
    EXPECT_STREQ(result, identified_text(c.format, w, h, 8, file_size(path), "libheif", "", "").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProbeHeif,
    ::testing::Values(heif_case{"upper_heic", "photo.HEIC", heif_fixture_codec::hevc, 3, "heic"},
                      heif_case{"heic_with_alpha", "alpha.heic", heif_fixture_codec::hevc, 4, "heic"},
                      heif_case{"heif", "x.heif", heif_fixture_codec::hevc, 3, "heif"},
                      heif_case{"avif", "clip.avif", heif_fixture_codec::av1, 3, "avif"},
                      heif_case{"avif_with_alpha", "clip.AVIF", heif_fixture_codec::av1, 4, "avif"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// One buffer per route: a description stays until the same route's next
// success on this thread.

TEST(ProbeBuffers, EachRouteKeepsItsOwnText)
{
    if (!heif_fixture_can_encode(heif_fixture_codec::hevc)) GTEST_SKIP() << "no HEVC encoder";
    temp_dir dir;
    const std::string dng = dir.file("a.dng"), heic = dir.file("a.heic"), png = dir.file("a.png"),
                      png2 = dir.file("b.png");
    ASSERT_TRUE(write_dng(dng, dng_params{}));
    ASSERT_TRUE(write_heif_fixture(heic, heif_fixture_codec::hevc, 16, 16, 3, pattern_pixels(16, 16, 3)));
    ASSERT_TRUE(write_png_file(png, 7, 5, 3));
    ASSERT_TRUE(write_png_file(png2, 9, 3, 3));
    const char *raw_text = nullptr, *heif_text = nullptr, *png_text = nullptr;
    ASSERT_EQ(pixmill_probe(dng.c_str(), &raw_text), 1) << pixmill_last_error();
    // Each copy is taken right after its own probe, before another route runs, so that a later
    // overwrite would show as a difference.
    const std::string raw_copy = raw_text;
    ASSERT_EQ(pixmill_probe(heic.c_str(), &heif_text), 1) << pixmill_last_error();
    const std::string heif_copy = heif_text;
    ASSERT_EQ(pixmill_probe(png.c_str(), &png_text), 1) << pixmill_last_error();
    const std::string png_copy = png_text;
    // Two const char pointers compare as addresses, which shows three separate buffers. The checks
    // that have a std::string on one side compare the text.
    EXPECT_NE(raw_text, heif_text);
    EXPECT_NE(raw_text, png_text);
    EXPECT_NE(heif_text, png_text);
    EXPECT_EQ(raw_copy, raw_text);
    EXPECT_EQ(heif_copy, heif_text);

    // Failures on the RAW and HEIF routes leave their buffers alone.
    ASSERT_TRUE(write_text(dir.file("bad.nef"), "x"));
    ASSERT_TRUE(write_text(dir.file("bad.heif"), "x"));
    const char* untouched = "untouched";
    // Shared by both failing probes, so the single check after them covers the two routes.
    const char* r = untouched;
    EXPECT_EQ(pixmill_probe(dir.file("bad.nef").c_str(), &r), 0);
    EXPECT_EQ(pixmill_probe(dir.file("bad.heif").c_str(), &r), 0);
    EXPECT_EQ(r, untouched);
    EXPECT_EQ(raw_copy, raw_text);
    EXPECT_EQ(heif_copy, heif_text);

    // A second PNG overwrites only the full-decode text.
    const char* png2_text = nullptr;
    ASSERT_EQ(pixmill_probe(png2.c_str(), &png2_text), 1);
    // Same address, new content: png_text now reads as the 9x3 picture, while png_copy still
    // describes the 7x5 one.
    EXPECT_EQ(png2_text, png_text);
    EXPECT_NE(png_copy, png_text);
    EXPECT_EQ(raw_copy, raw_text);
    EXPECT_EQ(heif_copy, heif_text);
}

// ---------------------------------------------------------------------------
// Threads: each gets its own text and its own message.

TEST(ProbeThreads, TwoThreadsKeepTheirOwnTextAndMessage)
{
    temp_dir dir;
    // What one thread needs and what it found out. Each thread writes only its own element, and
    // the main thread reads the results after the joins, so the plain flags need no lock.
    struct side {
        std::string good, bad, want_text, want_error;
        const char* address = nullptr;
        bool text_ok = true, error_ok = true;
    };
    side s[2];
    for (int i = 0; i < 2; ++i) {
        s[i].good = dir.file("t" + std::to_string(i) + ".png");
        // The two failures take different routes, so their messages differ and a shared error slot
        // would show up.
        s[i].bad = dir.file(i == 0 ? "missing.nef" : "missing.heic");
        // The second picture has real alpha (0), so it reports 4 channels.
        ASSERT_TRUE(write_png_file(s[i].good, 8 + i * 5, 6 + i * 3, 3 + i, 0));
        s[i].want_text = full_decode_text("png", 8 + i * 5, 6 + i * 3, 3 + i, 0, file_size(s[i].good));
        s[i].want_error = std::string(i == 0 ? "libraw" : "heif") + ": cannot identify '" + s[i].bad + "'";
    }
    // The two counters make the threads wait for each other: ready lets the rounds start together
    // so that they overlap, done holds both threads until the other has finished its rounds.
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    auto run = [&ready, &done](side* me) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (int round = 0; round < 40; ++round) {
            const char* result = nullptr;
            // The null test stands before the comparison because comparing a std::string with a
            // null pointer is undefined.
            if (pixmill_probe(me->good.c_str(), &result) != 1 || !result || me->want_text != result)
                me->text_ok = false;
            me->address = result;
            if (pixmill_probe(me->bad.c_str(), nullptr) != 0 || me->want_error != pixmill_last_error())
                me->error_ok = false;
            // The failure left this thread's text alone.
            if (!result || me->want_text != result) me->text_ok = false;
        }
        // Both threads' texts are alive when the addresses are taken: a
        // thread's text goes with the thread, and a later one may reuse
        // its memory.
        done.fetch_add(1);
        while (done.load() < 2) std::this_thread::yield();
    };
    std::thread a(run, &s[0]), b(run, &s[1]);
    a.join();
    b.join();
    for (const side& one : s) {
        EXPECT_TRUE(one.text_ok) << one.good;
        EXPECT_TRUE(one.error_ok) << one.bad;
    }
    EXPECT_NE(s[0].address, s[1].address);
}

}  // namespace
