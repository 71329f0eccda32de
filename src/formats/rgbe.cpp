// The Radiance RGBE reader: header search, flat and run-length scanlines,
// and a fixed tone curve down to 8-bit RGB. Our own code over stdio and pow.
#include <cmath>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/error.h"
#include "core/holders.h"
#include "formats/engines.h"
#include "ops/hdr_tone.h"

namespace {

// Header lines are read in pieces of at most 1023 bytes; each piece counts
// as a line of its own, exactly as fgets hands it over.
constexpr int k_line_size = 1024;
constexpr int k_side_max = 32768;
// No real header comes near this; a longer one (or a file of no newlines)
// is refused rather than scanned to its end.
constexpr off_t k_header_max = 64 * 1024;
constexpr char k_magic[] = "#?RADIANCE";
constexpr size_t k_magic_len = sizeof k_magic - 1;

// The exponent bias is 138 rather than the format's 136 so that a mantissa
// of 255 at exponent 138 comes out as full white.
constexpr double k_exponent_bias = 138.0;
// The double nearest to 1 / 2.2.
constexpr double k_gamma = 0.45454545454545453;

// The resolution forms, tried in this order; the first that matches wins.
// sscanf gives the matching rules: letters and signs literal, a blank
// matching any run of white space, none included. The signs carry no
// orientation: every form is read top scanline first, left pixel first.
// The last form gives only the height; the width follows on a later line.
bool resolution_line(const char* line, int* width, int* height)
{
    *width = 0;
    *height = 0;
    return sscanf(line, "-Y %d +X %d", height, width) == 2 ||
           sscanf(line, "-Y %d -X %d", height, width) == 2 ||
           sscanf(line, "Y %d -X %d", height, width) == 2 ||
           sscanf(line, "Y %d +X %d", height, width) == 2 || sscanf(line, "Y %d", height) == 1;
}

// After a height-only line: the width from the first "X %d" or "+X %d" line,
// or 0 when the file ends first. Other lines, '#' lines among them, are
// skipped.
int width_search(FILE* f)
{
    char line[k_line_size];
    while (ftello(f) <= k_header_max && fgets(line, sizeof line, f)) {
        if (line[0] == '#') continue;
        int width = 0;
        if (sscanf(line, "X %d", &width) == 1 || sscanf(line, "+X %d", &width) == 1) return width;
    }
    return 0;
}

// Reads the header up to the line that completes the size, leaving the file
// at the first pixel byte. False, with both sides 0, when the file ends
// before a magic line or before a usable size; the sides are not checked
// against the limits here.
bool header_read(FILE* f, int* width, int* height, bool* too_long)
{
    *width = 0;
    *height = 0;
    *too_long = false;
    char line[k_line_size];
    for (;;) {
        if (ftello(f) > k_header_max) {
            *too_long = true;
            return false;
        }
        if (!fgets(line, sizeof line, f)) return false;
        if (strncmp(line, k_magic, k_magic_len) == 0) break;
    }
    for (;;) {
        if (ftello(f) > k_header_max) {
            *too_long = true;
            return false;
        }
        if (!fgets(line, sizeof line, f)) return false;
        int w = 0;
        int h = 0;
        if (!resolution_line(line, &w, &h)) continue;
        if (w < 0 || (w == 0 && h <= 0)) continue;
        if (w == 0) {
            // When no positive width turns up, the search for a resolution
            // line goes on after the last line the width search read.
            w = width_search(f);
            if (w <= 0) continue;
        }
        *width = w;
        *height = h;
        return true;
    }
}

// A byte past the end of the file reads as 255.
inline unsigned char byte_or_255(FILE* f)
{
    const int c = fgetc(f);
    return c == EOF ? 255 : static_cast<unsigned char>(c);
}

// One run-length plane into component k of the scanline. Codes follow until
// the plane holds width bytes; a run or literal reaching past the width stops
// there, and a literal's unread bytes are then taken as the next codes.
// False when the file ends where a code byte is due.
[[nodiscard]] bool plane_decode(FILE* f, unsigned char* scan, int width, int k)
{
    unsigned char* out = scan + k;
    int pos = 0;
    while (pos < width) {
        const int code = fgetc(f);
        if (code == EOF) return false;
        if (code > 128) {
            const int n = code - 128 < width - pos ? code - 128 : width - pos;
            const unsigned char value = byte_or_255(f);
            for (int i = 0; i < n; ++i, ++pos) out[4 * pos] = value;
        } else {
            const int n = code < width - pos ? code : width - pos;
            // Read as a block; bytes past the end read as 255 here too.
            unsigned char literal[128];
            const size_t got = fread(literal, 1, static_cast<size_t>(n), f);
            if (got < static_cast<size_t>(n)) memset(literal + got, 255, static_cast<size_t>(n) - got);
            for (int i = 0; i < n; ++i, ++pos) out[4 * pos] = literal[i];
        }
    }
    return true;
}

// One scanline of width RGBE quadruples into scan (4 * width bytes).
[[nodiscard]] bool scanline_read(FILE* f, unsigned char* scan, int width)
{
    const unsigned char b0 = byte_or_255(f);
    const unsigned char b1 = byte_or_255(f);
    if (b0 == 2 && b1 == 2) {
        // The scanline width, high byte first; not used.
        (void)fgetc(f);
        (void)fgetc(f);
        for (int k = 0; k < 4; ++k)
            if (!plane_decode(f, scan, width, k)) return false;
        return true;
    }
    // A flat scanline: the two marker bytes were the first pixel's R and G.
    scan[0] = b0;
    scan[1] = b1;
    // Read as a block; a short read leaves the missing bytes at 255, exactly
    // as byte-wise reads past the end would.
    const size_t rest = static_cast<size_t>(width) * 4 - 2;
    const size_t got = fread(scan + 2, 1, rest, f);
    if (got < rest) memset(scan + 2 + got, 255, rest - got);
    return true;
}

// One mantissa at scale f = 2^(E - bias), in double precision and in this
// order: v / 255, times f, to the gamma, times 255, rounded half up.
inline unsigned char tone_byte(int v, double f)
{
    const double x = pow((v / 255.0) * f, k_gamma) * 255.0;
    if (x > 255.0) return 255;
    if (x < 0.0) return 0;
    return static_cast<unsigned char>(static_cast<int>(x + 0.5));
}

// Exponent rows of tone bytes, shared by every thread and each built once,
// on first use. A byte is a pure function of (mantissa, exponent) and the
// rows are filled by tone_byte itself, so a lookup gives exactly the bytes
// the per-pixel formula would, at a fraction of its four pow calls a pixel.
struct tone_table {
    std::once_flag built[256];
    unsigned char bytes[256][256];  // [exponent][mantissa]
};
tone_table g_tone;

void tone_row_build(int e)
{
    unsigned char* row = g_tone.bytes[e];
    if (e == 0) {
        memset(row, 0, 256);  // an exponent of 0 is black
        return;
    }
    const double f = pow(2.0, e - k_exponent_bias);
    for (int v = 0; v < 256; ++v) row[v] = tone_byte(v, f);
}

// rows caches, per call, the rows already fetched, so that the hot loop pays
// for the once-only check only at an exponent's first appearance.
void scanline_tone(const unsigned char* scan, int width, unsigned char* out,
                   const unsigned char* (&rows)[256])
{
    for (int i = 0; i < width; ++i, scan += 4, out += 3) {
        const unsigned char* row = rows[scan[3]];
        if (!row) {
            std::call_once(g_tone.built[scan[3]], tone_row_build, scan[3]);
            row = rows[scan[3]] = g_tone.bytes[scan[3]];
        }
        out[0] = row[scan[0]];
        out[1] = row[scan[1]];
        out[2] = row[scan[2]];
    }
}

}  // namespace

bool rgbe_load(const char* path, const reader&, const convopts& opts, picture* pic, metadata*)
{
    file_ptr file(fopen(path, "rb"));
    if (!file) {
        set_error("cannot open '%s'", path);
        return false;
    }
    int width = 0;
    int height = 0;
    bool too_long = false;
    if (!header_read(file.get(), &width, &height, &too_long) || width < 1 || width > k_side_max ||
        height < 1 || height > k_side_max) {
        if (too_long)
            set_error("rgbe: header longer than 64 KiB in '%s'", path);
        else
            set_error("rgbe: bad header in '%s' (%dx%d)", path, width, height);
        return false;
    }
    if (!pixels_allowed(width, height, opts)) return false;
    picture out;
    if (!picture_alloc(&out, width, height, 3)) {
        set_error("out of memory");
        return false;
    }
    const size_t row_bytes = out.row_bytes();
    const size_t scan_bytes = static_cast<size_t>(width) * 4;
    if (opts.hdr == hdr_mode::automatic) {
        // The exposure comes from the whole picture, so every scanline is
        // kept until it is known.
        malloc_ptr<unsigned char> all(pixel_block_alloc(width, height, 4));
        if (!all) {
            set_error("out of memory");
            return false;
        }
        for (int y = 0; y < height; ++y) {
            if (!scanline_read(file.get(), all.get() + static_cast<size_t>(y) * scan_bytes, width)) {
                set_error("rgbe: EOF in '%s'", path);
                return false;
            }
        }
        const double exposure = rgbe_auto_exposure(all.get(), static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            rgbe_scanline_auto(all.get() + static_cast<size_t>(y) * scan_bytes, width, exposure,
                               out.pixels.get() + static_cast<size_t>(y) * row_bytes);
        *pic = std::move(out);
        return true;
    }
    // Without a scanline buffer the call fails with no message of its own;
    // the caller supplies its generic text.
    malloc_ptr<unsigned char> scan(static_cast<unsigned char*>(malloc(scan_bytes)));
    if (!scan) return false;
    const unsigned char* rows[256] = {};
    for (int y = 0; y < height; ++y) {
        if (!scanline_read(file.get(), scan.get(), width)) {
            set_error("rgbe: EOF in '%s'", path);
            return false;
        }
        unsigned char* dst = out.pixels.get() + static_cast<size_t>(y) * row_bytes;
        if (opts.hdr == hdr_mode::srgb)
            rgbe_scanline_srgb(scan.get(), width, dst);
        else
            scanline_tone(scan.get(), width, dst, rows);
    }
    *pic = std::move(out);
    return true;
}
