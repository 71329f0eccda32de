/*
 * Writes HEIC and AVIF fixtures to a temporary directory, runs them through decode_file, and
 * compares the result with what libheif gives for the same file. The parameterised cases cover
 * both codecs at two sizes and check alpha, packed rows, dropped opaque alpha and routing by
 * upper-case extension. The remaining tests check the error text for unreadable input and two
 * decodes running at once. Coding may change pixel values, so the expected bytes come from
 * decoding the fixture and not from the pixels it was written from.
 */
#include <gtest/gtest.h>

#include <libheif/heif.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/error.h"
#include "formats/heif_common.h"
#include "formats/registry.h"
#include "support/fixtures.h"
#include "support/heif_fixture.h"

namespace {

struct decoded {
    picture img;
    metadata meta;
};

const char* codec_ext(heif_fixture_codec codec) { return codec == heif_fixture_codec::hevc ? "heic" : "avif"; }

// Pixels whose alpha runs from 0 to 255 along a diagonal, so most pixels are
// partly transparent and one corner is fully opaque.
bytes translucent_pixels(int width, int height)
{
    bytes px = pattern_pixels(width, height, 4);
    // Integer division truncates. For 13x9 the divisor is 20, so pixel (0,0) gets 0, (1,0) gets 12
    // and (12,8) gets 255. A 1x1 picture would divide by zero.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            px[(static_cast<size_t>(y) * width + x) * 4 + 3] =
                static_cast<unsigned char>((x + y) * 255 / (width + height - 2));
    return px;
}

struct size_case {
    int width;
    int height;
};

class HeifDecodeCodec : public testing::TestWithParam<std::tuple<heif_fixture_codec, size_case>> {
protected:
    // Skipping here also keeps the test body from running, so no test needs its own check for a
    // missing encoder.
    void SetUp() override
    {
        if (!heif_fixture_can_encode(codec()))
            GTEST_SKIP() << "this libheif has no " << codec_ext(codec()) << " encoder";
    }
    heif_fixture_codec codec() const { return std::get<0>(GetParam()); }
    int width() const { return std::get<1>(GetParam()).width; }
    int height() const { return std::get<1>(GetParam()).height; }
    std::string file(const temp_dir& dir, const char* stem) const
    {
        return dir.file(std::string(stem) + "." + codec_ext(codec()));
    }
};

TEST_P(HeifDecodeCodec, PartialTransparencyKeepsThePlaneBytes)
{
    temp_dir dir;
    const std::string path = file(dir, "alpha");
    ASSERT_TRUE(write_heif_fixture(path, codec(), width(), height(), 4, translucent_pixels(width(), height())));
    int pw = 0, ph = 0, stride = 0;
    const bytes plane = heif_fixture_decode_rgba(path, &pw, &ph, &stride);
    ASSERT_FALSE(plane.empty());

    decoded d;
    // Clears any earlier text, so the error_is_empty check below speaks for this decode alone.
    clear_error();
    ASSERT_EQ(decode_file(path.c_str(), &d.img, &d.meta), 1) << error_text();
    EXPECT_TRUE(error_is_empty());
    EXPECT_EQ(d.img.width, pw);
    EXPECT_EQ(d.img.height, ph);
    EXPECT_EQ(d.img.width, width());
    EXPECT_EQ(d.img.height, height());
    EXPECT_EQ(d.img.has_alpha(), 1);
    EXPECT_EQ(d.img.channels, 4);
    EXPECT_STREQ(d.meta.engine, "libheif");
    // Packed rows, whatever padding libheif put at the end of its rows.
    ASSERT_EQ(plane.size(), static_cast<size_t>(pw) * ph * 4);
    // The size check above ties the plane to pw * ph * 4 bytes. A decoder that left row padding in
    // its output would shift every row after the first and fail here.
    EXPECT_EQ(0, memcmp(d.img.pixels.get(), plane.data(), plane.size()));
    // A 13-pixel row holds 52 bytes, and the stride must exceed that, which proves the case really
    // exercises padding. A 32-pixel row may fill its stride exactly, so it is not checked.
    if (width() % 4 != 0) {
        EXPECT_GT(stride, 4 * pw) << "expected a padded plane for an odd width";
    }
}

TEST_P(HeifDecodeCodec, OpaquePicturesGiveThreeChannels)
{
    temp_dir dir;
    // Once without an alpha plane, once with one that is 255 everywhere.
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        const std::string path = file(dir, channels == 3 ? "rgb" : "rgba");
        ASSERT_TRUE(write_heif_fixture(path, codec(), width(), height(), channels,
                                       pattern_pixels(width(), height(), channels, 255)));
        int pw = 0, ph = 0;
        const bytes plane = heif_fixture_decode_rgba(path, &pw, &ph);
        ASSERT_EQ(plane.size(), static_cast<size_t>(pw) * ph * 4);
        // Alpha sits at offsets 3, 7, 11 and so on. If coding had altered any of it, expecting
        // three channels below would be wrong, so the test stops here.
        for (size_t i = 3; i < plane.size(); i += 4) ASSERT_EQ(plane[i], 255) << "fixture lost its opacity";

        decoded d;
        ASSERT_EQ(decode_file(path.c_str(), &d.img, &d.meta), 1) << error_text();
        EXPECT_EQ(d.img.width, pw);
        EXPECT_EQ(d.img.height, ph);
        EXPECT_EQ(d.img.has_alpha(), 0);
        EXPECT_STREQ(d.meta.engine, "libheif");
        // Expected RGB is the RGBA plane without each fourth byte: 13x9 goes from 468 bytes to
        // 351.
        bytes want;
        for (size_t i = 0; i < plane.size(); i += 4) want.insert(want.end(), &plane[i], &plane[i] + 3);
        EXPECT_EQ(0, memcmp(d.img.pixels.get(), want.data(), want.size()));
    }
}

TEST_P(HeifDecodeCodec, UpperCaseExtensionsRouteToLibheif)
{
    temp_dir dir;
    std::string upper = codec_ext(codec());
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    const std::string path = dir.file("IMG_0001." + upper);
    ASSERT_TRUE(write_heif_fixture(path, codec(), width(), height(), 3, pattern_pixels(width(), height(), 3)));
    decoded d;
    ASSERT_EQ(decode_file(path.c_str(), &d.img, &d.meta), 1) << error_text();
    EXPECT_STREQ(d.meta.engine, "libheif");
    EXPECT_EQ(d.img.width, width());
    EXPECT_EQ(d.img.height, height());
}

// Builds names such as heic_32x16. GoogleTest requires them to be unique within the suite and
// limited to letters, digits and underscores.
std::string heif_case_name(const testing::TestParamInfo<HeifDecodeCodec::ParamType>& param_info)
{
    const size_case size = std::get<1>(param_info.param);
    return std::string(codec_ext(std::get<0>(param_info.param))) + "_" + std::to_string(size.width) + "x" +
           std::to_string(size.height);
}

INSTANTIATE_TEST_SUITE_P(Codecs, HeifDecodeCodec,
                         testing::Combine(testing::Values(heif_fixture_codec::hevc, heif_fixture_codec::av1),
                                          testing::Values(size_case{32, 16}, size_case{13, 9})),
                         heif_case_name);

// libheif's own text for a file it cannot read.
std::string libheif_read_message(const std::string& path)
{
    heif_setup();
    heif_ctx_ptr ctx(heif_context_alloc());
    const heif_error err = heif_context_read_from_file(ctx.get(), path.c_str(), nullptr);
    // An empty result means the read succeeded. A failure without text becomes "?", so a failure
    // never looks like success to the caller.
    return err.code == heif_error_Ok ? std::string() : std::string(err.message && *err.message ? err.message : "?");
}

TEST(HeifDecode, NonHeifFilesFailWithLibheifsText)
{
    temp_dir dir;
    const std::string jpeg = dir.file("photo.heic");
    ASSERT_TRUE(write_jpeg(jpeg, 16, 16, 3, pattern_pixels(16, 16, 3)));
    const std::string text = dir.file("notes.HEIF");
    ASSERT_TRUE(write_text(text, "plain text, not a picture\n"));
    const std::string empty = dir.file("empty.avif");
    FILE* f = fopen(empty.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fclose(f), 0);
    const std::string missing = dir.file("missing.heic");
    for (const std::string& path : {jpeg, text, empty, missing}) {
        SCOPED_TRACE(path);
        const std::string message = libheif_read_message(path);
        // Confirms that libheif itself rejects the file before its text is used as the expected
        // message.
        ASSERT_NE(message, "");
        decoded d;
        EXPECT_EQ(decode_file(path.c_str(), &d.img, &d.meta), 0);
        EXPECT_EQ(std::string(error_text()), "heif read failed for '" + path + "': " + message);
        EXPECT_EQ(d.img.pixels.get(), nullptr);
        EXPECT_STREQ(d.meta.engine, "");
    }
}

// Each call has its own libheif context; a HEIC and an AVIF decoding at once
// on two threads give the same pictures as libheif alone.
TEST(HeifDecode, TwoThreadsDecodeAtOnce)
{
    // Both codecs are needed together, so lacking either encoder skips the test.
    for (auto codec : {heif_fixture_codec::hevc, heif_fixture_codec::av1})
        if (!heif_fixture_can_encode(codec)) GTEST_SKIP() << "this libheif has no " << codec_ext(codec) << " encoder";
    temp_dir dir;
    const std::string paths[2] = {dir.file("a.heic"), dir.file("b.avif")};
    ASSERT_TRUE(write_heif_fixture(paths[0], heif_fixture_codec::hevc, 48, 40, 4, translucent_pixels(48, 40)));
    ASSERT_TRUE(write_heif_fixture(paths[1], heif_fixture_codec::av1, 40, 48, 4, translucent_pixels(40, 48)));
    // Each thread writes only the elements at its own index, so the workers share no result slot.
    decoded d[2];
    int ok[2] = {0, 0};
    std::string err[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            // The index is captured by value because the loop variable changes while the thread
            // runs. The arrays are captured by reference and outlive the threads, which are joined
            // below.
            ok[i] = decode_file(paths[i].c_str(), &d[i].img, &d[i].meta);
            err[i] = error_text();
        });
    // Joining comes before any result is read and before any assertion that could return early,
    // since destroying a joinable std::thread ends the process.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(paths[i]);
        ASSERT_EQ(ok[i], 1) << err[i];
        int pw = 0, ph = 0;
        const bytes plane = heif_fixture_decode_rgba(paths[i], &pw, &ph);
        // The two pictures are 48x40 and 40x48, equal in byte count, so swapped results would show
        // up in these dimension checks.
        ASSERT_EQ(d[i].img.width, pw);
        ASSERT_EQ(d[i].img.height, ph);
        ASSERT_EQ(d[i].img.has_alpha(), 1);
        EXPECT_EQ(0, memcmp(d[i].img.pixels.get(), plane.data(), plane.size()));
    }
}

}  // namespace
