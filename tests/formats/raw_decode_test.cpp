/*
 * Decodes small files written on the spot through decode_file and checks the outcome against
 * literal values and, in several tests, against a second decode made directly with LibRaw's C API.
 * libraw_develop supplies that reference: its texts must match the metadata and its bytes the
 * pixels. Inputs that must fail are checked for the exact error text, for absent pixels and, in
 * some tests, for an empty engine name. Each test makes its own temp_dir and fresh result objects,
 * so no result carries over from one decode to the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/error.h"
#include "formats/libraw_common.h"
#include "formats/registry.h"
#include "support/dng_fixture.h"
#include "support/fixtures.h"

namespace {

// What LibRaw itself makes of a file: its identification texts and its
// developed picture, for comparison with the route's copy.
struct libraw_view {
    // Set as the very last step of libraw_develop, so callers check it before they trust the other
    // fields; after a failure past the open, make and model may already be filled.
    bool ok = false;
    std::string make, model;
    int width = 0, height = 0, colors = 0;
    bytes pixels;
};

void quiet_data(void*, const char*, const int) {}

// Opens, unpacks, develops and copies out in the order LibRaw requires, with its output settings
// left at their defaults. The byte comparisons therefore hold only while decode_file develops with
// equivalent settings.
libraw_view libraw_develop(const std::string& path)
{
    libraw_view v;
    libraw_ptr raw(libraw_init(0));
    if (!raw) return v;
    libraw_set_dataerror_handler(raw.get(), quiet_data, nullptr);
    if (libraw_open_file(raw.get(), path.c_str()) != 0) return v;
    v.make = raw->idata.make;
    v.model = raw->idata.model;
    if (libraw_unpack(raw.get()) != 0 || libraw_dcraw_process(raw.get()) != 0) return v;
    int err = 0;
    libraw_image_ptr image(libraw_dcraw_make_mem_image(raw.get(), &err));
    if (!image || err) return v;
    v.width = image->width;
    v.height = image->height;
    v.colors = image->colors;
    // Copied into the view because the LibRaw image is released when this function returns.
    v.pixels.assign(image->data, image->data + image->data_size);
    v.ok = true;
    return v;
}

struct decoded {
    picture img;
    metadata meta;
};

TEST(RawDecode, DevelopsTheSynthesisedDngLikeLibRaw)
{
    temp_dir dir;
    const std::string path = dir.file("camera.dng");
    // The sides differ so that a swapped width and height cannot pass.
    ASSERT_TRUE(write_dng(path, {.width = 40, .height = 30}));
    const libraw_view want = libraw_develop(path);
    ASSERT_TRUE(want.ok);
    ASSERT_EQ(want.colors, 3);

    decoded d;
    // Cleared first so that the empty error checked after the decode speaks for this decode alone.
    clear_error();
    ASSERT_EQ(decode_file(path.c_str(), &d.img, &d.meta), 1) << error_text();
    EXPECT_TRUE(error_is_empty());
    EXPECT_EQ(d.img.width, 40);
    EXPECT_EQ(d.img.height, 30);
    EXPECT_EQ(d.img.has_alpha(), 0);
    EXPECT_EQ(d.img.channels, 3);
    EXPECT_STREQ(d.meta.engine, "libraw");
    EXPECT_EQ(d.meta.make, want.make);
    EXPECT_EQ(d.meta.model, want.model);
    // Must hold before the memcmp, which reads this many bytes, 40 * 30 * 3 = 3600, from both
    // buffers.
    ASSERT_EQ(want.pixels.size(), size_t{40} * 30 * 3);
    EXPECT_EQ(0, memcmp(d.img.pixels.get(), want.pixels.data(), want.pixels.size()));

    // The mosaic's red rises to the right and its blue downwards; the
    // developed picture must show it, so a copy of the wrong bytes or of a
    // blank picture is caught.
    const auto at = [&](int x, int y, int ch) { return d.img.pixels.get()[(y * 40 + x) * 3 + ch]; };
    // Each pair lies two pixels in from opposite edges on one row or column: columns 2 and 37 of
    // 40 for red, rows 2 and 27 of 30 for blue.
    EXPECT_LT(at(2, 15, 0), at(37, 15, 0));
    EXPECT_LT(at(20, 2, 2), at(20, 27, 2));
}

// The expected texts are spelled out as well as compared with LibRaw's, so a case also fails if
// both decodes agree on something else.
struct text_case {
    const char* tag_make;
    const char* tag_model;
    const char* want_make;   // LibRaw's identification, not the tags
    const char* want_model;
};

TEST(RawDecode, ReportsMakeAndModelAsLibRawIdentifiesThem)
{
    // Both tags are 100 characters long and must come back as their first 63: 63 times M for the
    // make, and Z plus 62 times q for the model.
    const std::string long_make(100, 'M');
    const std::string long_model = "Z" + std::string(99, 'q');
    const std::string cut_make(63, 'M');
    const std::string cut_model = "Z" + std::string(62, 'q');
    const text_case cases[] = {
        {"Pixmill Optics", "PX-1", "Pixmill Optics", "PX-1"},
        {"NIKON CORPORATION", "NIKON D850", "Nikon", "D850"},
        {"Canon", "Canon EOS 5D", "Canon", "EOS 5D"},
        {long_make.c_str(), long_model.c_str(), cut_make.c_str(), cut_model.c_str()},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag_make);
        const std::string path = dir.file("t.dng");
        ASSERT_TRUE(write_dng(path, {.make = c.tag_make, .model = c.tag_model}));
        const libraw_view want = libraw_develop(path);
        ASSERT_TRUE(want.ok);
        decoded d;
        ASSERT_EQ(decode_file(path.c_str(), &d.img, &d.meta), 1) << error_text();
        EXPECT_STREQ(d.meta.make, c.want_make);
        EXPECT_STREQ(d.meta.model, c.want_model);
        EXPECT_EQ(d.meta.make, want.make);
        EXPECT_EQ(d.meta.model, want.model);
        EXPECT_LE(strlen(d.meta.make), 63u);
        EXPECT_LE(strlen(d.meta.model), 63u);
    }
}

// Covers a JPEG and a text file under RAW extensions and a path that does not exist; all three
// give the same message. Since the message holds the path, one left over from the previous round
// would not match.
TEST(RawDecode, RejectsFilesLibRawCannotOpen)
{
    temp_dir dir;
    const std::string jpeg = dir.file("picture.nef");
    ASSERT_TRUE(write_jpeg(jpeg, 32, 32, 3, pattern_pixels(32, 32, 3)));
    const std::string text = dir.file("notes.arw");
    ASSERT_TRUE(write_text(text, "not a camera file at all\n"));
    const std::string missing = dir.file("missing.dng");
    for (const std::string& path : {jpeg, text, missing}) {
        SCOPED_TRACE(path);
        decoded d;
        EXPECT_EQ(decode_file(path.c_str(), &d.img, &d.meta), 0);
        EXPECT_EQ(std::string(error_text()), "libraw: cannot open '" + path + "' (not a supported RAW?)");
        EXPECT_EQ(d.img.pixels.get(), nullptr);
        EXPECT_STREQ(d.meta.engine, "");
    }
}

// Here the file opens and is identified before it is refused, so make and model are expected to
// survive although engine stays empty and no pixels are handed out.
TEST(RawDecode, RejectsAOneColourPictureButKeepsMakeAndModel)
{
    temp_dir dir;
    const std::string path = dir.file("mono.dng");
    ASSERT_TRUE(write_dng(path, {.make = "Pixmill Optics", .model = "PX-M", .cfa_pattern = false}));
    decoded d;
    EXPECT_EQ(decode_file(path.c_str(), &d.img, &d.meta), 0);
    EXPECT_STREQ(error_text(), "libraw: unexpected color count 1");
    EXPECT_EQ(d.img.pixels.get(), nullptr);
    EXPECT_STREQ(d.meta.engine, "");
    EXPECT_STREQ(d.meta.make, "Pixmill Optics");
    EXPECT_STREQ(d.meta.model, "PX-M");
}

TEST(RawDecode, UpperCaseExtensionsRouteToLibRaw)
{
    temp_dir dir;
    // The registry compares extensions exactly, so these names reach LibRaw only if the extension
    // is lower-cased before the lookup.
    for (const char* name : {"IMG_0001.CR2", "DSC_0001.NEF", "x.Dng"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        ASSERT_TRUE(write_dng(path));
        decoded d;
        ASSERT_EQ(decode_file(path.c_str(), &d.img, &d.meta), 1) << error_text();
        EXPECT_STREQ(d.meta.engine, "libraw");
        EXPECT_EQ(d.img.width, 32);
        EXPECT_EQ(d.img.height, 24);
    }
    // A JPEG under an upper-case RAW extension reaches LibRaw too, and fails
    // there rather than being decoded by another engine.
    const std::string jpeg = dir.file("fake.CR2");
    ASSERT_TRUE(write_jpeg(jpeg, 24, 24, 3, pattern_pixels(24, 24, 3)));
    decoded d;
    EXPECT_EQ(decode_file(jpeg.c_str(), &d.img, &d.meta), 0);
    EXPECT_EQ(std::string(error_text()), "libraw: cannot open '" + jpeg + "' (not a supported RAW?)");
}

TEST(RawDecode, TwoThreadsDecodeAtOnce)
{
    temp_dir dir;
    const std::string a = dir.file("a.dng");
    const std::string b = dir.file("b.dng");
    // The sizes are mirrored, so both pictures take 64 * 48 * 3 = 9216 bytes; a mix-up between
    // threads shows in the width and model, not in the byte count.
    ASSERT_TRUE(write_dng(a, {.width = 64, .height = 48, .model = "PX-A"}));
    ASSERT_TRUE(write_dng(b, {.width = 48, .height = 64, .model = "PX-B"}));
    decoded da, db;
    int ra = 0, rb = 0;
    std::string ea, eb;
    // The error text is read on the thread that decoded, so the report does not depend on the main
    // thread being able to see it.
    std::thread ta([&] { ra = decode_file(a.c_str(), &da.img, &da.meta); ea = error_text(); });
    std::thread tb([&] { rb = decode_file(b.c_str(), &db.img, &db.meta); eb = error_text(); });
    // Both joins come before the first ASSERT, which returns from the test on failure; destroying
    // a thread that is still joinable would end the whole process.
    ta.join();
    tb.join();
    ASSERT_EQ(ra, 1) << ea;
    ASSERT_EQ(rb, 1) << eb;
    EXPECT_EQ(da.img.width, 64);
    EXPECT_EQ(db.img.width, 48);
    EXPECT_STREQ(da.meta.model, "PX-A");
    EXPECT_STREQ(db.meta.model, "PX-B");
    const libraw_view want_a = libraw_develop(a);
    ASSERT_TRUE(want_a.ok);
    EXPECT_EQ(0, memcmp(da.img.pixels.get(), want_a.pixels.data(), want_a.pixels.size()));
}

}  // namespace

namespace {

// A DNG whose strip is cut short makes LibRaw raise a data error; its
// default handler would print it. The route must stay silent whatever the
// outcome, and leave no pixels when it fails.
TEST(RawDecode, StaysSilentOnATruncatedStrip)
{
    temp_dir dir;
    const std::string path = dir.file("short.dng");
    ASSERT_TRUE(write_dng(path, {.width = 64, .height = 64}));
    bytes data = read_file(path);
    // Drops 64 * 40 * 2 = 5120 bytes from the end, which is 40 of the 64 rows at two bytes a
    // sample.
    data.resize(data.size() - 64 * 40 * 2);
    ASSERT_TRUE(write_file(path, data));

    decoded d;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int ok = decode_file(path.c_str(), &d.img, &d.meta);
    // Both captures end before the first EXPECT, because a failed check prints its own report to
    // stdout, which would otherwise be captured too.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    // Either outcome is accepted, but it must be consistent: success comes with pixels, and
    // failure with an error text that is stored rather than printed.
    if (ok) {
        EXPECT_EQ(d.img.width, 64);
        EXPECT_NE(d.img.pixels.get(), nullptr);
    } else {
        EXPECT_EQ(d.img.pixels.get(), nullptr);
        EXPECT_STRNE(error_text(), "");
    }
}

}  // namespace
