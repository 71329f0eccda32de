/*
 * These tests cover the code that puts colour profiles and EXIF blocks into PNG files and reads
 * them back. Small pictures come from stb, ffmpeg or Pillow, and the helpers below assemble
 * further chunks by hand, broken ones among them. What png_add_metadata writes is then judged by
 * the matching readers, by a separate chunk walk with its own CRC check, and by outside programs.
 * Failure cases clear the shared error text, make the call, and compare both the result code and
 * the exact message.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "ops/icc.h"
#include "ops/icc_chunks.h"
#include "ops/orient.h"
#include "support/exif_fixture.h"
#include "support/ff_fixture.h"
#include "support/fixtures.h"
#include "support/icc_fixture.h"
#include "support/image_io.h"
#include "support/pil_probe.h"
#include "support/tool_run.h"

namespace {

// A block handed back by the functions under test, freed on scope exit.
struct owned_block {
    // The functions under test fill p and n through their addresses. Both start out empty, and
    // free accepts null, so a block that a refused call left alone needs no special care. Don't
    // copy the struct itself: both copies would free the same memory. copy() hands out independent
    // bytes instead.
    unsigned char* p = nullptr;
    size_t n = 0;
    ~owned_block() { free(p); }
    bytes copy() const { return p ? bytes(p, p + n) : bytes{}; }
};

// The first byte is widened before its shift because a value of 0x80 or more moved up by 24 would
// overflow int. The other three fit. For example 00 00 01 0A gives 266.
uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// The chunk types of a PNG in file order, checked independently of the
// code under test: each length fits and each CRC is right.
std::vector<std::string> chunk_types(const bytes& png, bool* well_formed)
{
    std::vector<std::string> types;
    *well_formed = png.size() >= 8;
    // Chunks begin after the 8-byte signature. Each one costs 12 bytes besides its data: length,
    // type and CRC, four bytes each.
    size_t at = 8;
    while (*well_formed && at + 12 <= png.size()) {
        const uint32_t n = be32(&png[at]);
        // A length that runs past the end stops the walk, since there is no way to find the next
        // chunk. A wrong CRC below only clears the flag, and the type is still listed.
        if (at + 12 + n > png.size()) {
            *well_formed = false;
            break;
        }
        // A PNG CRC covers the type and the data but not the length field, hence the start at
        // offset 4 and the count of 4 + n.
        const uLong crc = crc32(0, &png[at + 4], 4 + n);
        if (crc != be32(&png[at + 8 + n])) *well_formed = false;
        types.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
        at += 12 + n;
        // Stopping here keeps bytes that follow IEND from being taken for chunks.
        if (types.back() == "IEND") break;
    }
    return types;
}

// Byte by byte: GCC 12's optimiser misreads a range insert after a
// four-byte start as an overflow.
bytes chunk_make(const char* type, const bytes& data)
{
    bytes c;
    c.reserve(data.size() + 12);
    // The length is big-endian and counts the data alone, so 266 bytes of data are announced as 0,
    // 0, 1, 10.
    for (int i = 3; i >= 0; --i) c.push_back(static_cast<unsigned char>(data.size() >> (8 * i)));
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<unsigned char>(type[i]));
    for (unsigned char b : data) c.push_back(b);
    // Skips the four length bytes already in c, so the sum runs over type and data as chunk_types
    // expects.
    const uLong crc = crc32(0, &c[4], static_cast<uInt>(4 + data.size()));
    for (int i = 3; i >= 0; --i) c.push_back(static_cast<unsigned char>(crc >> (8 * i)));
    return c;
}

// A PNG with `extra` inserted right after IHDR.
bytes png_with(const bytes& png, const bytes& extra)
{
    // IHDR ends at byte 33: 8 for the signature, then 4 + 4 + 13 + 4 for the chunk. The input must
    // be at least that long.
    bytes out(png.begin(), png.begin() + 33);
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

// Packs into a buffer of the largest size zlib may need, then trims it to the length compress2
// stored back in n. Returns nothing on failure.
bytes zlib_pack(const bytes& data, int level = 6)
{
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    bytes out(n);
    if (compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), level) != Z_OK) return {};
    out.resize(n);
    return out;
}

// Lays out the data of an iCCP chunk: name, zero terminator, compression method, zlib stream.
// Nothing is checked, so the damage tests can pass an empty or overlong name or a method other
// than 0.
bytes iccp_data(const char* name, unsigned char method, const bytes& packed)
{
    bytes d(name, name + strlen(name));
    d.push_back(0);
    d.push_back(method);
    d.insert(d.end(), packed.begin(), packed.end());
    return d;
}

// Encodes through a file in dir and returns its bytes, or nothing if writing failed. Each call
// reuses the same file name, which is harmless because the content is read back at once.
bytes stb_png(int w, int h, const bytes& rgb, const temp_dir& dir)
{
    const std::string p = dir.file("stb.png");
    return write_png(p, w, h, 3, rgb) ? read_file(p) : bytes{};
}

// Adds both chunks to PNGs from two different encoders, then has the project's readers, Pillow,
// ffmpeg and exiftool look at the result. Using two encoders shows that the insertion doesn't hang
// on one writer's chunk layout.
TEST(PngChunks, ProfileAndExifRoundTripAndPillowAndExiftoolReadThem)
{
    temp_dir dir;
    const int w = 9, h = 7;
    const bytes rgb = pattern_pixels(w, h, 3);
    const bytes p3 = make_display_p3_profile();
    const bytes exif = make_exif_tiff(false, 6);
    const std::string ff_path = dir.file("ff.png");
    ASSERT_TRUE(write_ff_image(ff_path, "image2pipe", "png", "rgb24", w, h, rgb_to_rgba(rgb)));
    const struct {
        const char* name;
        bytes png;
    } sources[] = {{"stb", stb_png(w, h, rgb, dir)}, {"ffmpeg", read_file(ff_path)}};
    for (const auto& src : sources) {
        SCOPED_TRACE(src.name);
        ASSERT_FALSE(src.png.empty());
        owned_block out;
        ASSERT_TRUE(png_add_metadata(src.png.data(), src.png.size(), p3.data(), p3.size(), exif.data(), exif.size(),
                                     &out.p, &out.n))
            << error_text();
        const bytes file = out.copy();
        bool well_formed = false;
        const std::vector<std::string> types = chunk_types(file, &well_formed);
        EXPECT_TRUE(well_formed);
        // Guards the fixed indices below, which would otherwise read past the vector.
        ASSERT_GE(types.size(), 4u);
        EXPECT_EQ(types[0], "IHDR");
        // The new chunks sit directly behind IHDR, profile first. PNG requires iCCP to come before
        // the picture data.
        EXPECT_EQ(types[1], "iCCP");
        EXPECT_EQ(types[2], "eXIf");
        EXPECT_EQ(types.back(), "IEND");

        owned_block icc, tiff;
        EXPECT_EQ(png_read_iccp(file.data(), file.size(), &icc.p, &icc.n), chunk_found);
        EXPECT_TRUE(icc.copy() == p3);
        EXPECT_EQ(png_read_exif(file.data(), file.size(), &tiff.p, &tiff.n), chunk_found);
        EXPECT_TRUE(tiff.copy() == exif);

        const std::string path = dir.file(std::string(src.name) + "-meta.png");
        ASSERT_TRUE(write_file(path, file));
        const pil_picture pil = pil_read(path, dir);
        ASSERT_TRUE(pil.ok) << pil.error;
        EXPECT_TRUE(pil.has_icc);
        EXPECT_TRUE(pil.icc == p3);
        EXPECT_EQ(pil.orientation, 6);
        // The tag says orientation 6, yet the expected pixels are the unturned ones: without its
        // third argument pil_read returns them as stored.
        EXPECT_TRUE(pil.rgba == rgb_to_rgba(rgb)) << "the pixels must be untouched";
        const decoded_image ff = ff_read_image(path);
        ASSERT_TRUE(ff.ok);
        EXPECT_TRUE(ff.rgba == rgb_to_rgba(rgb));
        // With -n exiftool prints the orientation as a number, and -s3 leaves out the tag names,
        // so the output is just the two values.
        const cli_run ex = run_tool("exiftool -n -s3 -ProfileDescription -Orientation " + sh_quote(path), dir);
        EXPECT_EQ(ex.out, "Display P3\n6\n") << ex.err;
    }
}

// Runs three additions in a row, each on the result of the one before, to show which old chunks go
// and which stay.
TEST(PngChunks, AddingReplacesWhatTheNewChunksSupersede)
{
    temp_dir dir;
    const bytes rgb = pattern_pixels(6, 5, 3);
    // The base declares sRGB, which would contradict an embedded profile. The chunk lists expected
    // below no longer contain it.
    const bytes base = png_with(stb_png(6, 5, rgb, dir), chunk_make("sRGB", {0}));
    const bytes adobe = make_adobe_rgb_profile();
    const bytes p3 = make_display_p3_profile();
    owned_block first, second;
    ASSERT_TRUE(png_add_metadata(base.data(), base.size(), adobe.data(), adobe.size(), nullptr, 0, &first.p, &first.n));
    const bytes e1 = make_exif_tiff(true, 3), e2 = make_exif_tiff(true, 8);
    // A null profile means leave the present one alone. The new eXIf goes right after IHDR and
    // therefore lands ahead of the kept iCCP.
    ASSERT_TRUE(png_add_metadata(first.p, first.n, nullptr, 0, e1.data(), e1.size(), &second.p, &second.n));
    bool ok = false;
    EXPECT_EQ(chunk_types(second.copy(), &ok), (std::vector<std::string>{"IHDR", "eXIf", "iCCP", "IDAT", "IEND"}));

    owned_block third;
    // With both given, both old chunks are dropped and the pair is written in its usual order, so
    // neither type appears twice.
    ASSERT_TRUE(png_add_metadata(second.p, second.n, p3.data(), p3.size(), e2.data(), e2.size(), &third.p, &third.n));
    const bytes file = third.copy();
    EXPECT_EQ(chunk_types(file, &ok), (std::vector<std::string>{"IHDR", "iCCP", "eXIf", "IDAT", "IEND"}));
    EXPECT_TRUE(ok);
    owned_block icc, tiff;
    ASSERT_EQ(png_read_iccp(file.data(), file.size(), &icc.p, &icc.n), chunk_found);
    EXPECT_TRUE(icc.copy() == p3);
    ASSERT_EQ(png_read_exif(file.data(), file.size(), &tiff.p, &tiff.n), chunk_found);
    // The answer 8 comes from e2. Had the old block survived in front, it would be 3.
    EXPECT_EQ(exif_orientation(tiff.p, tiff.n), 8);
    // Bytes after IEND are kept as they were.
    bytes trailing = base;
    trailing.insert(trailing.end(), {'t', 'a', 'i', 'l'});
    owned_block t;
    ASSERT_TRUE(png_add_metadata(trailing.data(), trailing.size(), p3.data(), p3.size(), nullptr, 0, &t.p, &t.n));
    EXPECT_EQ(0, memcmp(t.p + t.n - 4, "tail", 4));
}

// Reads chunks from a foreign encoder, so an error made alike by the project's writer and reader
// cannot hide.
TEST(PngChunks, ReadsWhatPillowWrites)
{
    temp_dir dir;
    const bytes rgb = pattern_pixels(8, 8, 3);
    const bytes adobe = make_adobe_rgb_profile();
    const std::string path = dir.file("pil.png");
    ASSERT_TRUE(pil_write(path, dir, "PNG", 8, 8, rgb, adobe, make_exif_tiff(true, 5)));
    const bytes file = read_file(path);
    owned_block icc, tiff;
    ASSERT_EQ(png_read_iccp(file.data(), file.size(), &icc.p, &icc.n), chunk_found) << error_text();
    EXPECT_TRUE(icc.copy() == adobe);
    char desc[64];
    EXPECT_GT(icc_description(icc.p, icc.n, desc, sizeof desc), 0u);
    EXPECT_STREQ(desc, "Adobe RGB (1998)");
    ASSERT_EQ(png_read_exif(file.data(), file.size(), &tiff.p, &tiff.n), chunk_found);
    EXPECT_EQ(exif_orientation(tiff.p, tiff.n), 5);
    const bytes plain = stb_png(8, 8, rgb, dir);
    // A PNG straight from stb carries neither chunk, which must come back as absent and not as
    // damaged.
    EXPECT_EQ(png_read_iccp(plain.data(), plain.size(), &icc.p, &icc.n), chunk_absent);
    EXPECT_EQ(png_read_exif(plain.data(), plain.size(), &tiff.p, &tiff.n), chunk_absent);
}

// For each orientation, Pillow's exif_transpose of the tagged PNG and
// orient_apply of its pixels, with the tag read by png_read_exif, agree.
TEST(PngChunks, PillowTurnsTaggedPicturesTheSameWay)
{
    temp_dir dir;
    // Unequal sides make a missed swap visible: orientations 5 to 8 turn 7 x 4 into 4 x 7.
    const int w = 7, h = 4;
    const bytes rgb = pattern_pixels(w, h, 3);
    const bytes base = stb_png(w, h, rgb, dir);
    for (int v = 1; v <= 8; ++v) {
        SCOPED_TRACE(v);
        // The byte order of the EXIF block alternates with v, so both orders are read during the
        // loop.
        const bytes exif = make_exif_tiff(v % 2 == 0, static_cast<uint16_t>(v));
        owned_block out;
        ASSERT_TRUE(png_add_metadata(base.data(), base.size(), nullptr, 0, exif.data(), exif.size(), &out.p, &out.n));
        const std::string path = dir.file("o.png");
        ASSERT_TRUE(write_file(path, out.copy()));
        owned_block tiff;
        ASSERT_EQ(png_read_exif(out.p, out.n, &tiff.p, &tiff.n), chunk_found);
        const int o = exif_orientation(tiff.p, tiff.n);
        ASSERT_EQ(o, v);
        const bytes rgba = rgb_to_rgba(rgb);
        // Turning moves pixels without adding any, so the upright picture needs exactly as many
        // bytes even when its sides swap.
        bytes upright(rgba.size());
        orient_apply(rgba.data(), w, h, 4, o, upright.data());
        int32_t ow = 0, oh = 0;
        orient_sides(w, h, o, &ow, &oh);
        // The last argument asks for the picture after Pillow has applied the tag, which is what
        // orient_apply is compared with.
        const pil_picture pil = pil_read(path, dir, true);
        ASSERT_TRUE(pil.ok) << pil.error;
        EXPECT_EQ(pil.width, ow);
        EXPECT_EQ(pil.height, oh);
        EXPECT_TRUE(pil.rgba == upright);
    }
}

// Feeds the readers chunks that are each wrong in one way and expects chunk_damaged with the
// message for that very check.
TEST(PngChunks, DamagedChunksAreReportedNotTrusted)
{
    temp_dir dir;
    const bytes base = stb_png(4, 4, pattern_pixels(4, 4, 3), dir);
    const bytes p3 = make_display_p3_profile();
    const bytes packed = zlib_pack(p3);
    bytes cut_profile = p3;
    // The profile loses its last four bytes but its header still states the full size. The zlib
    // stream around it is whole, so the size comparison is what must catch it.
    cut_profile.resize(p3.size() - 4);
    bytes wrong_crc = chunk_make("iCCP", iccp_data("ICC Profile", 0, packed));
    // The last byte of a chunk is the low byte of its CRC, so the data itself stays intact.
    wrong_crc[wrong_crc.size() - 1] ^= 1;
    bytes cut_stream = packed;
    cut_stream.resize(packed.size() / 2);
    // Zeros shrink to a small chunk that inflates to 4096 bytes beyond the limit. The limit
    // therefore has to be applied to the inflated size.
    const bytes bomb = zlib_pack(bytes(k_icc_max_size + 4096, 0), 1);
    // Except in the first case chunk_make supplies a right CRC, so the reader gets past that check
    // to the one being tested. PNG allows names of 1 to 79 bytes, which makes 0 and 80 the nearest
    // wrong lengths.
    const struct {
        const char* name;
        bytes chunk;
        const char* message;
    } cases[] = {
        {"crc", wrong_crc, "png: damaged iccp chunk (crc)"},
        {"empty name", chunk_make("iCCP", iccp_data("", 0, packed)), "png: damaged iccp chunk (header)"},
        {"name of 80", chunk_make("iCCP", iccp_data(std::string(80, 'n').c_str(), 0, packed)),
         "png: damaged iccp chunk (header)"},
        {"no terminator", chunk_make("iCCP", bytes{'a', 'b', 'c'}), "png: damaged iccp chunk (header)"},
        {"method 1", chunk_make("iCCP", iccp_data("x", 1, packed)), "png: damaged iccp chunk (header)"},
        {"stream cut", chunk_make("iCCP", iccp_data("x", 0, cut_stream)),
         "png: damaged iccp chunk (zlib stream cut short)"},
        {"not zlib", chunk_make("iCCP", iccp_data("x", 0, bytes(40, 0x5A))),
         "png: damaged iccp chunk (broken zlib stream)"},
        {"size field", chunk_make("iCCP", iccp_data("x", 0, zlib_pack(cut_profile))),
         "png: damaged iccp chunk (profile size)"},
        {"too large", chunk_make("iCCP", iccp_data("x", 0, bomb)), "png: damaged iccp chunk (profile too large)"},
    };
    for (const auto& c : cases) {
        const bytes file = png_with(base, c.chunk);
        owned_block out;
        // Without this a message left by the previous case could satisfy the comparison.
        clear_error();
        EXPECT_EQ(png_read_iccp(file.data(), file.size(), &out.p, &out.n), chunk_damaged) << c.name;
        EXPECT_STREQ(error_text(), c.message) << c.name;
        EXPECT_EQ(out.p, nullptr);
    }
    // A profile after the picture data is not the picture's.
    bytes late(base.begin(), base.end() - 12);
    const bytes good = chunk_make("iCCP", iccp_data("x", 0, packed));
    // IEND has no data and takes the last 12 bytes, so the valid chunk lands between the picture
    // data and IEND.
    late.insert(late.end(), good.begin(), good.end());
    late.insert(late.end(), base.end() - 12, base.end());
    owned_block out;
    EXPECT_EQ(png_read_iccp(late.data(), late.size(), &out.p, &out.n), chunk_absent);

    // The CRC is right here too. What is wrong is the byte order mark, which has to be II or MM.
    const bytes bad_exif = png_with(base, chunk_make("eXIf", bytes{'X', 'X', 0, 42, 0, 0, 0, 8}));
    clear_error();
    EXPECT_EQ(png_read_exif(bad_exif.data(), bad_exif.size(), &out.p, &out.n), chunk_damaged);
    EXPECT_STREQ(error_text(), "png: damaged exif chunk");
}

// A tagged file cut at every length: each reader finds the chunk, finds
// nothing, or reports damage; nothing is read past the cut (ASan, valgrind).
TEST(PngChunks, CutShortAtEveryLength)
{
    temp_dir dir;
    const bytes base = stb_png(5, 3, pattern_pixels(5, 3, 3), dir);
    const bytes adobe = make_adobe_rgb_profile();
    const bytes exif = make_exif_tiff(true, 2);
    owned_block full;
    ASSERT_TRUE(png_add_metadata(base.data(), base.size(), adobe.data(), adobe.size(), exif.data(), exif.size(),
                                 &full.p, &full.n));
    // The iCCP chunk starts at 33 and its length field is there. Adding its 12 bytes of framing
    // and its data gives the first cut that holds it whole.
    const size_t iccp_end = 33 + 12 + be32(full.p + 33);
    for (size_t n = 0; n < full.n; ++n) {
        // Each cut gets a heap block of exactly n bytes, so reading even one byte too far leaves
        // the allocation and a memory checker sees it. Length 0 asks for one byte because
        // malloc(0) may return null.
        unsigned char* cut = static_cast<unsigned char*>(malloc(n ? n : 1));
        memcpy(cut, full.p, n);
        owned_block a, b, c;
        const int r = png_read_iccp(cut, n, &a.p, &a.n);
        // The profile is found as soon as its CRC is complete, even with no picture data behind
        // it. Any shorter cut counts as absent, not damaged.
        EXPECT_EQ(r, n >= iccp_end ? chunk_found : chunk_absent) << n;
        const int e = png_read_exif(cut, n, &b.p, &b.n);
        EXPECT_TRUE(e == chunk_found || e == chunk_absent) << n;
        // IEND is missing in every cut file.
        EXPECT_FALSE(png_add_metadata(cut, n, adobe.data(), adobe.size(), nullptr, 0, &c.p, &c.n)) << n;
        free(cut);
    }
}

// Walks through the inputs the writers must refuse, all with one output block that has to stay
// null, and then checks a good chunk byte by byte.
TEST(PngChunks, BuilderAndWriterRefusals)
{
    temp_dir dir;
    const bytes base = stb_png(4, 4, pattern_pixels(4, 4, 3), dir);
    bytes p3 = make_display_p3_profile();
    owned_block out;
    bytes lying = p3;
    // An ICC profile opens with its own size in four big-endian bytes. Flipping this bit changes
    // the stated size by 4 while the real one stays.
    lying[3] ^= 4;
    clear_error();
    EXPECT_FALSE(png_build_iccp(lying.data(), lying.size(), &out.p, &out.n));
    EXPECT_STREQ(error_text(), "png: icc profile size does not match its header");
    EXPECT_FALSE(png_build_iccp(p3.data(), 100, &out.p, &out.n));
    EXPECT_FALSE(png_add_metadata(base.data(), base.size(), lying.data(), lying.size(), nullptr, 0, &out.p, &out.n));
    // This is the form EXIF takes inside a JPEG, with a six-byte prefix. The writer wants the bare
    // TIFF block.
    const bytes not_tiff = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};
    clear_error();
    EXPECT_FALSE(png_add_metadata(base.data(), base.size(), nullptr, 0, not_tiff.data(), not_tiff.size(), &out.p,
                                  &out.n));
    EXPECT_STREQ(error_text(), "exif: not a tiff block");
    bytes no_ihdr = base;
    // Byte 12 is the first letter of the first chunk's type, after 8 bytes of signature and 4 of
    // length.
    no_ihdr[12] = 'X';
    bytes bad_sig = base;
    bad_sig[0] = 0;
    for (const bytes* b : {&no_ihdr, &bad_sig}) {
        clear_error();
        EXPECT_FALSE(png_add_metadata(b->data(), b->size(), p3.data(), p3.size(), nullptr, 0, &out.p, &out.n));
        EXPECT_STREQ(error_text(), "png: damaged file");
    }
    EXPECT_EQ(out.p, nullptr);
    // The chunk itself: length, type, name, method, and zlib data that inflates to the profile.
    ASSERT_TRUE(png_build_iccp(p3.data(), p3.size(), &out.p, &out.n));
    EXPECT_EQ(be32(out.p), out.n - 12);
    // Seventeen bytes: 4 of type, 11 of name, the terminator and method 0.
    EXPECT_EQ(0, memcmp(out.p + 4, "iCCPICC Profile\0\0", 17));
    bytes inflated(p3.size());
    uLongf got = static_cast<uLongf>(inflated.size());
    // The stream starts at 21, after length, type, name, terminator and method (4 + 4 + 11 + 1 +
    // 1). Leaving out those 21 and the 4 CRC bytes gives n - 25. Comparing inflated as a whole is
    // enough, as a shorter result would leave zeros at its end.
    EXPECT_EQ(uncompress(inflated.data(), &got, out.p + 21, static_cast<uLong>(out.n - 25)), Z_OK);
    EXPECT_TRUE(inflated == p3);
}

}  // namespace
