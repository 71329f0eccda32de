/*
 * These tests add colour profiles and EXIF blocks to WebP files and check that other software sees
 * them and that the picture survives. webp_sources() supplies the same small picture in several
 * encodings, plain and extended, and webp_add_metadata rewrites them. The result is then taken
 * apart by a simple chunk walk, by libwebp's demuxer and decoder, by Pillow and exiftool, and by
 * the readers that belong to the writer. Damaged input is made by cutting files short or changing
 * single bytes at known offsets.
 */
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "ops/icc_chunks.h"
#include "ops/orient.h"
#include "support/exif_fixture.h"
#include "support/ff_fixture.h"
#include "support/fixtures.h"
#include "support/icc_fixture.h"
#include "support/pil_probe.h"
#include "support/tool_run.h"

namespace {

// Frees what the library allocated, so a test can leave early through an ASSERT without leaking. A
// refused call is expected to leave p null.
struct owned_block {
    unsigned char* p = nullptr;
    size_t n = 0;
    ~owned_block() { free(p); }
    bytes copy() const { return p ? bytes(p, p + n) : bytes{}; }
};

// WebP numbers are little-endian. Only the top byte needs widening before its shift, as the others
// cannot reach the sign bit of an int.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// The fourccs of a WebP file's chunks in order.
std::vector<std::string> fourccs(const bytes& w)
{
    std::vector<std::string> out;
    // The first 12 bytes are "RIFF", the file size and "WEBP". A chunk needs 8 bytes for its
    // fourcc and length before it can be read.
    for (size_t at = 12; at + 8 <= w.size();) {
        out.emplace_back(reinterpret_cast<const char*>(&w[at]), 4);
        const size_t n = le32(&w[at + 4]);
        // Chunks start at even offsets, but the length leaves out the pad byte. A chunk of 5 bytes
        // takes 8 + 5 + 1 = 14.
        at += 8 + n + (n & 1);
    }
    return out;
}

// What libwebp's demuxer makes of a file.
struct demuxed {
    // Stays false if the demuxer rejects the file. The other fields then mean nothing.
    bool ok = false;
    uint32_t flags = 0, width = 0, height = 0, frames = 0;
    bytes iccp, exif;
};

demuxed demux(const bytes& file)
{
    demuxed d;
    // This only points at the caller's bytes. The file must outlive the demuxer, which it does
    // because all results are copied before the function returns.
    const WebPData data = {file.data(), file.size()};
    WebPDemuxer* dmx = WebPDemux(&data);
    if (!dmx) return d;
    d.ok = true;
    d.flags = WebPDemuxGetI(dmx, WEBP_FF_FORMAT_FLAGS);
    d.width = WebPDemuxGetI(dmx, WEBP_FF_CANVAS_WIDTH);
    d.height = WebPDemuxGetI(dmx, WEBP_FF_CANVAS_HEIGHT);
    d.frames = WebPDemuxGetI(dmx, WEBP_FF_FRAME_COUNT);
    WebPChunkIterator it;
    // Chunk numbers start at 1. The iterator points into the file and is released only after a
    // successful lookup.
    if (WebPDemuxGetChunk(dmx, "ICCP", 1, &it)) {
        d.iccp.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    if (WebPDemuxGetChunk(dmx, "EXIF", 1, &it)) {
        d.exif.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(dmx);
    return d;
}

// Decodes to RGBA whether or not the file has alpha, so results from different encodings have one
// shape. Returns nothing if decoding fails, and then w and h should not be used.
bytes webp_decoded(const bytes& file, int* w, int* h)
{
    uint8_t* px = WebPDecodeRGBA(file.data(), file.size(), w, h);
    if (!px) return {};
    bytes out(px, px + static_cast<size_t>(*w) * *h * 4);
    WebPFree(px);
    return out;
}

// Takes over a buffer from a libwebp encoder: copies it and releases it with the matching
// function. The caller must not use the pointer again.
bytes from_libwebp(uint8_t* out, size_t n)
{
    bytes b(out, out + n);
    WebPFree(out);
    return b;
}

// RGBA with a real alpha gradient.
bytes translucent(int w, int h)
{
    bytes px = rgb_to_rgba(pattern_pixels(w, h, 3));
    // Alpha runs from 40 to 239, so no pixel is fully clear or fully opaque. Pixel 16, for
    // example, gets 40 + 208 % 200 = 48.
    for (size_t i = 0; i < px.size() / 4; ++i) px[i * 4 + 3] = static_cast<unsigned char>(40 + (i * 13) % 200);
    return px;
}

// A test picture with what a reader should report about it. The alpha field is the expected state
// of the alpha flag after metadata has been added.
struct webp_source {
    const char* name;
    bytes file;
    int w, h;
    bool alpha;
};

// The order of this list matters: other tests take the lossy file as entry 0 and the lossless one
// as entry 1. Append new sources at the end and adjust the count that is asserted where the whole
// list is used.
std::vector<webp_source> webp_sources(const temp_dir& dir)
{
    const int w = 21, h = 13;  // odd sides: the canvas fields must be exact
    const bytes rgb = pattern_pixels(w, h, 3);
    const bytes rgba = translucent(w, h);
    std::vector<webp_source> s;
    uint8_t* out = nullptr;
    size_t n = WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &out);
    s.push_back({"vp8", from_libwebp(out, n), w, h, false});
    n = WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out);
    s.push_back({"vp8l", from_libwebp(out, n), w, h, false});
    n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
    s.push_back({"vp8l_alpha", from_libwebp(out, n), w, h, true});
    // Lossy data has no alpha of its own, so libwebp stores it in a separate chunk and already
    // writes an extended file. Here the writer meets an existing VP8X header instead of having to
    // make one.
    n = WebPEncodeRGBA(rgba.data(), w, h, w * 4, 80, &out);
    s.push_back({"vp8x_alph", from_libwebp(out, n), w, h, true});
    const std::string ff = dir.file("ff.webp");
    if (write_ff_image(ff, "webp", "libwebp", "yuv420p", w, h, rgb_to_rgba(rgb)))
        s.push_back({"ffmpeg", read_file(ff), w, h, false});
    return s;
}

// Takes every source through the full round: add both blocks, inspect the structure, decode, read
// back, and ask outside programs.
TEST(WebpChunks, AddedChunksAreWhatLibwebpAndPillowRead)
{
    temp_dir dir;
    const bytes p3 = make_display_p3_profile();
    const bytes exif = make_exif_tiff(true, 6);
    const std::vector<webp_source> sources = webp_sources(dir);
    // If ffmpeg could not write its file, the list is one short. The test then fails here instead
    // of quietly covering less.
    ASSERT_EQ(sources.size(), 5u);
    for (const auto& src : sources) {
        SCOPED_TRACE(src.name);
        ASSERT_FALSE(src.file.empty());
        owned_block out;
        ASSERT_TRUE(webp_add_metadata(src.file.data(), src.file.size(), p3.data(), p3.size(), exif.data(),
                                      exif.size(), &out.p, &out.n))
            << error_text();
        const bytes file = out.copy();
        // The RIFF size field doesn't count the "RIFF" tag and itself, which is 8 bytes.
        EXPECT_EQ(le32(&file[4]), file.size() - 8);
        const std::vector<std::string> cc = fourccs(file);
        ASSERT_GE(cc.size(), 4u);
        // The format fixes this order: extended header first, profile before the picture, EXIF
        // after it.
        EXPECT_EQ(cc[0], "VP8X");
        EXPECT_EQ(cc[1], "ICCP");
        EXPECT_EQ(cc.back(), "EXIF");

        const demuxed d = demux(file);
        ASSERT_TRUE(d.ok);
        // A plain source has no canvas fields, so the writer must derive the sides from the
        // picture data itself.
        EXPECT_EQ(d.width, static_cast<uint32_t>(src.w));
        EXPECT_EQ(d.height, static_cast<uint32_t>(src.h));
        EXPECT_TRUE(d.flags & ICCP_FLAG);
        EXPECT_TRUE(d.flags & EXIF_FLAG);
        // The alpha flag has to be right in both directions. For vp8l_alpha it must be set
        // although the source had no flags field to copy it from.
        EXPECT_EQ((d.flags & ALPHA_FLAG) != 0, src.alpha);
        EXPECT_TRUE(d.iccp == p3);
        EXPECT_TRUE(d.exif == exif);

        int w0 = 0, h0 = 0, w1 = 0, h1 = 0;
        const bytes before = webp_decoded(src.file, &w0, &h0);
        const bytes after = webp_decoded(file, &w1, &h1);
        // Two failed decodes would both be empty and compare equal, so this has to come first.
        ASSERT_FALSE(after.empty());
        // Holds for the lossy sources too, so encoding the picture anew would show up here as
        // changed pixels.
        EXPECT_TRUE(after == before) << "the picture must decode as before";

        owned_block icc, tiff;
        EXPECT_EQ(webp_read_iccp(file.data(), file.size(), &icc.p, &icc.n), chunk_found);
        EXPECT_TRUE(icc.copy() == p3);
        EXPECT_EQ(webp_read_exif(file.data(), file.size(), &tiff.p, &tiff.n), chunk_found);
        EXPECT_TRUE(tiff.copy() == exif);

        const std::string path = dir.file(std::string(src.name) + "-meta.webp");
        ASSERT_TRUE(write_file(path, file));
        const pil_picture pil = pil_read(path, dir);
        ASSERT_TRUE(pil.ok) << pil.error;
        EXPECT_TRUE(pil.icc == p3);
        EXPECT_EQ(pil.orientation, 6);
        EXPECT_EQ(pil.width, src.w);
        const cli_run ex = run_tool("exiftool -n -s3 -ProfileDescription -Orientation " + sh_quote(path), dir);
        EXPECT_EQ(ex.out, "Display P3\n6\n") << ex.err;
    }
}

// Adds the profile, then EXIF, then a different profile, each time to the previous output. What is
// passed as null must survive the step.
TEST(WebpChunks, EitherChunkAloneAndReplacement)
{
    temp_dir dir;
    const std::vector<webp_source> sources = webp_sources(dir);
    const bytes& simple = sources[1].file;  // VP8L
    const bytes adobe = make_adobe_rgb_profile();
    const bytes p3 = make_display_p3_profile();
    // An odd-sized EXIF block needs the pad byte.
    bytes odd_exif = make_exif_tiff(false, 3);
    odd_exif.push_back(0x55);
    ASSERT_EQ(odd_exif.size() % 2, 1u);

    owned_block icc_only;
    // Starts from a plain file, so this step also has to create the extended header, with just the
    // profile flag set.
    ASSERT_TRUE(webp_add_metadata(simple.data(), simple.size(), adobe.data(), adobe.size(), nullptr, 0, &icc_only.p,
                                  &icc_only.n));
    demuxed d = demux(icc_only.copy());
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.flags & ICCP_FLAG);
    EXPECT_FALSE(d.flags & EXIF_FLAG);
    owned_block absent;
    EXPECT_EQ(webp_read_exif(icc_only.p, icc_only.n, &absent.p, &absent.n), chunk_absent);

    owned_block both;
    // The input is now extended and has a profile. Giving only EXIF must set the second flag and
    // keep the first chunk.
    ASSERT_TRUE(webp_add_metadata(icc_only.p, icc_only.n, nullptr, 0, odd_exif.data(), odd_exif.size(), &both.p,
                                  &both.n));
    d = demux(both.copy());
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.iccp == adobe) << "an extended file keeps its profile";
    EXPECT_TRUE(d.exif == odd_exif);
    // The EXIF chunk comes last and has an odd length, so an even total shows that its pad byte
    // was written.
    EXPECT_EQ(both.n % 2, 0u);

    owned_block replaced;
    ASSERT_TRUE(webp_add_metadata(both.p, both.n, p3.data(), p3.size(), nullptr, 0, &replaced.p, &replaced.n));
    const bytes file = replaced.copy();
    // One ICCP and one EXIF: the profile was exchanged in place of the old one, not added next to
    // it.
    EXPECT_EQ(fourccs(file), (std::vector<std::string>{"VP8X", "ICCP", "VP8L", "EXIF"}));
    d = demux(file);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.iccp == p3);
    EXPECT_TRUE(d.exif == odd_exif);
    owned_block tiff;
    ASSERT_EQ(webp_read_exif(file.data(), file.size(), &tiff.p, &tiff.n), chunk_found);
    EXPECT_EQ(exif_orientation(tiff.p, tiff.n), 3);
}

// In an animation the picture data sits in frame chunks, and the rewrite must carry over all of
// them together with the animation flag.
TEST(WebpChunks, AnimatedFilesKeepTheirFrames)
{
    temp_dir dir;
    const std::string path = dir.file("anim.webp");
    const bytes a = rgb_to_rgba(pattern_pixels(10, 6, 3));
    bytes b = a;
    // Neighbouring frames are each other's negative. The loop inverts alpha as well, but yuv420p
    // has no alpha plane to store it in.
    for (auto& v : b) v = static_cast<unsigned char>(255 - v);
    ASSERT_TRUE(write_ff_frames(path, "webp", "libwebp", "yuv420p", 10, 6, {a, b, a}));
    const bytes file = read_file(path);
    // Makes sure the source really has three frames, so the same count afterwards means something.
    ASSERT_EQ(demux(file).frames, 3u);
    const bytes p3 = make_display_p3_profile();
    owned_block out;
    ASSERT_TRUE(webp_add_metadata(file.data(), file.size(), p3.data(), p3.size(), nullptr, 0, &out.p, &out.n))
        << error_text();
    const demuxed d = demux(out.copy());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.frames, 3u);
    EXPECT_TRUE(d.flags & ANIMATION_FLAG);
    EXPECT_TRUE(d.iccp == p3);
}

// Here both chunks come from Pillow, which checks the readers without relying on the project's own
// writer.
TEST(WebpChunks, ReadsWhatPillowWrites)
{
    temp_dir dir;
    const std::string path = dir.file("pil.webp");
    const bytes adobe = make_adobe_rgb_profile();
    ASSERT_TRUE(pil_write(path, dir, "WEBP", 12, 9, pattern_pixels(12, 9, 3), adobe, make_exif_tiff(false, 7)));
    const bytes file = read_file(path);
    owned_block icc, tiff;
    ASSERT_EQ(webp_read_iccp(file.data(), file.size(), &icc.p, &icc.n), chunk_found);
    EXPECT_TRUE(icc.copy() == adobe);
    ASSERT_EQ(webp_read_exif(file.data(), file.size(), &tiff.p, &tiff.n), chunk_found) << error_text();
    EXPECT_EQ(exif_orientation(tiff.p, tiff.n), 7);
}

// Replaces the EXIF chunk of a good file by hand with one that carries the six-byte JPEG prefix,
// and expects the reader to strip it.
TEST(WebpChunks, ExifWithTheJpegPrefixIsReadAsItsTiffBlock)
{
    temp_dir dir;
    const bytes simple = webp_sources(dir)[0].file;
    bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
    const bytes t = make_exif_tiff(true, 4);
    prefixed.insert(prefixed.end(), t.begin(), t.end());
    // Written around the API, as some tools do.
    owned_block base;
    ASSERT_TRUE(webp_add_metadata(simple.data(), simple.size(), nullptr, 0, t.data(), t.size(), &base.p, &base.n));
    bytes file = base.copy();
    // Counts back from the end over the block and its 8-byte chunk header. This needs EXIF to be
    // the last chunk and t to have an even length, because no pad byte is allowed for.
    const size_t exif_at = file.size() - 8 - t.size();
    file.resize(exif_at);
    // Only the low byte of the length is filled in, so the prefixed block has to stay under 256
    // bytes.
    const unsigned char head[8] = {'E', 'X', 'I', 'F', static_cast<unsigned char>(prefixed.size()), 0, 0, 0};
    file.insert(file.end(), head, head + 8);
    file.insert(file.end(), prefixed.begin(), prefixed.end());
    const size_t riff = file.size() - 8;
    // The file grew by six bytes, so the size in the RIFF header is written again, low byte first.
    for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
    owned_block tiff;
    ASSERT_EQ(webp_read_exif(file.data(), file.size(), &tiff.p, &tiff.n), chunk_found);
    EXPECT_TRUE(tiff.copy() == t);
}

TEST(WebpChunks, DamagedFilesAreRefusedAndNeverReadPastTheEnd)
{
    temp_dir dir;
    const bytes simple = webp_sources(dir)[1].file;
    const bytes adobe = make_adobe_rgb_profile();
    const bytes exif = make_exif_tiff(true, 2);
    owned_block full;
    ASSERT_TRUE(webp_add_metadata(simple.data(), simple.size(), adobe.data(), adobe.size(), exif.data(), exif.size(),
                                  &full.p, &full.n));
    // Adds up the RIFF header (12), the VP8X chunk (8 + 10), the ICCP header (8), the profile and
    // its pad byte if it has one.
    const size_t iccp_end = 12 + 18 + 8 + adobe.size() + (adobe.size() & 1);
    for (size_t n = 0; n < full.n; ++n) {
        // A block of exactly n bytes puts the end of the allocation at the cut, where a memory
        // checker notices any read beyond it.
        unsigned char* cut = static_cast<unsigned char*>(malloc(n ? n : 1));
        memcpy(cut, full.p, n);
        owned_block a, b, c;
        const int r = webp_read_iccp(cut, n, &a.p, &a.n);
        // The profile counts as found once its data is complete, even if the pad byte is cut off.
        // A 561-byte profile would put iccp_end at 600 and be found from 599 on.
        EXPECT_EQ(r == chunk_found, n >= iccp_end - (adobe.size() & 1)) << n;
        const int e = webp_read_exif(cut, n, &b.p, &b.n);
        // EXIF is the last chunk, so every cut takes at least a byte from it.
        EXPECT_NE(e, chunk_found) << n;
        // Whether a given cut is accepted is left open. If it is, the output must be a file that
        // libwebp can parse.
        const bool added = webp_add_metadata(cut, n, nullptr, 0, exif.data(), exif.size(), &c.p, &c.n);
        if (added) {
            EXPECT_TRUE(demux(c.copy()).ok) << n;
        }
        free(cut);
    }

    const bytes p3 = make_display_p3_profile();
    // The offsets in these copies: 0 is the RIFF tag, 8 the WEBP tag, 16 to 19 the first chunk's
    // length, and 20 its first data byte.
    bytes not_riff = simple;
    not_riff[0] = 'X';
    bytes not_webp = simple;
    not_webp[8] = 'X';
    bytes bad_vp8l = simple;
    bad_vp8l[20] = 0x2E;  // the VP8L signature byte
    bytes huge_chunk = simple;
    // With the low byte F0 and the high byte 7F the chunk claims about two gigabytes, far more
    // than the file holds.
    huge_chunk[16] = 0xF0;
    huge_chunk[19] = 0x7F;
    const struct {
        const char* name;
        const bytes* file;
        const char* message;
    } cases[] = {
        {"not riff", &not_riff, "webp: not a webp file"},
        {"not webp", &not_webp, "webp: not a webp file"},
        {"vp8l signature", &bad_vp8l, "webp: damaged file"},
        {"chunk past the end", &huge_chunk, "webp: damaged file"},
    };
    for (const auto& c : cases) {
        owned_block out;
        clear_error();
        EXPECT_FALSE(webp_add_metadata(c.file->data(), c.file->size(), p3.data(), p3.size(), nullptr, 0, &out.p,
                                       &out.n))
            << c.name;
        EXPECT_STREQ(error_text(), c.message) << c.name;
        EXPECT_EQ(out.p, nullptr);
    }
    // A cut-short ICCP chunk is damaged, not absent.
    bytes cut_iccp(full.p, full.p + 12 + 18 + 8 + 100);
    // The shortened copy ends 100 bytes into the profile, with the chunk header intact. The reader
    // can see that a profile was meant to be there.
    owned_block icc;
    clear_error();
    EXPECT_EQ(webp_read_iccp(cut_iccp.data(), cut_iccp.size(), &icc.p, &icc.n), chunk_damaged);
    EXPECT_STREQ(error_text(), "webp: damaged iccp chunk");
    owned_block out;
    // The byte order mark is valid but the number after it is 41, and a TIFF block must have 42
    // there.
    const bytes not_tiff = {'M', 'M', 0, 41, 0, 0, 0, 8};
    clear_error();
    EXPECT_FALSE(webp_add_metadata(simple.data(), simple.size(), nullptr, 0, not_tiff.data(), not_tiff.size(), &out.p,
                                   &out.n));
    EXPECT_STREQ(error_text(), "exif: not a tiff block");
}

}  // namespace
