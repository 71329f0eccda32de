// Writes the seed corpus of every harness: make_fuzz_seeds DIR fills
// DIR/rgbe_decode, DIR/jpeg_metadata, DIR/parse_options and DIR/decode_any
// with tiny valid files made here and by the tests' fixture makers. A seed
// whose encoder this FFmpeg lacks is skipped with a note.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "formats/registry.h"
#include "support/test_picture.h"
#include "support/ff_fixture.h"
#include "support/fixtures.h"
#include "support/rgbe_fixture.h"

namespace {

// Joins the parts in the order given, which lets callers mix named pieces with literal byte lists.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Embedded NULs survive because the string carries its own length.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// FF marker, length = payload + 2, payload.
bytes segment(unsigned char marker, const bytes& payload)
{
    // The length is written high byte first in two bytes, so the payload may hold at most 65533. A
    // payload of 65 gives 67, written 00 43 in hexadecimal.
    const size_t len = payload.size() + 2;
    bytes out = {0xFF, marker, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Reports a failed write and returns false without stopping; the callers gather results with &=,
// so the other seeds of the group are still tried.
bool seed(const std::filesystem::path& dir, const std::string& name, const bytes& data)
{
    if (write_file((dir / name).string(), data)) return true;
    fprintf(stderr, "make_fuzz_seeds: cannot write %s\n", (dir / name).c_str());
    return false;
}

// RGBE quadruples with mantissas and exponents around full white, so the
// tone tables see several rows.
bytes rgbe_pixels(int width, int height)
{
    bytes out(static_cast<size_t>(width) * height * 4);
    // i is a byte offset, not a pixel number, and the casts wrap modulo 256. The pixel at i = 8
    // gets 40 + 296 = 336, stored as 80, then 112, 128 and 138. The last byte cycles through 130,
    // 134 and 138.
    for (size_t i = 0; i < out.size(); i += 4) {
        out[i] = static_cast<unsigned char>(40 + 37 * i);
        out[i + 1] = static_cast<unsigned char>(200 - 11 * i);
        out[i + 2] = static_cast<unsigned char>(128);
        out[i + 3] = static_cast<unsigned char>(130 + i % 12);
    }
    return out;
}

bool rgbe_seeds(const std::filesystem::path& dir)
{
    const bytes px3x2 = rgbe_pixels(3, 2);
    bytes px10x2 = rgbe_pixels(10, 2);
    // 24 bytes are the first six pixels of the ten in the first row, so each of the four component
    // planes opens with six equal values.
    for (size_t i = 0; i < 24; ++i) px10x2[i] = 7;  // a run in every plane
    const std::vector<std::string> std3x2 = rgbe_standard_lines(3, 2);
    bool ok = seed(dir, "flat_3x2.hdr", rgbe_file(std3x2, px3x2, 3, 2, rgbe_coding::flat));
    ok &= seed(dir, "rle_3x2.hdr", rgbe_file(std3x2, px3x2, 3, 2, rgbe_coding::rle));
    ok &= seed(dir, "rle_10x2.hdr", rgbe_file(rgbe_standard_lines(10, 2), px10x2, 10, 2, rgbe_coding::rle));
    // The same 3x2 pixels go under each header, so only the header text varies. The last entry
    // puts a line before the magic and a zero-height resolution line before the 3x2 one.
    const std::vector<std::vector<std::string>> headers = {
        {"#?RADIANCE", "FORMAT=32-bit_rle_rgbe", "", "Y 2", "# a comment", "X 3"},
        {"#?RADIANCE", "", "-Y 2 -X 3"},
        {"#?RADIANCE", "", "Y 2 -X 3"},
        {"#?RADIANCE", "", "Y 2 +X 3"},
        {"not the magic", "#?RADIANCE", "EXPOSURE=1.0", "", "-Y 0 +X 3", "-Y 2 +X 3"},
    };
    for (size_t i = 0; i < headers.size(); ++i)
        ok &= seed(dir, "header_" + std::to_string(i) + ".hdr", rgbe_file(headers[i], px3x2, 3, 2, rgbe_coding::flat));
    // Cut inside the run-length data of the second scanline.
    bytes cut = rgbe_file(std3x2, px3x2, 3, 2, rgbe_coding::rle);
    cut.resize(cut.size() - 5);
    ok &= seed(dir, "rle_cut.hdr", cut);
    return ok;
}

bool jpeg_seeds(const std::filesystem::path& dir, const temp_dir& tmp)
{
    // A little-endian TIFF header and an IFD with one entry (Orientation 1).
    const bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    // The explicit 6 keeps the two NULs, which a plain C string would end at. The payload is 6 +
    // 26 = 32 bytes and the length field reads 34.
    const bytes exif = segment(0xE1, cat({text(std::string("Exif\0\0", 6)), tiff}));
    // This uses the same marker as the EXIF segment, so a reader has to tell them apart by the
    // identifier text. The 33 counts the NUL inside.
    const bytes xmp = segment(0xE1, text(std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33)));
    // Each chunk carries its number, counted from 1, and the total number of chunks, one byte
    // each, between the identifier and the data.
    const auto icc = [](int seq, int count, const std::string& data) {
        return segment(0xE2, cat({text(std::string("ICC_PROFILE\0", 12)),
                                  {static_cast<unsigned char>(seq), static_cast<unsigned char>(count)}, text(data)}));
    };
    const bytes soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
    const bytes app0 = segment(0xE0, cat({text(std::string("JFIF\0", 5)), {1, 1, 0, 0, 1, 0, 1, 0, 0}}));
    const bytes dqt = segment(0xDB, bytes(65, 1));
    // The length of 8 covers itself and the six bytes after it. The twelve data bytes lie outside
    // it and contain no FF, so they cannot look like a marker.
    const bytes sos = cat({{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}, bytes(12, 0x55)});

    // The two files assembled here have no frame header or Huffman tables: they feed the marker
    // walk, not a decoder.
    bool ok = seed(dir, "segments.jpg", cat({soi, app0, exif, icc(1, 2, "first chunk "), icc(2, 2, "second chunk"), dqt, sos, eoi}));
    // FF D0 is a restart marker, which has no length field; a walk must step over just two bytes
    // to find the second EXIF segment behind it.
    ok &= seed(dir, "xmp_then_two_exif.jpg", cat({soi, xmp, exif, {0xFF, 0xD0}, exif, icc(1, 1, "only"), sos, eoi}));

    const std::string path = tmp.file("stb.jpg");
    if (!write_jpeg(path, 3, 2, 3, pattern_pixels(3, 2, 3))) return false;
    const bytes real = read_file(path);
    ok &= seed(dir, "stb_3x2.jpg", real);
    // Skips the real file's own start marker because soi already opens the new one. The size test
    // keeps begin() + 2 inside the data.
    if (real.size() > 2)
        ok &= seed(dir, "stb_3x2_app1_app2.jpg",
                   cat({soi, exif, icc(1, 1, "profile"), bytes(real.begin() + 2, real.end())}));
    return ok;
}

bool options_seeds(const std::filesystem::path& dir)
{
    const std::vector<std::string> texts = {
        "{}",
        R"({"quality":90,"width":640,"height":480,"keep_exif":1,"dpi":300,"color_profile":"srgb"})",
        R"({"resize":1,"width":0,"height":-5,"quality":0})",
        R"({"quality":1e300,"dpi":-1e300,"width":4294967296,"height":-9223372036854775808})",
        R"({"quality":"high","keep_exif":true,"color_profile":"","dpi":null,"width":[1],"height":{"x":2}})",
        R"({"quality":50,"quality":10,"color_profile":"a","color_profile":"b"})",
        "[1,2,3]",
        R"({"color_profile":"display-p3\u0000x"})",
    };
    bool ok = true;
    for (size_t i = 0; i < texts.size(); ++i) ok &= seed(dir, "options_" + std::to_string(i) + ".json", text(texts[i]));
    return ok;
}

// Index into the harness's extension table, the seed's first byte.
struct ff_seed {
    // Must match the order of k_exts in the decode_any harness, so 4 means "webp". The harness
    // takes the byte modulo its 16 entries, and a value below 16 selects its entry directly.
    unsigned char ext_index;
    const char* name;
    const char* muxer;  // null: the picture comes from write_jpeg or the ICO writer
    const char* encoder;
    const char* pix_fmt;
};

// Names must be unique, since each serves as both the scratch file and the seed file. Rows sharing
// an index differ in pixel format.
constexpr ff_seed k_ff_seeds[] = {
    {0, "png_rgba", "image2pipe", "png", "rgba"},       {0, "png_pal8", "image2pipe", "png", "pal8"},
    {0, "png_ya8", "image2pipe", "png", "ya8"},         {0, "png_rgba64", "image2pipe", "png", "rgba64be"},
    {1, "jpg_stb", nullptr, nullptr, nullptr},          {2, "bmp_bgra", "image2pipe", "bmp", "bgra"},
    {3, "tiff_rgba", "image2pipe", "tiff", "rgba"},     {4, "webp_yuva", "webp", "libwebp", "yuva420p"},
    {5, "gif_pal8", "gif", "gif", "pal8"},              {6, "ico", nullptr, nullptr, nullptr},
    {7, "tga_bgra", "image2pipe", "targa", "bgra"},     {8, "targa_bgr24", "image2pipe", "targa", "bgr24"},
    {9, "jxl_rgba", "image2pipe", "libjxl", "rgba"},    {10, "ppm_rgb24", "image2pipe", "ppm", "rgb24"},
    {11, "pcx_rgb24", "image2pipe", "pcx", "rgb24"},    {13, "qoi_rgba", "image2pipe", "qoi", "rgba"},
    {14, "nut_yuva420p", "nut", "rawvideo", "yuva420p"}, {14, "nut_yuva444p16", "nut", "rawvideo", "yuva444p16le"},
    {14, "nut_abgr", "nut", "rawvideo", "abgr"},
};

bool decode_seeds(const std::filesystem::path& dir, const temp_dir& tmp)
{
    constexpr int w = 3, h = 2;
    const bytes rgba = pattern_pixels(w, h, 4, 254);
    bool ok = true;
    for (const ff_seed& s : k_ff_seeds) {
        const std::string path = tmp.file(s.name);
        bool made = false;
        // A muxer selects the FFmpeg writer and index 1 the JPEG writer; any other row without a
        // muxer falls through to the ICO encoder, so a new kind of row needs its own branch.
        if (s.muxer) {
            made = write_ff_image(path, s.muxer, s.encoder, s.pix_fmt, w, h, rgba);
        } else if (s.ext_index == 1) {
            made = write_jpeg(path, w, h, 4, rgba);
        } else {
            const picture img = make_picture(w, h, 4, rgba);
            int64_t written = 0;
            made = encode_file(img, metadata{}, path.c_str(), "ico", convopts{}, &written);
        }
        if (!made) {
            // A seed that could not be made leaves ok alone, so a missing encoder does not fail
            // the run; a failed write of a finished seed does.
            fprintf(stderr, "make_fuzz_seeds: no %s seed from this FFmpeg, skipped\n", s.name);
            continue;
        }
        // The index goes in front of the file's bytes, where the harness takes it off again: the
        // GIF seed starts with 5, then the GIF itself.
        ok &= seed(dir, s.name, cat({{s.ext_index}, read_file(path)}));
    }
    return ok;
}

}  // namespace

// Exits with 2 for wrong usage, 1 when a directory or seed could not be written and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
        return 2;
    }
    // The encoders' notes about assumed colour metadata are no news here.
    av_log_set_level(AV_LOG_ERROR);
    const std::filesystem::path root = argv[1];
    // These must be the same names as the directories passed to the seed functions below.
    const char* const names[] = {"rgbe_decode", "jpeg_metadata", "parse_options", "decode_any"};
    for (const char* name : names) {
        std::error_code ec;
        // The error_code form reports failure without throwing, and a directory that already
        // exists is no error.
        std::filesystem::create_directories(root / name, ec);
        if (ec) {
            fprintf(stderr, "make_fuzz_seeds: cannot create %s\n", (root / name).c_str());
            return 1;
        }
    }
    temp_dir tmp;
    // Unlike the &= inside each group, && stops at the first group that fails, and the later
    // directories then stay without seeds.
    const bool ok = rgbe_seeds(root / "rgbe_decode") && jpeg_seeds(root / "jpeg_metadata", tmp) &&
                    options_seeds(root / "parse_options") && decode_seeds(root / "decode_any", tmp);
    return ok ? 0 : 1;
}
