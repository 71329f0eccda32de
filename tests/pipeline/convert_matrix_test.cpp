// pixmill_file from end to end: every input route into every writer of the
// output table. Each pair checks the result record against the file on
// disk, reads the file back through the library's own decoder and compares
// the pixels with what that decoder gave for the input.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/picture.h"
#include "core/resize.h"
#include "formats/registry.h"
#include "ops/gif_quantize.h"
#include "pixmill.h"
#include "support/dng_fixture.h"
#include "support/ff_fixture.h"
#include "support/file_result.h"
#include "support/fixtures.h"
#include "support/heif_fixture.h"
#include "support/image_io.h"
#include "support/rgbe_fixture.h"
#include "support/test_picture.h"
#include "support/route_inputs.h"
#include "support/writer_table.h"

namespace {

constexpr const char* k_resize_options = "{\"width\":16}";
constexpr int k_resized_width = 16;

// The lossy writers at the default quality of 85, on these gentle
// gradients: the mean error per colour byte and per alpha byte stays below
// these (measured at most 3.6 and 1.1: JPEG and WebP about 3, HEIC 2,
// JPEG XL 1.5 with alpha 1.1, AVIF 0.5). A swapped channel pair costs tens.
constexpr double k_lossy_colour_tolerance = 6.0;
constexpr double k_lossy_alpha_tolerance = 3.0;


std::vector<std::string> writer_exts()
{
    std::vector<std::string> out;
    const writer_list writers = writers_all();
    for (size_t i = 0; i < writers.count; ++i) out.emplace_back(writers.rows[i].ext);
    return out;
}

bytes pixels_of(const picture& img) { return picture_bytes(img); }

// R, G, B of every pixel, whatever the layout.
bytes colour_of(const picture& img)
{
    const bytes px = pixels_of(img);
    return img.has_alpha() ? rgba_to_rgb(px) : px;
}

bytes alpha_of(const picture& img)
{
    bytes a;
    if (!img.has_alpha()) return a;
    const bytes px = pixels_of(img);
    for (size_t i = 3; i < px.size(); i += 4) a.push_back(px[i]);
    return a;
}

// The picture as the GIF writer's palette shows it.
bytes quantised_colour(const picture& img)
{
    std::vector<uint8_t> idx(static_cast<size_t>(img.width) * img.height);
    uint32_t pal[256];
    if (!gif_quantize(&img, idx.data(), img.width, pal, nullptr)) return {};
    bytes rgb;
    for (uint8_t i : idx)
        rgb.insert(rgb.end(), {static_cast<unsigned char>(pal[i] >> 16), static_cast<unsigned char>(pal[i] >> 8),
                               static_cast<unsigned char>(pal[i])});
    return rgb;
}

// The result record: every field present with the value the file and the
// converted picture call for.
void expect_result(const char* text, const std::string& out, const std::string& ext, int width, int height)
{
    const result_fields r = parse_result(text);
    ASSERT_TRUE(r.parsed) << (text ? text : "(null)");
    ASSERT_TRUE(r.ok_is_int && r.out_is_str && r.bytes_is_int && r.sides_are_int && r.format_is_str && r.ms_is_num)
        << text;
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.out, out);
    const int64_t size = file_size(out);
    EXPECT_GT(size, 0);
    EXPECT_EQ(r.bytes, size);
    EXPECT_EQ(r.width, width);
    EXPECT_EQ(r.height, height);
    EXPECT_EQ(r.format, ext);
    EXPECT_GE(r.ms, 0.0);
}

uint32_t get_u16(const bytes& b, size_t off) { return b[off] | (b[off + 1] << 8); }
uint32_t get_u32(const bytes& b, size_t off) { return get_u16(b, off) | (get_u16(b, off + 2) << 16); }

// The icon: its header and directory name one 32-bit PNG entry for every
// standard size the picture reaches, and the entry FFmpeg reads is the
// picture scaled square by the library's scaler, unchanged, alpha included.
void expect_icon(const std::string& path, const picture& ref)
{
    std::vector<int> sizes;
    for (int s : {16, 32, 48, 64, 128, 256})
        if (std::max(ref.width, ref.height) >= s) sizes.push_back(s);
    ASSERT_FALSE(sizes.empty()) << "every picture here reaches the smallest icon size";

    const bytes file = read_file(path);
    ASSERT_GE(file.size(), 6u + 16u * sizes.size());
    EXPECT_EQ(get_u16(file, 0), 0u);
    EXPECT_EQ(get_u16(file, 2), 1u);
    ASSERT_EQ(get_u16(file, 4), sizes.size());
    const unsigned char png_magic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE("icon entry " + std::to_string(i));
        const size_t d = 6 + 16 * i;
        EXPECT_EQ(file[d], sizes[i] & 0xff);
        EXPECT_EQ(file[d + 1], sizes[i] & 0xff);
        EXPECT_EQ(get_u16(file, d + 6), 32u);
        const uint32_t length = get_u32(file, d + 8);
        const uint32_t offset = get_u32(file, d + 12);
        ASSERT_LE(static_cast<uint64_t>(offset) + length, file.size());
        ASSERT_GE(length, sizeof png_magic);
        EXPECT_EQ(memcmp(&file[offset], png_magic, sizeof png_magic), 0);
    }

    const decoded_image d = ff_read_image(path);
    ASSERT_TRUE(d.ok) << "FFmpeg cannot read " << path;
    EXPECT_EQ(d.codec, "png");
    ASSERT_EQ(d.width, d.height);
    ASSERT_TRUE(d.width == sizes.front() || d.width == sizes.back()) << d.width;
    EXPECT_EQ(d.pix_fmt, ref.has_alpha() ? "rgba" : "rgb24");

    picture scaled;
    ASSERT_TRUE(picture_scaled(ref, d.width, d.width, &scaled)) << error_text();
    const bytes want = ref.has_alpha() ? pixels_of(scaled) : rgb_to_rgba(pixels_of(scaled));
    EXPECT_EQ(d.rgba, want) << "largest difference " << max_abs_diff(d.rgba, want);
}

// input index, writer extension, resized by the options
using pair_param = std::tuple<int, std::string, bool>;

class ConvertMatrix : public testing::TestWithParam<pair_param> {};

TEST_P(ConvertMatrix, ConvertsAndReadsBack)
{
    const input_case& in = route_inputs()[std::get<0>(GetParam())];
    const std::string& ext = std::get<1>(GetParam());
    const bool resized = std::get<2>(GetParam());
    const writer_case* out = writer_case_for(ext);
    ASSERT_NE(out, nullptr) << "no expectation for the writer '." << ext << "' in the writer table";
    for (needs n : {in.need, out->need}) {
        const std::string reason = missing_component(n);
        if (!reason.empty()) GTEST_SKIP() << reason;
    }

    temp_dir dir;
    const std::string src = dir.file(in.file);
    ASSERT_TRUE(in.make(src)) << "cannot make the input " << in.name;

    // What the library itself reads from the input is the reference for
    // every output; the fixture must reach the route it is meant for.
    picture ref;
    metadata ref_meta;
    clear_error();
    ASSERT_EQ(decode_file(src.c_str(), &ref, &ref_meta), true) << error_text();
    ASSERT_STREQ(ref_meta.engine, in.engine);
    ASSERT_EQ(ref.width, k_width);
    ASSERT_EQ(ref.height, k_height);
    ASSERT_EQ(ref.has_alpha() != 0, in.channels == 4);
    if (resized) {
        ASSERT_TRUE(picture_resize(&ref, k_resized_width, 0)) << error_text();
        ASSERT_EQ(ref.width, k_resized_width);
        ASSERT_EQ(ref.height, k_height * k_resized_width / k_width);  // the aspect, rounded down
    }

    const std::string dst = dir.file("out." + ext);
    const char* result = nullptr;
    ASSERT_EQ(pixmill_file(src.c_str(), dst.c_str(), resized ? k_resize_options : nullptr, &result), 1)
        << in.name << " -> ." << ext << ": " << pixmill_last_error();
    EXPECT_STREQ(pixmill_last_error(), "");
    ASSERT_NE(result, nullptr);
    expect_result(result, dst, ext, ref.width, ref.height);

    if (out->kind == fidelity::icon) {
        expect_icon(dst, ref);
        return;
    }

    picture back;
    metadata back_meta;
    clear_error();
    ASSERT_EQ(decode_file(dst.c_str(), &back, &back_meta), true) << "reading back ." << ext << ": " << error_text();
    EXPECT_STREQ(back_meta.engine, out->engine);
    ASSERT_EQ(back.width, ref.width);
    ASSERT_EQ(back.height, ref.height);
    const bool want_alpha = ref.has_alpha() && out->keeps_alpha;
    ASSERT_EQ(back.has_alpha() != 0, want_alpha) << (want_alpha ? "alpha lost" : "alpha appeared");

    switch (out->kind) {
    case fidelity::exact: {
        const bytes got = pixels_of(back);
        const bytes want = pixels_of(ref);
        EXPECT_EQ(got, want) << "largest difference " << max_abs_diff(got, want);
        break;
    }
    case fidelity::palette: {
        const bytes want = quantised_colour(ref);
        const bytes got = colour_of(back);
        EXPECT_EQ(got, want) << "largest difference " << max_abs_diff(got, want);
        break;
    }
    case fidelity::lossy:
        EXPECT_LT(mean_abs_diff(colour_of(back), colour_of(ref)), k_lossy_colour_tolerance);
        if (want_alpha) {
            EXPECT_LT(mean_abs_diff(alpha_of(back), alpha_of(ref)), k_lossy_alpha_tolerance);
        }
        break;
    case fidelity::icon:
        break;
    }
}

std::string pair_name(const testing::TestParamInfo<pair_param>& info)
{
    return std::string(route_inputs()[std::get<0>(info.param)].name) + (std::get<2>(info.param) ? "_w16" : "") +
           "_to_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, ConvertMatrix,
                         testing::Combine(testing::Range(0, static_cast<int>(route_inputs().size())),
                                          testing::ValuesIn(writer_exts()), testing::Values(false)),
                         pair_name);

// One resized conversion per input, each into a different kind of writer,
// so that the resize step sits between every decoder and an encoder.
INSTANTIATE_TEST_SUITE_P(Resized, ConvertMatrix,
                         testing::Values(pair_param{0, "gif", true}, pair_param{1, "png", true},
                                         pair_param{2, "jpg", true}, pair_param{3, "tiff", true},
                                         pair_param{4, "heic", true}, pair_param{5, "ico", true},
                                         pair_param{6, "bmp", true}),
                         pair_name);

}  // namespace
