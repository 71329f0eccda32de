/*
 * Checks how an ICC profile is split into JPEG APP2 segments and put into a finished file. A small
 * marker reader written here takes the results apart, so the code under test does not vouch for
 * itself; Pillow, exiftool and ffmpeg then read the written files as outside witnesses. Further
 * tests replace an existing profile and feed in damaged or shortened files, which must be refused
 * or handled whole. Several sums rest on one layout: up to 65519 profile bytes per segment, plus
 * 18 bytes around them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/picture.h"
#include "formats/jpeg_meta.h"
#include "ops/icc_chunks.h"
#include "support/ff_fixture.h"
#include "support/fixtures.h"
#include "support/icc_fixture.h"
#include "support/image_io.h"
#include "support/pil_probe.h"
#include "support/tool_run.h"

namespace {

// Takes the pointer and length that the functions under test hand out and frees the buffer at the
// end of the scope, so it must come from malloc. Do not copy the struct itself, as both copies
// would free the same buffer; copy() gives independent bytes, or none for a null pointer.
struct owned_block {
    unsigned char* p = nullptr;
    size_t n = 0;
    ~owned_block() { free(p); }
    bytes copy() const { return p ? bytes(p, p + n) : bytes{}; }
};

struct segment {
    unsigned marker;
    bytes body;  // after the length field
};

// The marker segments from SOI to SOS, read without the code under test.
std::vector<segment> header_segments(const bytes& j)
{
    std::vector<segment> out;
    // Starts behind the two bytes of SOI. The length field counts its own two bytes but not the
    // marker, so a segment ends at at + 2 + len and its body has len - 2 bytes.
    size_t at = 2;
    while (at + 4 <= j.size() && j[at] == 0xFF) {
        const unsigned m = j[at + 1];
        const size_t len = (j[at + 2] << 8) | j[at + 3];
        if (at + 2 + len > j.size()) break;
        out.push_back({m, bytes(j.begin() + at + 4, j.begin() + at + 2 + len)});
        // SOS is kept as the last entry. Compressed data follows it, which is not a chain of
        // segments with lengths.
        if (m == 0xDA) break;
        at += 2 + len;
    }
    return out;
}

bool is_icc(const segment& s)
{
    // The 12 bytes compared are the 11 letters and their terminating zero. The sequence number and
    // the count follow, making 14 bytes before the profile data.
    return s.marker == 0xE2 && s.body.size() >= 14 && memcmp(s.body.data(), "ICC_PROFILE", 12) == 0;
}

bytes synthetic(size_t n)
{
    bytes b(n);
    // The second term breaks up the pattern, which would otherwise repeat every 256 bytes, so that
    // misplaced data shows.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + i / 977);
    return b;
}

TEST(JpegIccSegments, ChunkedWithSequenceAndCount)
{
    // One byte, exactly one full segment, one byte more than that, and a size that takes four. A
    // segment length is at most 65535; less 2 for the length field and 14 for the heading this
    // leaves 65519.
    for (size_t n : {size_t{1}, size_t{65519}, size_t{65520}, size_t{200000}}) {
        SCOPED_TRACE(n);
        const bytes icc = synthetic(n);
        owned_block out;
        ASSERT_TRUE(jpeg_build_icc_segments(icc.data(), icc.size(), &out.p, &out.n));
        // SOI in front and an empty SOS behind make the bare segments readable as a header. That
        // SOS is the extra one in the size check below.
        bytes fake = {0xFF, 0xD8};
        fake.insert(fake.end(), out.p, out.p + out.n);
        fake.insert(fake.end(), {0xFF, 0xDA, 0x00, 0x02});
        const std::vector<segment> segs = header_segments(fake);
        // Rounds up: 65519 bytes give 1 and 65520 give 2.
        const size_t count = (n + 65518) / 65519;
        ASSERT_EQ(segs.size(), count + 1);
        bytes joined;
        for (size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(is_icc(segs[i]));
            EXPECT_EQ(segs[i].body[12], i + 1);
            EXPECT_EQ(segs[i].body[13], count);
            EXPECT_LE(segs[i].body.size() - 14, 65519u);
            joined.insert(joined.end(), segs[i].body.begin() + 14, segs[i].body.end());
        }
        EXPECT_TRUE(joined == icc);
        // Each segment adds 2 bytes of marker, 2 of length and 14 of heading.
        EXPECT_EQ(out.n, n + 18 * count);
    }
    owned_block out;
    clear_error();
    EXPECT_FALSE(jpeg_build_icc_segments(nullptr, 0, &out.p, &out.n));
    EXPECT_STREQ(error_text(), "jpeg: empty icc profile");
    // Sequence number and count are single bytes, so 255 full segments are the limit; this is one
    // byte over it, and the profile after it just fits.
    const bytes too_many = synthetic(255 * 65519 + 1);
    EXPECT_FALSE(jpeg_build_icc_segments(too_many.data(), too_many.size(), &out.p, &out.n));
    EXPECT_STREQ(error_text(), "jpeg: icc profile needs more than 255 segments");
    const bytes most = synthetic(255 * 65519);
    ASSERT_TRUE(jpeg_build_icc_segments(most.data(), most.size(), &out.p, &out.n));
    // The last segment is full, so its data starts 65519 bytes before the end, with the count just
    // before that and the sequence number before the count.
    EXPECT_EQ(out.p[out.n - 65519 - 2], 255);
}

struct jpeg_source {
    const char* name;
    std::string path;
    bytes file;
};

TEST(JpegAddIcc, ProfilesArriveWholeForPillowExiftoolAndPixmillsScan)
{
    temp_dir dir;
    const int w = 16, h = 8;
    const bytes rgb = pattern_pixels(w, h, 3);
    std::vector<jpeg_source> sources;
    const std::string stb = dir.file("stb.jpg");
    ASSERT_TRUE(write_jpeg(stb, w, h, 3, rgb));
    sources.push_back({"stb", stb, read_file(stb)});
    const std::string ff = dir.file("ff.jpg");
    ASSERT_TRUE(write_ff_image(ff, "image2pipe", "mjpeg", "yuvj444p", w, h, rgb_to_rgba(rgb)));
    sources.push_back({"ffmpeg", ff, read_file(ff)});
    const std::string tagged = dir.file("tagged.jpg");
    ASSERT_TRUE(write_jpeg(tagged, w, h, 3, rgb));
    ASSERT_EQ(run_tool("exiftool -q -n -overwrite_original -Orientation=6 " + sh_quote(tagged), dir).status, 0);
    // The file is read only after exiftool has rewritten it, so that the bytes in memory include
    // the new tag.
    sources.push_back({"with exif", tagged, read_file(tagged)});

    const struct {
        const char* name;
        bytes icc;
        const char* desc;
    } profiles[] = {
        {"display p3", make_display_p3_profile(), "Display P3"},
        {"two segments", make_large_profile(100000), "Display P3"},
        {"three segments", make_large_profile(140000), "Display P3"},
    };
    for (const auto& src : sources)
        for (const auto& prof : profiles) {
            SCOPED_TRACE(std::string(src.name) + ", " + prof.name);
            owned_block out;
            ASSERT_TRUE(jpeg_add_icc(src.file.data(), src.file.size(), prof.icc.data(), prof.icc.size(), &out.p,
                                     &out.n))
                << error_text();
            const bytes file = out.copy();
            // Whatever APP0/APP1 led the file still leads it, the profile follows.
            const std::vector<segment> before = header_segments(src.file), after = header_segments(file);
            // Counts the APP0 and APP1 segments at the front; the profile is expected at exactly
            // this index in the new file.
            size_t lead = 0;
            while (lead < before.size() && (before[lead].marker == 0xE0 || before[lead].marker == 0xE1)) ++lead;
            const size_t chunks = (prof.icc.size() + 65518) / 65519;
            ASSERT_EQ(after.size(), before.size() + chunks);
            for (size_t i = 0; i < lead; ++i) EXPECT_EQ(after[i].body, before[i].body);
            for (size_t i = 0; i < chunks; ++i) EXPECT_TRUE(is_icc(after[lead + i]));
            EXPECT_EQ(0, memcmp(file.data() + file.size() - 2, "\xFF\xD9", 2));

            const std::string path = dir.file("out.jpg");
            ASSERT_TRUE(write_file(path, file));
            const pil_picture pil = pil_read(path, dir);
            ASSERT_TRUE(pil.ok) << pil.error;
            EXPECT_TRUE(pil.icc == prof.icc);
            const cli_run ex = run_tool("exiftool -s3 -ProfileDescription " + sh_quote(path), dir);
            EXPECT_EQ(ex.out, std::string(prof.desc) + "\n") << ex.err;
            // Adding a profile changes the header only, so the decoded pixels must equal those of
            // the source file.
            const decoded_image a = ff_read_image(path);
            const decoded_image b = ff_read_image(src.path);
            ASSERT_TRUE(a.ok);
            EXPECT_TRUE(a.rgba == b.rgba);
            // pixmill's reader keeps a profile of up to two segments.
            if (chunks <= 2) {
                metadata meta;
                jpeg_scan_metadata(path.c_str(), &meta);
                const unsigned char* icc = meta.icc.data.get();
                EXPECT_TRUE(icc && bytes(icc, icc + meta.icc.len) == prof.icc);
            }
        }
}

TEST(JpegAddIcc, AnOldProfileIsReplacedAndDamagedFilesRefused)
{
    temp_dir dir;
    const std::string path = dir.file("a.jpg");
    ASSERT_TRUE(write_jpeg(path, 8, 8, 3, pattern_pixels(8, 8, 3)));
    const bytes base = read_file(path);
    const bytes adobe = make_adobe_rgb_profile();
    const bytes p3 = make_display_p3_profile();
    owned_block first, second;
    clear_error();
    EXPECT_FALSE(jpeg_add_icc(base.data(), base.size(), adobe.data(), 0, &first.p, &first.n));
    EXPECT_STREQ(error_text(), "jpeg: empty icc profile");
    // This profile needs two segments and its replacement one, so a leftover second segment would
    // show in the count and in the file size.
    const bytes big = make_large_profile(90000);
    ASSERT_TRUE(jpeg_add_icc(base.data(), base.size(), big.data(), big.size(), &first.p, &first.n));
    ASSERT_TRUE(jpeg_add_icc(first.p, first.n, adobe.data(), adobe.size(), &second.p, &second.n));
    const bytes file = second.copy();
    size_t icc_segments = 0;
    for (const auto& s : header_segments(file)) icc_segments += is_icc(s) ? 1 : 0;
    EXPECT_EQ(icc_segments, 1u);
    EXPECT_EQ(file.size(), base.size() + adobe.size() + 18);
    ASSERT_TRUE(write_file(path, file));
    const pil_picture pil = pil_read(path, dir);
    ASSERT_TRUE(pil.ok) << pil.error;
    EXPECT_TRUE(pil.icc == adobe);

    // Four kinds of damage: a wrong second byte in SOI, a header that ends early, a segment length
    // past the end, and intact segments that never reach an SOS.
    bytes no_soi = base;
    no_soi[1] = 0xD9;
    bytes cut_header(base.begin(), base.begin() + 30);
    bytes bad_length = base;
    bad_length[4] = 0xFF;  // APP0's length beyond the file
    bytes no_sos = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9};
    for (const bytes* b : {&no_soi, &cut_header, &bad_length, &no_sos}) {
        owned_block out;
        clear_error();
        EXPECT_FALSE(jpeg_add_icc(b->data(), b->size(), p3.data(), p3.size(), &out.p, &out.n));
        EXPECT_STREQ(error_text(), "jpeg: damaged file");
        // A refusal must leave the output pointer null, so the caller has nothing to free.
        EXPECT_EQ(out.p, nullptr);
    }
    // Cut at every length within the header: refused or whole, never a read past the cut.
    for (size_t n = 0; n < 700 && n < base.size(); ++n) {
        // The block is exactly as long as the cut, so a memory checker can catch a read past it.
        // malloc(0) may return null, hence at least one byte.
        unsigned char* cut = static_cast<unsigned char*>(malloc(n ? n : 1));
        memcpy(cut, base.data(), n);
        owned_block out;
        if (jpeg_add_icc(cut, n, p3.data(), p3.size(), &out.p, &out.n)) {
            // A cut behind the header may be accepted; then all n bytes must still be there, plus
            // the profile in a single segment.
            EXPECT_EQ(out.n, n + p3.size() + 18);
        }
        free(cut);
    }
}

}  // namespace
