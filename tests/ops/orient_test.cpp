/*
 * These tests pin down how pictures are turned upright from an EXIF orientation and how that tag
 * is read and reset in TIFF blocks and JPEG segments. The turning tests build a stored picture,
 * work out the upright one from the sides its first row and column lie on, and compare it with
 * what orient_apply writes. The tag tests build small TIFF blocks, damage or cut them, and check
 * that the reader gives 0 to 8 and that a successful reset reads back as 1. Damaged and cut blocks
 * go through exact_block, which leaves no slack behind the data. The last test checks the same
 * reading and resetting against exiftool on a real JPEG.
 */
#include "ops/orient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/picture.h"
#include "formats/jpeg_meta.h"
#include "support/exif_fixture.h"
#include "support/fixtures.h"
#include "support/tool_run.h"

namespace {

// What each EXIF value means, as the standard words it: the side of the
// shown picture where the stored row 0 lies, and where the stored column 0
// lies. Nothing below derives the expected pictures from orient.cpp's table.
enum class side { top, bottom, left, right };
struct orientation_meaning {
    int value;
    side row0;
    side col0;
};
// In each row the two sides lie on different axes, so row0 alone tells whether width and height
// swap. For example, value 6 puts row 0 down the right side with column 0 at the top, which is a
// quarter turn clockwise.
constexpr orientation_meaning k_meanings[8] = {
    {1, side::top, side::left},    {2, side::top, side::right}, {3, side::bottom, side::right},
    {4, side::bottom, side::left}, {5, side::left, side::top},  {6, side::right, side::top},
    {7, side::right, side::bottom}, {8, side::left, side::bottom},
};

// Every pixel distinct, so any misplaced one shows.
bytes numbered_pixels(int w, int h, int ch)
{
    // The size_t cast comes first so that the whole product is computed in size_t rather than int.
    bytes px(static_cast<size_t>(w) * h * ch);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Coordinates overwrite the first channels after the general fill. With two or more
            // channels the pair (x, y) names the pixel, which works because no side in k_pictures
            // exceeds 150 and so both fit in a byte.
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * ch];
            p[0] = static_cast<unsigned char>(x);
            if (ch > 1) p[1] = static_cast<unsigned char>(y);
        }
    return px;
}

// Walks the stored pixels and places each one by its distance from the named sides. Take a 5x3
// picture with value 6: the result is 3 wide and 5 high, and the stored pixel at row 0, column 4
// goes to dx = 3 - 1 - 0 = 2, dy = 4, the bottom right corner.
bytes expected_upright(const bytes& src, int w, int h, int ch, const orientation_meaning& m)
{
    const bool rows_shown_as_columns = m.row0 == side::left || m.row0 == side::right;
    const int ow = rows_shown_as_columns ? h : w;
    const int oh = rows_shown_as_columns ? w : h;
    bytes out(src.size());
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // A stored row that is shown as a row fixes dy, and one shown as a column fixes dx.
            // The stored column fixes the other coordinate, so exactly one branch sets both.
            int dx, dy;
            if (!rows_shown_as_columns) {
                dy = m.row0 == side::top ? r : oh - 1 - r;
                dx = m.col0 == side::left ? c : ow - 1 - c;
            } else {
                dx = m.row0 == side::left ? r : ow - 1 - r;
                dy = m.col0 == side::top ? c : oh - 1 - c;
            }
            // The destination row is scaled by ow and the source row by w. These differ when the
            // sides swap, and mixing them up would shear the expected picture.
            memcpy(&out[(static_cast<size_t>(dy) * ow + dx) * ch], &src[(static_cast<size_t>(r) * w + c) * ch],
                   static_cast<size_t>(ch));
        }
    return out;
}

struct picture_case {
    int w, h, ch;
};

// GoogleTest finds these overloads by argument type and uses them when it names a parameter in a
// failure message.
void PrintTo(const orientation_meaning& m, std::ostream* os) { *os << "orientation " << m.value; }
void PrintTo(const picture_case& p, std::ostream* os) { *os << p.w << "x" << p.h << "x" << p.ch; }

class OrientApply : public testing::TestWithParam<std::tuple<orientation_meaning, picture_case>> {};

TEST_P(OrientApply, EveryPixelLandsWhereTheTagSays)
{
    const auto& [m, pc] = GetParam();
    const bytes src = numbered_pixels(pc.w, pc.h, pc.ch);
    int32_t ow = 0, oh = 0;
    orient_sides(pc.w, pc.h, m.value, &ow, &oh);
    // The expected sides come from k_meanings again, so orient_sides is checked without relying on
    // its own idea of which values swap.
    const bool swapped = m.row0 == side::left || m.row0 == side::right;
    EXPECT_EQ(ow, swapped ? pc.h : pc.w);
    EXPECT_EQ(oh, swapped ? pc.w : pc.h);
    // The filler 0xEE is 238, while the first channel holds x and stays below 150. A pixel that
    // orient_apply leaves unwritten therefore cannot match by chance.
    bytes dst(src.size(), 0xEE);
    orient_apply(src.data(), pc.w, pc.h, pc.ch, m.value, dst.data());
    EXPECT_TRUE(dst == expected_upright(src, pc.w, pc.h, pc.ch, m));
}

// Small and odd; single rows and columns; sides that are not whole tiles.
const picture_case k_pictures[] = {
    {5, 3, 3}, {5, 3, 4}, {4, 7, 1}, {1, 9, 3}, {9, 1, 4}, {1, 1, 3}, {150, 67, 3}, {67, 150, 4}, {130, 129, 2},
};

// Eight meanings times nine pictures give 72 cases. Names such as o6_5x3x4 stay unique because
// channels are part of them, and they use just letters, digits and underscores, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(
    AllValues, OrientApply, testing::Combine(testing::ValuesIn(k_meanings), testing::ValuesIn(k_pictures)),
    [](const auto& i) {
        const picture_case& pc = std::get<1>(i.param);
        return "o" + std::to_string(std::get<0>(i.param).value) + "_" + std::to_string(pc.w) + "x" +
               std::to_string(pc.h) + "x" + std::to_string(pc.ch);
    });

TEST(OrientApplyNames, TheCommonNamesHoldOnATwoByTwoPicture)
{
    // A B        6 (90 clockwise): C A    8 (90 anticlockwise): B D    3: D C
    // C D                          D B                          A C       B A
    const bytes src = {'A', 'B', 'C', 'D'};
    // Each string is the shown picture read row by row. For 6, the left stored column A, C becomes
    // the top row reversed, C A, and then B, D gives D B, hence CADB.
    const struct {
        int value;
        const char* shown;
    } cases[] = {{1, "ABCD"}, {2, "BADC"}, {3, "DCBA"}, {4, "CDAB"},
                 {5, "ACBD"}, {6, "CADB"}, {7, "DBCA"}, {8, "BDAC"}};
    for (const auto& c : cases) {
        bytes dst(4);
        orient_apply(src.data(), 2, 2, 1, c.value, dst.data());
        EXPECT_EQ(std::string(dst.begin(), dst.end()), c.shown) << c.value;
    }
    bytes dst(4);
    // Values outside 1 to 8 behave like 1: the pixels are copied as they stand and the sides are
    // kept.
    for (int unknown : {0, 9, -1}) {
        orient_apply(src.data(), 2, 2, 1, unknown, dst.data());
        EXPECT_EQ(std::string(dst.begin(), dst.end()), "ABCD");
        int32_t ow = 0, oh = 0;
        // Unequal sides are needed here, since a swap would not show on the 2x2 picture.
        orient_sides(3, 2, unknown, &ow, &oh);
        EXPECT_EQ(ow, 3);
        EXPECT_EQ(oh, 2);
    }
}

TEST(ExifOrientation, ReadsEveryValueInBothByteOrders)
{
    // The range runs past both ends of the valid values, so 0, 9 and 10 must read as 0, the same
    // answer as for a missing tag.
    for (bool le : {true, false})
        for (uint16_t v = 0; v <= 10; ++v) {
            const bytes t = make_exif_tiff(le, v);
            EXPECT_EQ(exif_orientation(t.data(), t.size()), v >= 1 && v <= 8 ? v : 0) << le << " " << v;
        }
}

TEST(ExifOrientation, EntriesThatAreNotAnOrientationShort)
{
    const bool le = true;
    // An entry is tag, type, count and value bytes; 0x0112 is the orientation tag and type 3 a
    // SHORT. Values of up to four bytes sit in the entry itself, so two shorts fit there, while
    // three take six bytes and are reached through an offset. In both cases the first short
    // counts: the bytes 3, 0, 1, 0, 1, 0 give 3 in little-endian order. When the tag occurs twice,
    // the first entry wins, giving 5 rather than 2.
    const struct {
        const char* name;
        std::vector<tiff_entry> entries;
        int want;
    } cases[] = {
        {"no tag", {{0x010F, 2, 4, bytes{'a', 'b', 'c', 0}}}, 0},
        {"long instead of short", {{0x0112, 4, 1, tiff_long(le, 6)}}, 0},
        {"count zero", {{0x0112, 3, 0, tiff_short(le, 6)}}, 0},
        {"two shorts in the entry", {{0x0112, 3, 2, tiff_short(le, 6)}}, 6},
        {"three shorts at an offset", {{0x0112, 3, 3, bytes{3, 0, 1, 0, 1, 0}}}, 3},
        {"after other tags", {{0x0100, 4, 1, tiff_long(le, 640)}, {0x0101, 4, 1, tiff_long(le, 480)},
                              {0x0112, 3, 1, tiff_short(le, 8)}}, 8},
        {"first of two", {{0x0112, 3, 1, tiff_short(le, 5)}, {0x0112, 3, 1, tiff_short(le, 2)}}, 5},
    };
    for (const auto& c : cases) {
        const bytes t = make_tiff(le, c.entries);
        EXPECT_EQ(exif_orientation(t.data(), t.size()), c.want) << c.name;
    }
}

// A copy in a block of exactly n bytes, so AddressSanitizer and valgrind
// see any read past it.
struct exact_block {
    unsigned char* p;
    size_t n;
    // malloc(0) may return null, so an empty block still allocates one byte. n stays 0, and the
    // code under test is told that nothing may be read.
    exact_block(const unsigned char* src, size_t len) : p(static_cast<unsigned char*>(malloc(len ? len : 1))), n(len)
    {
        if (len) memcpy(p, src, len);
    }
    ~exact_block() { free(p); }
    // The destructor frees p, so a copied block would free the same memory twice.
    exact_block(const exact_block&) = delete;
    exact_block& operator=(const exact_block&) = delete;
};

TEST(ExifOrientation, CutShortAtEveryLength)
{
    for (bool le : {true, false}) {
        const bytes t = make_exif_tiff(le, 6);
        // The full four-byte value field must be present, although the orientation fills two bytes
        // of it. A block that ends inside that field counts as having no orientation.
        const size_t needed = k_exif_fixture_orientation_at + 4;  // the whole entry
        for (size_t n = 0; n <= t.size(); ++n) {
            exact_block b(t.data(), n);
            // The read has to come before the reset, which changes the value in place from 6 to 1.
            EXPECT_EQ(exif_orientation(b.p, b.n), n >= needed ? 6 : 0) << n;
            EXPECT_EQ(exif_set_orientation_1(b.p, b.n), n >= needed) << n;
            if (n >= needed) {
                EXPECT_EQ(exif_orientation(b.p, b.n), 1);
            }
        }
    }
    // A null pointer is refused even when the length claims there is data.
    EXPECT_EQ(exif_orientation(nullptr, 100), 0);
    EXPECT_FALSE(exif_set_orientation_1(nullptr, 100));
}

TEST(ExifOrientation, HostileOffsetsAndCounts)
{
    const bool le = false;
    // Starts each time from a fresh valid big-endian block holding 6 and overwrites v.size() bytes
    // at the given position, so the cases do not affect one another.
    const auto patched = [&](size_t at, const bytes& v) {
        bytes t = make_exif_tiff(le, 6);
        memcpy(&t[at], v.data(), v.size());
        return t;
    };
    // A TIFF entry has the tag at +0, type at +2, count at +4 and value or offset at +8; going
    // back 8 from the value finds its start. The patches at 4 and 8 hit the offset of the first
    // directory and its entry count.
    const size_t entry = k_exif_fixture_orientation_at - 8;
    const struct {
        const char* name;
        bytes block;
        int want;  // entries wholly inside the block are still read
    } cases[] = {
        {"ifd past the end", patched(4, tiff_long(le, 0xFFFFFFF0u)), 0},
        {"ifd at the last byte", patched(4, tiff_long(le, static_cast<uint32_t>(make_exif_tiff(le, 6).size() - 1))), 0},
        {"ifd inside the header", patched(4, tiff_long(le, 2)), 0},
        {"ifd at zero", patched(4, tiff_long(le, 0)), 0},
        {"entry count beyond the block", patched(8, tiff_short(le, 0xFFFF)), 6},
        {"entry count beyond the block, no orientation", [&] {
             // The count claims 65535 entries and the tag no longer matches, so the search has no
             // early hit and must stop at the end of the block.
             bytes t = patched(8, tiff_short(le, 0xFFFF));
             memcpy(&t[entry], tiff_short(le, 0x0113).data(), 2);
             return t;
         }(), 0},
        {"value offset past the end", patched(entry + 4, tiff_long(le, 0x40000000u)), 0},
        {"value offset wraps", [&] {
             // Three shorts need six bytes, which turns the value field into an offset. Added in
             // 32 bits, 0xFFFFFFFF + 6 would come out as 5 and pass a naive bounds check.
             bytes t = patched(entry + 4, tiff_long(le, 3));
             memcpy(&t[entry + 8], tiff_long(le, 0xFFFFFFFFu).data(), 4);
             return t;
         }(), 0},
        {"value offset at the last byte", [&] {
             // The offset itself is inside the block, but one byte is left there and a short needs
             // two.
             bytes t = patched(entry + 4, tiff_long(le, 3));
             memcpy(&t[entry + 8], tiff_long(le, static_cast<uint32_t>(t.size() - 1)).data(), 4);
             return t;
         }(), 0},
        {"not tiff", patched(0, bytes{'M', 'M', 0, 43}), 0},
        {"mixed byte order mark", patched(0, bytes{'I', 'M', 0, 42}), 0},
    };
    for (const auto& c : cases) {
        exact_block b(c.block.data(), c.block.size());
        EXPECT_EQ(exif_orientation(b.p, b.n), c.want) << c.name;
        // Taken after the read and before the reset, so a refused reset can be shown to have left
        // the block unchanged.
        const bytes before(b.p, b.p + b.n);
        EXPECT_EQ(exif_set_orientation_1(b.p, b.n), c.want != 0) << c.name;
        if (c.want == 0) {
            EXPECT_TRUE(bytes(b.p, b.p + b.n) == before) << c.name;
        }
    }
}

// Every byte of a valid block, and of its segment form, set to values that
// turn offsets and counts hostile. Whatever the reader makes of it, it
// stays inside the block, and the writer touches only the value it reads.
TEST(ExifOrientation, EveryByteOverwritten)
{
    for (bool le : {true, false}) {
        const bytes t = make_exif_tiff(le, 3);
        unsigned char* seg = nullptr;
        size_t seg_len = 0;
        ASSERT_TRUE(exif_segment_build(t.data(), t.size(), &seg, &seg_len));
        // exif_segment_build hands over a malloc'd buffer. Copying it at once lets it be freed
        // before the assertions below can leave the test.
        const bytes s(seg, seg + seg_len);
        free(seg);
        for (const bytes* block : {&t, &s}) {
            const bool is_segment = block == &s;
            for (size_t i = 0; i < block->size(); ++i)
                for (unsigned char v : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF}) {
                    bytes m = *block;
                    m[i] = v;
                    // The reader and writer work on b, while m keeps the bytes as they were and
                    // serves as the reference for the comparison below.
                    exact_block b(m.data(), m.size());
                    const int o = is_segment ? exif_segment_orientation(b.p, b.n) : exif_orientation(b.p, b.n);
                    ASSERT_TRUE(o >= 0 && o <= 8);
                    const bool set =
                        is_segment ? exif_segment_set_orientation_1(b.p, b.n) : exif_set_orientation_1(b.p, b.n);
                    // The implication runs one way. A value outside 1 to 8 reads as 0 although its
                    // entry is there, so the writer may still succeed on it.
                    if (o != 0) {
                        ASSERT_TRUE(set) << i;
                    }
                    std::vector<size_t> changed;
                    for (size_t k = 0; k < b.n; ++k)
                        if (b.p[k] != m[k]) changed.push_back(k);
                    // The value is one short, so at most two neighbouring bytes change. It can be
                    // fewer: turning 3 into 1 changes a single byte, because the other is already
                    // 0.
                    ASSERT_LE(changed.size(), set ? 2u : 0u) << i;
                    if (changed.size() == 2) {
                        ASSERT_EQ(changed[1], changed[0] + 1) << i;
                    }
                    if (set) {
                        ASSERT_EQ(is_segment ? exif_segment_orientation(b.p, b.n) : exif_orientation(b.p, b.n), 1);
                    }
                }
        }
    }
}

TEST(ExifSegment, WrapsReadsAndBoundsTheTiffBlock)
{
    const bytes t = make_exif_tiff(true, 8);
    unsigned char* raw = nullptr;
    size_t n = 0;
    ASSERT_TRUE(exif_segment_build(t.data(), t.size(), &raw, &n));
    bytes seg(raw, raw + n);
    free(raw);
    // The ten extra bytes are the two marker bytes, the two length bytes and the six bytes of
    // "Exif" with two zeros. The length field counts itself but not the marker, hence n - 2.
    ASSERT_EQ(n, t.size() + 10);
    EXPECT_EQ(seg[0], 0xFF);
    EXPECT_EQ(seg[1], 0xE1);
    EXPECT_EQ((seg[2] << 8) | seg[3], static_cast<int>(n - 2));
    EXPECT_EQ(0, memcmp(&seg[4], "Exif\0\0", 6));
    EXPECT_EQ(exif_segment_orientation(seg.data(), seg.size()), 8);
    size_t tiff_len = 0;
    const unsigned char* tiff = exif_segment_tiff(seg.data(), seg.size(), &tiff_len);
    ASSERT_EQ(tiff, seg.data() + 10);
    EXPECT_EQ(tiff_len, t.size());

    // The length field bounds the block: a field that stops before the
    // orientation entry hides it, even with the bytes present.
    bytes short_field = seg;
    short_field[2] = 0;
    // The field covers its own 2 bytes and the 6 of the Exif name before the TIFF data. With 8 +
    // k_exif_fixture_orientation_at the block ends exactly where the orientation value begins.
    short_field[3] = static_cast<unsigned char>(8 + k_exif_fixture_orientation_at);
    EXPECT_EQ(exif_segment_orientation(short_field.data(), short_field.size()), 0);
    EXPECT_FALSE(exif_segment_set_orientation_1(short_field.data(), short_field.size()));
    // A field claiming more than there is: len bounds it.
    bytes long_field = seg;
    long_field[2] = 0xFF;
    long_field[3] = 0xFF;
    EXPECT_EQ(exif_segment_orientation(long_field.data(), long_field.size()), 8);

    bytes not_app1 = seg;
    not_app1[1] = 0xE2;
    bytes not_exif = seg;
    not_exif[7] = 'x';
    bytes tiny_field = seg;
    tiny_field[2] = 0;
    // A length of 7 cannot even cover the length field and the Exif name, which take 8.
    tiny_field[3] = 7;
    for (const bytes* b : {&not_app1, &not_exif, &tiny_field}) {
        EXPECT_EQ(exif_segment_orientation(b->data(), b->size()), 0);
        EXPECT_EQ(exif_segment_tiff(b->data(), b->size(), &tiff_len), nullptr);
    }
    for (size_t cut = 0; cut < 10; ++cut) {
        exact_block b(seg.data(), cut);
        EXPECT_EQ(exif_segment_orientation(b.p, b.n), 0);
        EXPECT_EQ(exif_segment_tiff(b.p, b.n, &tiff_len), nullptr);
    }

    unsigned char* out = nullptr;
    clear_error();
    // A finished segment starts with FF E1 and not with a TIFF byte order mark, so wrapping it a
    // second time is refused.
    EXPECT_FALSE(exif_segment_build(seg.data(), seg.size(), &out, &n));
    EXPECT_STREQ(error_text(), "exif: not a tiff block");
    bytes big = t;
    // The length field holds at most 65535 and 8 of that is overhead, so 65527 is the largest
    // block that fits. One byte more must fail, and the largest one gives 65527 + 10 = 65537 bytes
    // in all.
    big.resize(65528);
    EXPECT_FALSE(exif_segment_build(big.data(), big.size(), &out, &n));
    EXPECT_STREQ(error_text(), "exif: block too large for a jpeg segment");
    big.resize(65527);
    ASSERT_TRUE(exif_segment_build(big.data(), big.size(), &out, &n));
    EXPECT_EQ(n, 65537u);
    EXPECT_EQ((out[2] << 8) | out[3], 0xFFFF);
    free(out);
}

// exiftool writes the tag into a real JPEG; pixmill's own JPEG scan picks
// up the segment, which must read the same; the cleared segment, put back
// in the file, must read as 1 to exiftool.
TEST(ExifSegment, AgreesWithExiftool)
{
    temp_dir dir;
    const std::string path = dir.file("o.jpg");
    for (int v = 1; v <= 8; ++v) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(write_jpeg(path, 8, 6, 3, pattern_pixels(8, 6, 3)));
        // Odd values are written little-endian and even ones big-endian, so both byte orders pass
        // through the JPEG scan.
        const char* order = v % 2 ? "II" : "MM";
        const cli_run w = run_tool("exiftool -q -n -overwrite_original -ExifByteOrder=" + std::string(order) +
                                       " -Orientation=" + std::to_string(v) + " " + sh_quote(path),
                                   dir);
        ASSERT_EQ(w.status, 0) << w.err;
        metadata meta;
        jpeg_scan_metadata(path.c_str(), &meta);
        unsigned char* exif = meta.exif.data.get();
        ASSERT_NE(exif, nullptr);
        const size_t seg_len = meta.exif.len;
        EXPECT_EQ(exif_segment_orientation(exif, seg_len), v);

        bytes file = read_file(path);
        // The segment must be located before it is reset, because afterwards its bytes no longer
        // match those in the file.
        const auto at = std::search(file.begin(), file.end(), exif, exif + seg_len);
        ASSERT_NE(at, file.end());
        ASSERT_TRUE(exif_segment_set_orientation_1(exif, seg_len));
        // The reset keeps the segment's length, so it can be written over the old one without
        // moving the rest of the JPEG.
        std::copy(exif, exif + seg_len, at);
        ASSERT_TRUE(write_file(path, file));
        const cli_run r = run_tool("exiftool -n -s3 -Orientation " + sh_quote(path), dir);
        EXPECT_EQ(r.out, "1\n") << r.err;
    }
}

}  // namespace
