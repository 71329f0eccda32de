/*
 * Builds small JPEG files from marker segments, runs jpeg_scan_metadata on them and compares the
 * Exif and ICC blocks it keeps with the expected bytes. Exif is expected as the whole segment,
 * marker and length included, while ICC is expected as the joined profile bytes without their
 * chunk headers. The data comes from seeded filler, so a test can rebuild what a segment carried
 * and tell one segment from another. Throughout, the scan is expected to report nothing: files it
 * cannot use give empty metadata and leave the current error text alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "formats/jpeg_meta.h"
#include "support/fixtures.h"

namespace {

// ---------------------------------------------------------------------------
// JPEG byte layouts built in code. The scan stops at SOS, so no picture data
// is needed.

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The length is passed in because the identifiers contain zero bytes, at which a search for the
// end of the string would stop.
bytes text(const char* s, size_t n) { return bytes(s, s + n); }

// FF marker, length = payload + 2, payload.
bytes segment(unsigned char marker, const bytes& payload)
{
    // The length counts its own two bytes but not the marker. It has to fit in 16 bits, so a
    // payload may have at most 65533 bytes; a longer one would get a wrong length field.
    const size_t len = payload.size() + 2;
    bytes out = {0xFF, marker, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bytes filler(size_t n, unsigned char seed)
{
    bytes out(n);
    // Values wrap at 256. Since 31 is odd they repeat only after 256 bytes, so shifted or swapped
    // data is noticed, and another seed changes every byte.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(seed + i * 31);
    return out;
}

// The segment takes tiff_len + 10 bytes in the file: marker 2, length 2, identifier 6. A tiff_len
// of 40 gives 50.
bytes exif_segment(size_t tiff_len, unsigned char seed)
{
    return segment(0xE1, cat({text("Exif\0\0", 6), filler(tiff_len, seed)}));
}

// An ICC chunk whose segment length field is len: 16 bytes of header and
// length, then len - 16 profile bytes.
bytes icc_segment(int seq, int count, size_t len, unsigned char seed)
{
    // len must be at least 16, or the subtraction wraps to a huge size. The largest, 65535, leaves
    // 65519 profile bytes.
    return segment(0xE2, cat({text("ICC_PROFILE\0", 12), {static_cast<unsigned char>(seq), static_cast<unsigned char>(count)},
                              filler(len - 16, seed)}));
}

// The profile bytes that icc_segment puts in for the same len and seed; both have to use the same
// formula, or the expected profiles stop matching.
bytes icc_data(size_t len, unsigned char seed) { return filler(len - 16, seed); }

const bytes k_soi = {0xFF, 0xD8};
// The length of 8 covers itself and six header bytes; the 40 bytes after that stand in for coded
// picture data and belong to no segment.
const bytes k_sos = cat({{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}, filler(40, 9)});
const bytes k_eoi = {0xFF, 0xD9};
const bytes k_dqt = segment(0xDB, filler(65, 3));
const bytes k_app0 = segment(0xE0, cat({text("JFIF\0", 5), {1, 1, 0, 0, 1, 0, 1, 0, 0}}));

struct scan_case {
    std::string label;
    bytes file;
    // Compared with the kept block as a whole, so it starts with the FF E1 marker and the length.
    bytes exif;  // empty: none kept
    bytes icc;   // empty: none kept
};

std::vector<scan_case> scan_cases()
{
    // The two differ in length (50 and 100 bytes) as well as content, so keeping the wrong one is
    // caught by the size alone.
    const bytes a = exif_segment(40, 1), b = exif_segment(90, 2);
    // Uses the same APP1 marker as Exif, so the scan has to look at the identifier and not just
    // the marker.
    const bytes xmp = segment(0xE1, cat({text("http://ns.adobe.com/xap/1.0/\0", 29), filler(30, 4)}));
    const bytes exif_bare = segment(0xE1, text("Exif\0\0", 6));
    // Each is as long as a segment can be, which together makes a profile of 131038 bytes.
    const bytes chunk_full1 = icc_segment(1, 2, 65535, 11), chunk_full2 = icc_segment(2, 2, 65535, 12);
    const bytes full_data = cat({icc_data(65535, 11), icc_data(65535, 12)});
    // The ICC cases expect a chunk to be taken when its number is one above that of the chunk
    // before it, whether or not that one was taken. For 1, 3, 4 this keeps 1 and 4: 3 does not
    // follow 1, but 4 follows 3. For 1, 1, 2 the second 1 is dropped and 2 still follows. Starting
    // at 2 keeps nothing, as the 1 after it does not follow 2. For Exif the last complete segment
    // before SOS wins.
    std::vector<scan_case> c = {
        {"one_exif", cat({k_soi, k_app0, a, k_dqt, k_sos, k_eoi}), a, {}},
        {"second_exif_wins", cat({k_soi, a, k_dqt, b, k_sos, k_eoi}), b, {}},
        {"bare_exif_payload_is_10_bytes", cat({k_soi, exif_bare, k_sos}), exif_bare, {}},
        {"xmp_app1_skipped", cat({k_soi, xmp, k_sos}), {}, {}},
        {"xmp_then_exif", cat({k_soi, xmp, a, k_sos}), a, {}},
        {"short_app1_skipped", cat({k_soi, segment(0xE1, text("Exif\0", 5)), k_sos}), {}, {}},
        {"exif_without_zero_pair_skipped", cat({k_soi, segment(0xE1, text("Exif\0\1tiff", 10)), k_sos}), {}, {}},
        {"exif_in_app2_skipped", cat({k_soi, segment(0xE2, cat({text("Exif\0\0", 6), filler(20, 1)})), k_sos}),
         {},
         {}},
        {"single_icc_chunk", cat({k_soi, icc_segment(1, 1, 3000, 5), k_sos}), {}, icc_data(3000, 5)},
        {"two_full_icc_chunks", cat({k_soi, chunk_full1, chunk_full2, k_sos}), {}, full_data},
        {"third_chunk_of_16_bytes_fits",
         cat({k_soi, chunk_full1, chunk_full2, icc_segment(3, 3, 32, 13), k_sos}),
         {},
         cat({full_data, icc_data(32, 13)})},
        // A profile of more segments than the first block's room is kept
        // whole: cut, it would be a corrupt profile.
        {"third_chunk_of_17_bytes_kept",
         cat({k_soi, chunk_full1, chunk_full2, icc_segment(3, 3, 33, 13), k_sos}),
         {},
         cat({full_data, icc_data(33, 13)})},
        {"five_full_chunks_kept",
         cat({k_soi, chunk_full1, chunk_full2, icc_segment(3, 5, 65535, 13), icc_segment(4, 5, 65535, 14),
              icc_segment(5, 5, 65535, 15), k_sos}),
         {},
         cat({full_data, icc_data(65535, 13), icc_data(65535, 14), icc_data(65535, 15)})},
        {"chunks_1_3_4",
         cat({k_soi, icc_segment(1, 4, 100, 1), icc_segment(3, 4, 100, 3), icc_segment(4, 4, 100, 4), k_sos}),
         {},
         cat({icc_data(100, 1), icc_data(100, 4)})},
        {"starting_at_2_keeps_nothing", cat({k_soi, icc_segment(2, 2, 100, 2), icc_segment(1, 2, 100, 1), k_sos}),
         {},
         {}},
        {"chunk_0_does_not_block_a_start", cat({k_soi, icc_segment(0, 1, 50, 2), icc_segment(1, 1, 60, 1), k_sos}),
         {},
         icc_data(60, 1)},
        {"second_chunk_1_dropped",
         cat({k_soi, icc_segment(1, 2, 80, 1), icc_segment(1, 2, 80, 7), icc_segment(2, 2, 70, 2), k_sos}),
         {},
         cat({icc_data(80, 1), icc_data(70, 2)})},
        // Chunk 0 resets the count to 0, but a profile has already started:
        // the second chunk 1 must neither replace it nor leak it.
        {"chunk_1_after_0_keeps_the_first_profile",
         cat({k_soi, icc_segment(1, 1, 40, 1), icc_segment(0, 1, 30, 5), icc_segment(1, 1, 50, 9), k_sos}),
         {},
         icc_data(40, 1)},
        {"short_icc_app2_skipped", cat({k_soi, segment(0xE2, text("ICC_PROFILE\0\1", 13)), k_sos}), {}, {}},
        {"empty_icc_chunk", cat({k_soi, icc_segment(1, 1, 16, 0), k_sos}), {}, {}},
        {"exif_and_icc", cat({k_soi, a, icc_segment(1, 1, 500, 8), k_sos}), a, icc_data(500, 8)},
        {"restart_tem_and_soi_stepped_over",
         cat({k_soi, {0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xD7, 0xFF, 0xD8}, a, k_sos}),
         a,
         {}},
        {"fill_byte_taken_as_marker", cat({k_soi, {0xFF, 0xFF, 0x00, 0x04, 0x00, 0x00}, a, k_sos}), a, {}},
        {"segments_after_sos_ignored", cat({k_soi, k_dqt, k_sos, b, icc_segment(1, 1, 100, 1), k_eoi}), {}, {}},
        {"first_kept_when_second_follows_sos", cat({k_soi, a, k_sos, b, k_eoi}), a, {}},
        {"length_past_eof_keeps_earlier", cat({k_soi, a, icc_segment(1, 1, 100, 1), {0xFF, 0xE1, 0x40, 0x00}, filler(30, 1)}),
         a,
         icc_data(100, 1)},
        {"exif_running_past_eof_not_kept", [&] {
             bytes f = cat({k_soi, a});
             // The length field now promises one byte more than the file has. A partly read
             // segment must not be kept, while the next case, with that byte present, must be.
             f.pop_back();
             return f;
         }(),
         {},
         {}},
        {"segment_ending_at_eof_accepted", cat({k_soi, a}), a, {}},
        {"non_ff_byte_stops", cat({k_soi, a, {0x00}, b, k_sos}), a, {}},
        {"length_1_stops", cat({k_soi, a, {0xFF, 0xE1, 0x00, 0x01}, b, k_sos}), a, {}},
        {"length_0_stops", cat({k_soi, {0xFF, 0xE1, 0x00, 0x00}, b, k_sos}), {}, {}},
        {"two_bytes", k_soi, {}, {}},
        {"three_bytes", cat({k_soi, {0xFF}}), {}, {}},
        {"no_soi", cat({{0xFF, 0xD9}, a, k_sos}), {}, {}},
        {"empty_file", {}, {}, {}},
    };
    return c;
}

TEST(JpegScanMetadata, MarkerLayouts)
{
    temp_dir dir;
    for (const scan_case& c : scan_cases()) {
        SCOPED_TRACE(c.label);
        // The label doubles as the file name, so it may only contain characters that are valid
        // there.
        const std::string path = dir.file(c.label + ".jpg");
        // write_file hands fwrite a null pointer for no data, which UBSan rejects.
        if (c.file.empty()) {
            // Opening the stream for writing is enough to create the empty file.
            ASSERT_TRUE(std::ofstream(path, std::ios::binary).good());
        } else {
            ASSERT_TRUE(write_file(path, c.file));
        }
        // A marker text: the scan must neither set an error nor clear one, even for damaged files.
        set_error("untouched");
        // Fresh for each case, so a block kept from the previous file cannot satisfy the checks.
        metadata meta;
        jpeg_scan_metadata(path.c_str(), &meta);
        EXPECT_STREQ(error_text(), "untouched");
        EXPECT_EQ((meta.exif ? 1 : 0), c.exif.empty() ? 0 : 1);
        // Has to be fatal, since the memcmp below reads the expected number of bytes from the kept
        // block.
        ASSERT_EQ(static_cast<int>(meta.exif.len), static_cast<int>(c.exif.size()));
        // The pointer is null exactly when no Exif is expected, so callers may test either it or
        // the block itself.
        ASSERT_EQ(meta.exif.data.get() == nullptr, c.exif.empty());
        if (meta.exif.data.get()) {
            EXPECT_TRUE(memcmp(meta.exif.data.get(), c.exif.data(), c.exif.size()) == 0);
        }
        ASSERT_EQ(static_cast<int>(meta.icc.len), static_cast<int>(c.icc.size()));
        // For an empty profile only the length is checked; the pointer is left open, which also
        // covers the chunk that has a header but no data.
        if (!c.icc.empty()) {
            ASSERT_NE(meta.icc.data.get(), nullptr);
            EXPECT_TRUE(memcmp(meta.icc.data.get(), c.icc.data(), c.icc.size()) == 0);
        }
    }
}

TEST(JpegScanMetadata, ExifBlockLayout)
{
    temp_dir dir;
    const bytes seg = exif_segment(100, 3);  // L = 108
    const std::string path = dir.file("e.jpg");
    ASSERT_TRUE(write_file(path, cat({k_soi, seg, k_sos})));
    metadata meta;
    jpeg_scan_metadata(path.c_str(), &meta);
    // 108 is the length field (2 + 6 + 100); the two marker bytes come on top, giving 110.
    ASSERT_EQ(static_cast<int>(meta.exif.len), 108 + 2);
    EXPECT_EQ(meta.exif.data.get()[0], 0xFF);
    EXPECT_EQ(meta.exif.data.get()[1], 0xE1);
    // Bytes 2 and 3 hold the length with the high byte first, so 108 appears as 0 and 108.
    EXPECT_EQ(meta.exif.data.get()[2], 0);
    EXPECT_EQ(meta.exif.data.get()[3], 108);
    EXPECT_EQ(memcmp(meta.exif.data.get() + 4, "Exif\0\0", 6), 0);
    EXPECT_EQ(bytes(meta.exif.data.get() + 10, meta.exif.data.get() + static_cast<int>(meta.exif.len)), filler(100, 3));  // TIFF data from byte 10
}

TEST(JpegScanMetadata, FilesThatCannotBeReadGiveNothing)
{
    temp_dir dir;
    // One path does not exist, the other exists but is a directory, so its contents cannot be read
    // as a file.
    const std::string paths[] = {dir.file("missing.jpg"), dir.path};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        set_error("untouched");
        metadata meta;
        jpeg_scan_metadata(p.c_str(), &meta);
        EXPECT_STREQ(error_text(), "untouched");
        EXPECT_EQ(meta.exif.data.get(), nullptr);
        EXPECT_EQ(meta.icc.data.get(), nullptr);
        EXPECT_EQ((meta.exif ? 1 : 0), 0);
    }
}

// Sparse files: the size limit is 200 MiB, both ends inclusive.
TEST(JpegScanMetadata, SizeLimitIs200MiB)
{
    // 209715200 bytes. The file of exactly this size must still be scanned.
    constexpr off_t limit = 200L * 1024 * 1024;
    temp_dir dir;
    // The Exif segment sits right at the start and SOS follows it, so the file's total size is the
    // only thing that can make the two cases differ.
    const bytes head = cat({k_soi, exif_segment(40, 1), k_sos});
    const struct {
        off_t size;
        int has_exif;
    } cases[] = {{limit, 1}, {limit + 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir.file("big.jpg");
        ASSERT_TRUE(write_file(path, head));
        // Extends the file with zeros up to the wanted size without writing them, so the test
        // needs little disk space where sparse files are supported.
        ASSERT_EQ(truncate(path.c_str(), c.size), 0);
        metadata meta;
        jpeg_scan_metadata(path.c_str(), &meta);
        // One byte over the limit must give no Exif at all, although the segment itself is intact.
        EXPECT_EQ((meta.exif ? 1 : 0), c.has_exif);
    }
}

}  // namespace
