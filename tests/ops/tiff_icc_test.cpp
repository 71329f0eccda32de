#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/error.h"
#include "ops/tiff_icc.h"
#include "support/exif_fixture.h"
#include "support/fixtures.h"
#include "support/icc_fixture.h"
#include "support/pil_probe.h"

namespace {

bytes add_icc(const bytes& tiff, const bytes& icc, bool* ok)
{
    unsigned char* out = nullptr;
    size_t n = 0;
    *ok = tiff_add_icc(tiff.data(), tiff.size(), icc.data(), icc.size(), &out, &n);
    bytes b(out, out + (out ? n : 0));
    free(out);
    return b;
}

// A real TIFF file of either byte order gets the profile Pillow then reads
// back, keeps its picture, and a profile already there is replaced.
TEST(TiffAddIcc, PillowReadsTheProfileAndThePicture)
{
    temp_dir dir;
    const bytes rgb = pattern_pixels(9, 5, 3);
    const std::string src = dir.file("in.tif");
    ASSERT_TRUE(pil_write(src, dir, "TIFF", 9, 5, rgb, make_adobe_rgb_profile(), {}));
    const bytes p3 = make_display_p3_profile();
    bool ok = false;
    const bytes with = add_icc(read_file(src), p3, &ok);
    ASSERT_TRUE(ok) << error_text();
    const std::string out = dir.file("out.tif");
    ASSERT_TRUE(write_file(out, with));
    const pil_picture got = pil_read(out, dir);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.icc, p3);
    EXPECT_EQ(got.width, 9);
    bytes rgba;
    for (size_t i = 0; i < rgb.size(); i += 3) rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    EXPECT_EQ(got.rgba, rgba);
    // Big-endian: an EXIF block is a TIFF structure of that order.
    const bytes be = make_exif_tiff(false, 3);
    const bytes be_with = add_icc(be, p3, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(be_with[0], 'M');
    // Every byte after the header stays where it was; the new directory
    // (at the offset the header now gives, big-endian) holds one more entry.
    EXPECT_EQ(bytes(be_with.begin() + 8, be_with.begin() + static_cast<long>(be.size())), bytes(be.begin() + 8, be.end()));
    const size_t dir_at = static_cast<size_t>(be_with[4]) << 24 | be_with[5] << 16 | be_with[6] << 8 | be_with[7];
    ASSERT_LT(dir_at + 2, be_with.size());
    EXPECT_EQ(be_with[dir_at] << 8 | be_with[dir_at + 1], (be[8] << 8 | be[9]) + 1);
}

// Files whose header or first directory lie outside the bytes are refused,
// every cut length of a real file included (AddressSanitizer checks the reads).
TEST(TiffAddIcc, DamagedFilesAreRefused)
{
    const bytes icc = make_display_p3_profile();
    const bytes tiff = make_exif_tiff(true, 6);
    for (size_t n = 0; n < tiff.size(); ++n) {
        bool ok = true;
        const bytes cut(tiff.begin(), tiff.begin() + static_cast<long>(n));
        (void)add_icc(cut, icc, &ok);
        const bool whole_dir = n >= 8 + 2 + 3 * 12 + 4;
        if (!whole_dir) {
            EXPECT_FALSE(ok) << n;
            EXPECT_STREQ(error_text(), "tiff: damaged file") << n;
        }
    }
    bytes bad = tiff;
    bad[4] = 0xF0;  // the first directory far past the end
    bool ok = true;
    (void)add_icc(bad, icc, &ok);
    EXPECT_FALSE(ok);
    bytes many = tiff;
    many[8] = 0xFF;  // more entries than the file holds
    many[9] = 0x7F;
    (void)add_icc(many, icc, &ok);
    EXPECT_FALSE(ok);
}

}  // namespace
