/*
 * Builds picture files for tests on hostile input: tiny files that declare huge dimensions, one
 * small well-formed file per format route, and seeded damage to existing bytes. The bombs are put
 * together byte by byte with the integer and chunk writers, while route_fixture mostly encodes
 * into a temp_dir and reads the file back. heif_declared_size and mutate work on a copy of the
 * bytes they are given. The random parts depend only on their seed, so a failing case can be
 * repeated. An empty buffer from route_fixture or heif_declared_size means that no fixture could
 * be made.
 */
#include "support/hostile_fixtures.h"

#include <cstring>
#include <random>

#include "support/dng_fixture.h"
#include "support/ff_fixture.h"
#include "support/heif_fixture.h"
#include "support/rgbe_fixture.h"

namespace {

void put_be32(bytes* out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<unsigned char>(v >> s));
}

void put_le16(bytes* out, uint16_t v)
{
    out->push_back(static_cast<unsigned char>(v));
    out->push_back(static_cast<unsigned char>(v >> 8));
}

void put_le32(bytes* out, uint32_t v)
{
    for (int s = 0; s < 32; s += 8) out->push_back(static_cast<unsigned char>(v >> s));
}

uint32_t crc32_of(const unsigned char* p, size_t n)
{
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // The term 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
}

// The length field counts the data alone, while the CRC covers type and data; start is therefore
// taken after the length has been written.
void png_chunk(bytes* out, const char type[4], const bytes& data)
{
    put_be32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    put_be32(out, crc32_of(out->data() + start, out->size() - start));
}

// The picture every route fixture carries: 24x16 with varied colours.
constexpr int k_w = 24;
constexpr int k_h = 16;

// The writing call is passed as the argument ok, so it has finished before read_file runs here.
bytes file_or_empty(bool ok, const std::string& path) { return ok ? read_file(path) : bytes{}; }

}  // namespace

// Declares 27000x27000, or 729 million pixels, and then supplies a single four-byte pixel.
bytes rgbe_bomb()
{
    bytes out = rgbe_header(rgbe_standard_lines(27000, 27000));
    const unsigned char pixel[4] = {128, 64, 32, 129};
    out.insert(out.end(), pixel, pixel + 4);
    return out;
}

// Declares a 16000x16000 picture of one 8-bit sample per pixel, 256 million bytes, with a single
// strip of 64 bytes. The strip offset is fixed by the layout: 8 header bytes, 2 for the count, 9
// entries of 12 and 4 for the next-IFD offset make 122. Adding or removing an entry moves the
// strip by 12, and the value under tag 273 must follow.
bytes tiff_bomb()
{
    struct entry {
        uint16_t tag, type;
        uint32_t value;
    };
    // type 3 is SHORT, 4 is LONG; single values sit in the entry itself.
    constexpr entry k_entries[] = {
        {256, 4, 16000}, {257, 4, 16000}, {258, 3, 8},     {259, 3, 1},  {262, 3, 1},
        {273, 4, 122},   {277, 3, 1},     {278, 4, 16000}, {279, 4, 64},
    };
    bytes out = {'I', 'I', 42, 0};
    put_le32(&out, 8);
    put_le16(&out, static_cast<uint16_t>(std::size(k_entries)));
    for (const entry& e : k_entries) {
        put_le16(&out, e.tag);
        put_le16(&out, e.type);
        put_le32(&out, 1);
        // A SHORT fills the first two bytes of the four-byte value field and zeros pad the rest;
        // the file is little-endian.
        if (e.type == 3) {
            put_le16(&out, static_cast<uint16_t>(e.value));
            put_le16(&out, 0);
        } else {
            put_le32(&out, e.value);
        }
    }
    put_le32(&out, 0);  // no next IFD; the strip starts here, at 122
    for (int i = 0; i < 64; ++i) out.push_back(static_cast<unsigned char>(i * 4));
    return out;
}

// Every chunk is well formed and carries a correct CRC, so a decoder gets past those checks; only
// the amount of pixel data disagrees with a large width and height.
bytes png_bomb(uint32_t width, uint32_t height)
{
    bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bytes ihdr;
    put_be32(&ihdr, width);
    put_be32(&ihdr, height);
    const unsigned char rest[5] = {8, 2, 0, 0, 0};  // 8-bit RGB, deflate, adaptive filters, no interlace
    ihdr.insert(ihdr.end(), rest, rest + 5);
    png_chunk(&out, "IHDR", ihdr);
    // zlib header, a final stored block of 16 zero bytes and their Adler-32.
    bytes idat = {0x78, 0x01, 0x01, 0x10, 0x00, 0xef, 0xff};
    idat.insert(idat.end(), 16, 0);
    // Adler-32 of sixteen zero bytes: the low sum stays 1 and the high sum adds it 16 times,
    // giving 0x0010 and 0x0001. Other data would need a new value here.
    put_be32(&idat, 0x00100001u);
    png_chunk(&out, "IDAT", idat);
    png_chunk(&out, "IEND", {});
    return out;
}

// Overwrites the size in each 'ispe' property found, since a file can hold several, for instance
// one for the colour image and one for alpha. The search compares bytes and does not walk the box
// structure.
bytes heif_declared_size(const bytes& file, uint32_t width, uint32_t height)
{
    bytes out = file;
    bool found = false;
    // size(4) 'ispe' version+flags(4) width(4) height(4)
    for (size_t i = 4; i + 16 <= out.size(); ++i) {
        if (memcmp(&out[i], "ispe", 4) != 0) continue;
        bytes be;
        put_be32(&be, width);
        put_be32(&be, height);
        // Width starts 8 bytes past the start of the type, after the 4 type bytes and the 4 of
        // version and flags; the loop bound keeps all 16 bytes inside the buffer.
        memcpy(&out[i + 8], be.data(), 8);
        found = true;
    }
    return found ? out : bytes{};
}

// Looks up the FFmpeg routes in a table first, then handles those with writers of their own.
// ext_out is set as soon as a route matches, even if encoding then fails; an unknown route leaves
// it alone and returns an empty buffer.
bytes route_fixture(const std::string& route, const temp_dir& dir, std::string* ext_out)
{
    const bytes rgba = pattern_pixels(k_w, k_h, 4, 200);
    const bytes rgb = pattern_pixels(k_w, k_h, 3);
    struct ff_route {
        const char* route;
        const char* ext;
        const char* muxer;
        const char* encoder;
        const char* pix_fmt;
    };
    constexpr ff_route k_ff[] = {
        {"gif", "gif", "gif", "gif", "pal8"},           {"webp", "webp", "webp", "libwebp", "yuva420p"},
        {"tiff", "tiff", "image2pipe", "tiff", "rgba"}, {"bmp", "bmp", "image2pipe", "bmp", "bgr24"},
        {"tga", "tga", "image2pipe", "targa", "bgra"},  {"jxl", "jxl", "image2pipe", "libjxl", "rgb24"},
    };
    for (const ff_route& r : k_ff) {
        if (route != r.route) continue;
        *ext_out = r.ext;
        const std::string p = dir.file(std::string("fixture.") + r.ext);
        // The GIF palette holds every colour exactly: keep to few of them.
        bytes px = rgba;
        // Masking with 0xc0 leaves four levels per channel, so at most 4 x 4 x 4 = 64 colours,
        // well below the palette's 256; every fourth byte is alpha and becomes 255.
        if (route == "gif")
            for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i % 4 == 3 ? 255 : px[i] & 0xc0);
        return file_or_empty(write_ff_image(p, r.muxer, r.encoder, r.pix_fmt, k_w, k_h, px), p);
    }
    if (route == "png") {
        *ext_out = "png";
        const std::string p = dir.file("fixture.png");
        return file_or_empty(write_png(p, k_w, k_h, 4, rgba), p);
    }
    if (route == "jpeg") {
        *ext_out = "jpg";
        const std::string p = dir.file("fixture.jpg");
        return file_or_empty(write_jpeg(p, k_w, k_h, 3, rgb), p);
    }
    if (route == "heic" || route == "avif") {
        *ext_out = route;
        const auto codec = route == "heic" ? heif_fixture_codec::hevc : heif_fixture_codec::av1;
        // A codec this libheif cannot encode gives an empty buffer, which a caller can tell from a
        // real fixture.
        if (!heif_fixture_can_encode(codec)) return {};
        const std::string p = dir.file("fixture." + route);
        return file_or_empty(write_heif_fixture(p, codec, k_w, k_h, 4, rgba), p);
    }
    if (route == "hdr") {
        *ext_out = "hdr";
        const int w = 40, h = 6;  // wide enough for run-length scanlines
        bytes px(static_cast<size_t>(w) * h * 4);
        // Each fourth byte is the shared exponent, held between 128 and 130 so that the values
        // stay moderate; the others are mantissas that wrap at 256.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i % 4 == 3 ? 128 + i % 3 : i * 7);
        return rgbe_file(rgbe_standard_lines(w, h), px, w, h, rgbe_coding::rle);
    }
    if (route == "dng") {
        *ext_out = "dng";
        const std::string p = dir.file("fixture.dng");
        return file_or_empty(write_dng(p), p);
    }
    return {};
}

bytes noise_pixels(int width, int height, int channels, uint32_t seed)
{
    // The C++ standard fixes the output of mt19937, so one seed gives the same picture with every
    // standard library.
    std::mt19937 rng(seed);
    bytes px(static_cast<size_t>(width) * height * channels);
    for (auto& b : px) b = static_cast<unsigned char>(rng());
    if (channels == 4)
        for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return px;
}

// Damages a copy of good in one to eight places. The kind of damage is drawn once, so all changes
// in a call are alike. Adding, removing or reordering a draw from rng changes what every seed
// produces.
bytes mutate(const bytes& good, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes bad = good;
    if (bad.empty()) return bad;
    const int kind = static_cast<int>(rng() % 6);
    const int changes = 1 + static_cast<int>(rng() % 8);
    // Removals can use up a short buffer, and an empty one would make span 0 and the modulo below
    // undefined.
    for (int c = 0; c < changes && !bad.empty(); ++c) {
        // Headers hold the sizes: half of the changes land in the first 64 bytes.
        const size_t span = rng() % 2 ? std::min<size_t>(64, bad.size()) : bad.size();
        const size_t at = rng() % span;
        switch (kind) {
            case 0:
                bad[at] = rng() % 2 ? 0xff : 0x00;
                break;
            case 1:
                bad[at] = static_cast<unsigned char>(rng());
                break;
            case 2:  // a 16-bit field made large, in either byte order
                // Writes ff 7f or ff ff: 0x7fff or 0xffff read as little-endian, 0xff7f or 0xffff
                // as big-endian. On the last byte only the first half is written.
                bad[at] = 0xff;
                if (at + 1 < bad.size()) bad[at + 1] = static_cast<unsigned char>(0x7f | (rng() & 0x80));
                break;
            case 3:  // a 32-bit field made large
                // Writes 7f ff ff ff, which is 2147483647 as big-endian and 0xffffff7f as
                // little-endian; it is cut short at the end of the buffer.
                for (size_t k = 0; k < 4 && at + k < bad.size(); ++k)
                    bad[at + k] = static_cast<unsigned char>(k == 0 ? 0x7f : 0xff);
                break;
            case 4: {  // a short run repeated
                const size_t len = 1 + rng() % 16;
                const size_t end = std::min(bad.size(), at + len);
                // The run is copied out first because insert may not take its source from the
                // vector it is growing.
                const bytes run(bad.begin() + static_cast<long>(at), bad.begin() + static_cast<long>(end));
                bad.insert(bad.begin() + static_cast<long>(end), run.begin(), run.end());
                break;
            }
            default: {  // a short run removed
                const size_t len = 1 + rng() % 16;
                const size_t end = std::min(bad.size(), at + len);
                bad.erase(bad.begin() + static_cast<long>(at), bad.begin() + static_cast<long>(end));
                break;
            }
        }
    }
    // One in four also ends early.
    if (rng() % 4 == 0 && bad.size() > 1) bad.resize(rng() % bad.size());
    // The result can be empty, and it can equal the input when a byte was overwritten with its own
    // value.
    return bad;
}
