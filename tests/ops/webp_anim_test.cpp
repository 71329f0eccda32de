/*
 * These tests check how the first frame is taken out of an animated WebP, and how animated files
 * are told from still ones. Frames with computed colours and a chosen alpha pattern are encoded,
 * and decode() runs webp_first_frame on the bytes and keeps every output in a decoded struct. The
 * pixel allocator is passed in as a function pointer, so a test can count its calls or make it
 * fail. Outputs start at impossible values, which shows whether a refused file left them alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <webp/encode.h>
#include <webp/mux.h>

#include "core/error.h"
#include "core/picture.h"
#include "ops/webp_anim.h"
#include "support/fixtures.h"
#include "support/webp_fixture.h"

namespace {

// Encodes losslessly, so that the decoded pixels can be compared exactly. The buffer belongs to
// libwebp and must go back through WebPFree, so it is copied first.
bytes still_webp(int w, int h, const bytes& rgb)
{
    uint8_t* out = nullptr;
    const size_t n = WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out);
    bytes b(out, out + n);
    WebPFree(out);
    return b;
}

// Varied colours; alpha from `alpha(x, y)`.
template <typename F>
bytes frame(int w, int h, int seed, F alpha)
{
    // The cast comes before the product so that the size is computed in size_t and not in int.
    bytes px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            // Sums wrap modulo 256. Pixel (3, 2) with seed 1 becomes 71, 100, 31. Seeds 1 and 2
            // differ in every colour channel of every pixel, so the second frame can't pass for
            // the first.
            p[0] = static_cast<unsigned char>(x * 7 + seed * 50);
            p[1] = static_cast<unsigned char>(y * 5 + seed * 90);
            p[2] = static_cast<unsigned char>((x ^ y) + seed * 30);
            p[3] = alpha(x, y);
        }
    return px;
}

// Both alpha functions must keep the signature of the pointers in frame_case. The half-clear band
// of holes needs at least ten rows, so 8 x 8 frames get only the values 0 and 255 from it.
unsigned char opaque(int, int) { return 255; }
// A clear corner, a half-clear band, the rest opaque.
unsigned char holes(int x, int y) { return x < 6 && y < 5 ? 0 : y == 9 ? 128 : 255; }

// The sides and the channel count start at -1, which no successful decode returns. The pixels are
// released with free, so an allocator given to decode() must return memory from malloc or null.
struct decoded {
    bool ok = false;
    unsigned char* pixels = nullptr;
    int32_t w = -1;
    int32_t h = -1;
    int channels = -1;
    ~decoded() { free(pixels); }
};

// Clears the error text first, so whatever error_text() says afterwards stems from this call. Use
// a fresh decoded each time: a block it already holds would be overwritten.
void decode(const bytes& file, decoded* d, unsigned char* (*alloc)(int64_t, int64_t, int) = pixel_block_alloc)
{
    clear_error();
    d->ok = webp_first_frame(file.data(), file.size(), alloc, &d->pixels, &d->w, &d->h, &d->channels);
}

// One pair of frames, described by their alpha functions, and the channel count the first frame
// should come back with.
struct frame_case {
    const char* name;
    unsigned char (*first_alpha)(int, int);
    unsigned char (*second_alpha)(int, int);
    int channels;
};

// Parameters print by name: their padding bytes are never set.
void PrintTo(const frame_case& c, std::ostream* os) { *os << c.name; }

// Has no state of its own. It exists to carry the parameter to TEST_P.
class WebpAnim : public ::testing::TestWithParam<frame_case> {};

// The first frame comes back exactly, as RGB when it is opaque (even when a
// later frame is not) and as RGBA when it is not.
TEST_P(WebpAnim, FirstFrameIsExact)
{
    const frame_case& c = GetParam();
    // The height has to exceed 9 for the half-clear row of holes to be part of the picture.
    const int w = 23;
    const int h = 17;
    const bytes first = frame(w, h, 1, c.first_alpha);
    const bytes second = frame(w, h, 2, c.second_alpha);
    const bytes file = animated_webp(w, h, {first, second});
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(webp_is_animated(file.data(), file.size()));

    decoded d;
    decode(file, &d);
    ASSERT_TRUE(d.ok) << error_text();
    EXPECT_TRUE(error_is_empty());
    // These must stop the test on a mismatch, because the loop below uses the expected sides and
    // channels to index the returned block.
    ASSERT_EQ(d.w, w);
    ASSERT_EQ(d.h, h);
    ASSERT_EQ(d.channels, c.channels);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        const unsigned char* want = &first[i * 4];
        const unsigned char* got = &d.pixels[i * c.channels];
        if (c.channels == 4) {
            ASSERT_EQ(got[3], want[3]) << "pixel " << i;
            if (want[3] == 0) continue;  // the colour under clear pixels is the decoder's
        }
        ASSERT_EQ(memcmp(got, want, 3), 0) << "pixel " << i;
    }
}

// The last argument turns a case's name into part of the test name, so names must be unique and
// limited to letters, digits and underscores. In the first case alpha in frame two must not add a
// fourth channel.
INSTANTIATE_TEST_SUITE_P(Alpha, WebpAnim,
                         ::testing::Values(frame_case{"opaque_then_clear", opaque, holes, 3},
                                           frame_case{"clear_then_opaque", holes, opaque, 4}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// webp_first_frame takes a still file as well, so callers need not ask webp_is_animated before
// decoding.
TEST(WebpAnim, StillWebpIsNotAnimatedButDecodes)
{
    const int w = 9;
    const int h = 4;
    bytes rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 13);
    const bytes file = still_webp(w, h, rgb);
    ASSERT_FALSE(file.empty());
    EXPECT_FALSE(webp_is_animated(file.data(), file.size()));
    decoded d;
    decode(file, &d);
    ASSERT_TRUE(d.ok) << error_text();
    ASSERT_EQ(d.channels, 3);
    EXPECT_EQ(bytes(d.pixels, d.pixels + rgb.size()), rgb);
}

TEST(WebpAnim, OtherBytesAreNotAnimated)
{
    // Sixteen bytes are more than the 12-byte RIFF header, so the answer must come from the
    // content and not from a lack of length.
    const bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    EXPECT_FALSE(webp_is_animated(png.data(), png.size()));
    EXPECT_FALSE(webp_is_animated(nullptr, 0));
    const bytes file = animated_webp(8, 8, {frame(8, 8, 1, opaque), frame(8, 8, 2, holes)});
    EXPECT_FALSE(webp_is_animated(file.data(), 11));  // inside "RIFF....WEBP"
}

// The allocator is a plain function pointer with no room for context, so the count has to be
// global. Each test resets it just before decoding.
int g_alloc_calls = 0;
unsigned char* counting_alloc(int64_t w, int64_t h, int channels)
{
    ++g_alloc_calls;
    return pixel_block_alloc(w, h, channels);
}

// Cut anywhere, the file is refused with a message, nothing is allocated
// and the outputs stay as they were.
TEST(WebpAnim, TruncatedFileFails)
{
    const bytes file = animated_webp(30, 20, {frame(30, 20, 1, holes), frame(30, 20, 2, opaque)});
    ASSERT_GT(file.size(), 100u);
    // The lengths fall at telling places: 12 is a bare RIFF header, 25 ends inside the canvas
    // width, and the last lacks a single byte.
    for (size_t len : {size_t{1}, size_t{12}, size_t{25}, size_t{40}, file.size() / 2, file.size() - 1}) {
        const bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(len));
        g_alloc_calls = 0;
        decoded d;
        decode(cut, &d, counting_alloc);
        EXPECT_FALSE(d.ok) << len;
        // rfind limited to position 0 tests for a prefix, so any message will do as long as it
        // starts with "webp: ".
        EXPECT_EQ(std::string(error_text()).rfind("webp: ", 0), 0u) << len << ": " << error_text();
        EXPECT_EQ(g_alloc_calls, 0) << len;
        EXPECT_EQ(d.pixels, nullptr);
        EXPECT_EQ(d.w, -1);
        EXPECT_EQ(d.channels, -1);
    }
    decoded empty;
    decode(bytes{}, &empty);
    EXPECT_FALSE(empty.ok);
    EXPECT_STREQ(error_text(), "webp: empty input");
}

// A complete file whose header claims a 20000 x 20000 canvas is refused
// from the header, before any canvas is allocated.
TEST(WebpAnim, HugeCanvasIsRefused)
{
    bytes file = animated_webp(16, 16, {frame(16, 16, 1, opaque), frame(16, 16, 2, holes)});
    ASSERT_GT(file.size(), 30u);
    // The offsets patched below hold only if the extended header is the first chunk. Its data then
    // starts at 20 and the canvas width at 24.
    ASSERT_EQ(memcmp(&file[12], "VP8X", 4), 0);
    for (int side : {24, 27}) {  // canvas width - 1 and height - 1, 24 bits each
        // The format stores sides less one, low byte first: 19999 is 0x4E1F, written as 1F 4E 00.
        const uint32_t v = 20000 - 1;
        file[side] = static_cast<unsigned char>(v);
        file[side + 1] = static_cast<unsigned char>(v >> 8);
        file[side + 2] = static_cast<unsigned char>(v >> 16);
    }
    g_alloc_calls = 0;
    decoded d;
    decode(file, &d, counting_alloc);
    EXPECT_FALSE(d.ok);
    EXPECT_STREQ(error_text(), "webp: canvas of 20000x20000 is too large");
    EXPECT_EQ(g_alloc_calls, 0);
}

unsigned char* failing_alloc(int64_t, int64_t, int) { return nullptr; }

// The file is sound, so decoding gets as far as asking for pixels. A null from the allocator must
// end in the general memory message, with no block handed out.
TEST(WebpAnim, AllocationFailureIsReported)
{
    const bytes file = animated_webp(8, 8, {frame(8, 8, 1, opaque), frame(8, 8, 2, holes)});
    decoded d;
    decode(file, &d, failing_alloc);
    EXPECT_FALSE(d.ok);
    EXPECT_STREQ(error_text(), "out of memory");
    EXPECT_EQ(d.pixels, nullptr);
}

}  // namespace
