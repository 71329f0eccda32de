// The ICO writer, called directly; the icon is parsed by hand and each PNG
// entry decoded with stb_image.
#include <gtest/gtest.h>

#include <stb_image.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"
#include "formats/registry.h"
#include "support/fixtures.h"
#include "support/test_picture.h"

namespace {

// Encodes pictures to an icon file, reads the file back and checks it byte by byte. parse_ico
// walks the directory with the two little-endian readers and hands the entries over only as far as
// their fields hold; the tests then use each entry's offset and length to decode its image. The
// readers do no bounds checks, so the file size has to be tested before they are called. The
// remaining tests cover exact pixels, an output that cannot be opened, and a write stopped by a
// size limit.
uint32_t get_u16(const bytes& b, size_t off) { return b[off] | (b[off + 1] << 8); }

// The upper half is already unsigned when it is shifted by 16, so a top byte of 0x80 or more does
// not overflow a signed int.
uint32_t get_u32(const bytes& b, size_t off) { return get_u16(b, off) | (get_u16(b, off + 2) << 16); }

struct ico_dir_entry {
    // The raw directory byte, where 0 stands for 256; parse_ico leaves it undecoded for the test
    // to compare.
    int width_byte;
    int height_byte;
    uint32_t length;
    uint32_t offset;
};

// Checks the header and every directory field the writer fixes, that the
// images follow one another without gaps from the end of the directory to
// the end of the file, and collects the entries.
testing::AssertionResult parse_ico(const bytes& file, std::vector<ico_dir_entry>* entries)
{
    if (file.size() < 6) return testing::AssertionFailure() << "short file";
    if (get_u16(file, 0) != 0 || get_u16(file, 2) != 1) return testing::AssertionFailure() << "bad header";
    const uint32_t n = get_u16(file, 4);
    // Where the next image has to start. The count has 16 bits, so 6 + 16 * n is at most 1048566
    // and cannot wrap.
    uint32_t expect_offset = 6 + 16 * n;
    // Has to come before the loop: it covers all n entries, so the reads up to d + 15 stay inside
    // the file.
    if (file.size() < expect_offset) return testing::AssertionFailure() << "short directory";
    for (uint32_t i = 0; i < n; ++i) {
        const size_t d = 6 + 16 * static_cast<size_t>(i);
        ico_dir_entry e{file[d], file[d + 1], get_u32(file, d + 8), get_u32(file, d + 12)};
        if (file[d + 2] != 0 || file[d + 3] != 0) return testing::AssertionFailure() << "entry " << i << ": colours/reserved";
        if (get_u16(file, d + 4) != 1) return testing::AssertionFailure() << "entry " << i << ": planes";
        if (get_u16(file, d + 6) != 32) return testing::AssertionFailure() << "entry " << i << ": bits per pixel";
        if (e.offset != expect_offset) return testing::AssertionFailure() << "entry " << i << ": offset " << e.offset;
        expect_offset += e.length;
        entries->push_back(e);
    }
    if (expect_offset != file.size()) return testing::AssertionFailure() << "images end at " << expect_offset;
    return testing::AssertionSuccess();
}

struct size_case {
    int width;
    int height;
    // The entry sizes expected, in file order. The table asks for the sizes up to the longer side:
    // 100x40 stops at 64, and 255x1 stops at 128. When the longer side is below 16, there is a
    // single entry of that side, so 12x10 gives 12.
    std::vector<int> sizes;
};

const size_case k_size_cases[] = {
    {300, 200, {16, 32, 48, 64, 128, 256}},
    {256, 256, {16, 32, 48, 64, 128, 256}},
    {100, 40, {16, 32, 48, 64}},
    {255, 1, {16, 32, 48, 64, 128}},
    {16, 16, {16}},
    {10, 20, {16}},
    {12, 10, {12}},
    {10, 12, {10}},
    {1, 1, {1}},
    {8, 300, {16, 32, 48, 64, 128, 256}},
};

struct layout_case {
    const char* what;
    int channels;
    unsigned char alpha;
};

const layout_case k_layouts[] = {
    {"rgb", 3, 255},
    {"opaque rgba", 4, 255},
    {"translucent rgba", 4, 90},
};

TEST(IcoEncode, SizesDirectoryAndPngEntries)
{
    temp_dir dir;
    for (const layout_case& l : k_layouts)
        for (const size_case& c : k_size_cases) {
            SCOPED_TRACE(std::string(l.what) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
            picture src = make_picture(c.width, c.height, l.channels, pattern_pixels(c.width, c.height, l.channels, l.alpha));
            metadata src_meta;
            const std::string out = dir.file("o.ico");
            // No file has this size, so a call that succeeds without setting the count fails the
            // comparison below.
            int64_t bytes_out = -1;
            convopts opts;
            ASSERT_EQ(encode_file(src, src_meta, out.c_str(), "ico", opts, &bytes_out), true) << error_text();

            const bytes file = read_file(out);
            EXPECT_EQ(bytes_out, static_cast<int64_t>(file.size()));
            std::vector<ico_dir_entry> entries;
            ASSERT_TRUE(parse_ico(file, &entries));
            ASSERT_EQ(entries.size(), c.sizes.size());
            // With six sizes the first image starts at 6 + 96 = 102.
            EXPECT_EQ(entries[0].offset, 6 + 16 * c.sizes.size());
            for (size_t i = 0; i < entries.size(); ++i) {
                const int s = c.sizes[i];
                SCOPED_TRACE("entry " + std::to_string(s));
                // One byte cannot hold 256, so that size is written as 0.
                EXPECT_EQ(entries[i].width_byte, s == 256 ? 0 : s);
                EXPECT_EQ(entries[i].height_byte, s == 256 ? 0 : s);
                int w = 0, h = 0, comp = 0;
                // The final 0 asks for the channels as stored, so comp tells whether the PNG
                // itself is RGB or RGBA.
                unsigned char* px = stbi_load_from_memory(file.data() + entries[i].offset,
                                                          static_cast<int>(entries[i].length), &w, &h, &comp, 0);
                ASSERT_NE(px, nullptr) << stbi_failure_reason();
                EXPECT_EQ(w, s);
                EXPECT_EQ(h, s);
                // Opaque RGBA has to stay at four channels; dropping an alpha that is 255
                // throughout would fail here.
                EXPECT_EQ(comp, l.channels);
                if (comp == 4) {
                    // The top left pixel must carry the picture's own alpha, even for 300x200 in a
                    // square entry. Transparent bars above and below the picture would fail this.
                    EXPECT_EQ(px[3], l.alpha);
                }
                // The checks since the null test are all EXPECTs, which do not return, so the
                // buffer is freed even when one fails.
                free(px);
            }
        }
}

// A picture already at an entry's size goes into that entry unchanged.
TEST(IcoEncode, EntryAtThePictureSizeKeepsEveryPixel)
{
    temp_dir dir;
    // A partly transparent alpha, so that colours changed by a trip through premultiplied values
    // would show up in the comparison.
    const bytes px = pattern_pixels(256, 256, 4, 200);
    picture src = make_picture(256, 256, 4, px);
    metadata src_meta;
    const std::string out = dir.file("o.ico");
    int64_t bytes_out = 0;
    ASSERT_EQ(encode_file(src, src_meta, out.c_str(), "ico", convopts{}, &bytes_out), true) << error_text();
    const bytes file = read_file(out);
    std::vector<ico_dir_entry> entries;
    ASSERT_TRUE(parse_ico(file, &entries));
    ASSERT_EQ(entries.size(), 6u);
    int w = 0, h = 0, comp = 0;
    // Index 5 is the last of the six entries, the 256 one, which needs no scaling.
    unsigned char* got = stbi_load_from_memory(file.data() + entries[5].offset,
                                               static_cast<int>(entries[5].length), &w, &h, &comp, 0);
    ASSERT_NE(got, nullptr);
    // Has to stop the test on a mismatch, because the next line reads px.size() bytes from the
    // decoded buffer.
    ASSERT_EQ(w * h * comp, static_cast<int>(px.size()));
    EXPECT_EQ(bytes(got, got + px.size()), px);
    free(got);
    // The source is only read.
    EXPECT_EQ(bytes(src.pixels.get(), src.pixels.get() + px.size()), px);
    EXPECT_EQ(src.width, 256);
}

TEST(IcoEncode, UnopenableOutputFails)
{
    temp_dir dir;
    picture src = make_picture(20, 20, 3, pattern_pixels(20, 20, 3));
    metadata src_meta;
    // The subdirectory is not created here, so opening the output fails.
    const std::string out = dir.file("missing/o.ico");
    // An arbitrary mark: a failed call must leave the caller's count as it was.
    int64_t bytes_out = -7;
    EXPECT_EQ(encode_file(src, src_meta, out.c_str(), "ico", convopts{}, &bytes_out), false);
    EXPECT_EQ(error_text(), "cannot open output '" + out + "'");
    EXPECT_EQ(bytes_out, -7);
}

// The argument passed through the void pointer. The picture is borrowed and has to outlive the
// run.
struct limited_write {
    const picture* img;
    std::string out;
};

// Packs the return value, byte count, presence of the file and error text into one string, so that
// a single comparison covers them all. The error is cleared first, so text left by an earlier call
// cannot appear in the result.
std::string ico_encode_in_child(void* arg)
{
    const auto* w = static_cast<const limited_write*>(arg);
    int64_t bytes_out = -7;
    clear_error();
    const int ok = encode_file(*w->img, metadata{}, w->out.c_str(), "ico", convopts{}, &bytes_out);
    return std::to_string(ok) + "|" + std::to_string(bytes_out) + "|" + (file_exists(w->out) ? "left" : "gone") +
           "|" + error_text();
}

// A full disk or a file-size limit must fail the call, and the truncated
// icon must not stay behind.
TEST(IcoEncode, FileSizeLimitFailsAndRemovesThePartialFile)
{
    temp_dir dir;
    picture src = make_picture(300, 200, 4, pattern_pixels(300, 200, 4, 255));
    metadata src_meta;
    limited_write w{&src, dir.file("o.ico")};
    // Six entries need 102 bytes for header and directory alone, so a limit of 100 is exceeded
    // whatever the PNG sizes are.
    EXPECT_EQ(run_with_file_limit(100, ico_encode_in_child, &w), "0|-7|gone|cannot write output '" + w.out + "'");
    // The same call with 1 GiB of room must succeed, which shows that the limit caused the failure
    // above.
    const std::string unlimited = run_with_file_limit(1L << 30, ico_encode_in_child, &w);
    EXPECT_EQ(unlimited, "1|" + std::to_string(file_size(w.out)) + "|left|");
}

}  // namespace
