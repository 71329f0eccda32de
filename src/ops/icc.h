// Colour management over plain pixel buffers: bringing RGB pictures from an
// embedded ICC profile or an nclx description into sRGB, which is what every
// writer assumes. LittleCMS 2 does the work, each call in a context of its
// own, so any number of threads may call these at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Converts width*height packed 8-bit pixels in place from the colour space
// of the ICC profile icc[0..icc_len) to sRGB (perceptual intent with black
// point compensation). channels is 3 (RGB) or 4 (RGBA; the alpha bytes are
// not touched). A profile that describes sRGB itself (sRGB colorants and
// tone curves, whatever its name) leaves the pixels exactly as they were.
// false with "icc: unusable profile (...)" when the profile cannot be
// parsed, is not an RGB profile (CMYK, grey, Lab, ...) or is a device link;
// "icc: bad picture" for sides <= 0, other channel counts or null pixels.
// On failure the pixels are unchanged.
[[nodiscard]] bool icc_to_srgb(unsigned char* pixels, int32_t width, int32_t height, int channels,
                               const unsigned char* icc, size_t icc_len);

// The same from an nclx description (ISO/IEC 23091-2 code points).
// primaries: 1 BT.709, 4 BT.470 M, 5 BT.470 BG, 6 BT.601 525, 7 SMPTE 240M,
// 8 generic film, 9 BT.2020, 11 DCI-P3, 12 Display P3, 22 EBU 3213-E.
// transfer: 1, 6, 11, 12, 14, 15 BT.709 curve, 4 gamma 2.2, 5 gamma 2.8,
// 7 SMPTE 240M, 8 linear, 13 sRGB. 2 (unspecified) means BT.709 primaries
// or the sRGB curve. BT.709 primaries with the sRGB curve is sRGB: true
// with the pixels untouched. Other code points (PQ 16 and HLG 18 among
// them, which need tone mapping) give false with "nclx: colour primaries N
// not supported" or "nclx: transfer characteristics N not supported".
[[nodiscard]] bool nclx_to_srgb(unsigned char* pixels, int32_t width, int32_t height, int channels, int primaries,
                                int transfer);

// true when BT.709 primaries with the sRGB curve: nclx_to_srgb has nothing to do.
bool nclx_is_srgb(int primaries, int transfer);

struct picture;
struct metadata;
struct convopts;

// The option "icc" applied to a decoded picture. "srgb": the pixels
// converted from meta's profile or nclx description to sRGB, after which
// no foreign profile is written; a profile the pixels cannot be converted
// through (a CMYK profile on the RGB pixels FFmpeg already made of a CMYK
// JPEG, a PQ transfer) is dropped with the pixels left as they are.
// "drop": no profile is written. Otherwise nothing changes. Never fails.
void picture_apply_icc_option(const convopts& opts, picture* pic, metadata* meta);

// The profile's description text ("Adobe RGB (1998)", "Display P3", ...)
// as UTF-8 into out, always terminated, cut to at most out_size - 1 bytes
// on a character boundary. Returns the bytes written without the
// terminator; 0 with "" when the profile has no description or cannot be
// parsed (and 0 with nothing written when out_size is 0). Never sets an
// error.
size_t icc_description(const unsigned char* icc, size_t len, char* out, size_t out_size);

// true when the profile parses as an RGB matrix/shaper profile with sRGB's
// colorants (D50-adapted, within 0.0025) and sRGB's tone curve in all three
// channels (within half an 8-bit level). Never sets an error.
bool icc_is_srgb(const unsigned char* icc, size_t len);
