// Tone choices for Radiance RGBE pixels (4 bytes a pixel: R, G, B mantissas
// and a shared exponent E), down to 8-bit sRGB.
//
// The radiance of a mantissa m is (m + 0.5) / 256 * 2^(E - 128), and a pixel
// whose E is 0 is black whatever its mantissas. All functions are pure and
// may run on any number of threads at once; their tables are built once per
// process on first use.
#pragma once

#include <cstddef>
#include <cstdint>

// The radiance as linear light: each channel through the sRGB transfer
// curve, values above 1 clipped to 255, rounded to the nearest byte. Writes
// width RGB triples (3 * width bytes) from width RGBE quadruples.
void rgbe_scanline_srgb(const unsigned char* rgbe, int32_t width, unsigned char* rgb_out);

// The exposure that brings the picture's log-average luminance to the
// middle grey 0.18 (Reinhard's key): 0.18 / exp(mean(log(1e-6 + L))), with
// L = 0.2126 R + 0.7152 G + 0.0722 B of the radiance, taken over every pixel
// whose E is not 0. A positive finite number; 1 when no pixel has light
// (pixel_count 0 included). rgbe holds pixel_count quadruples.
[[nodiscard]] double rgbe_auto_exposure(const unsigned char* rgbe, size_t pixel_count);

// The radiance times exposure (positive), then highlights compressed on
// luminance by Reinhard's extended curve L * (1 + L / W^2) / (1 + L) with
// white point W = k_hdr_white (luminance W and above becomes 1), each
// channel scaled by the same ratio so that hue and saturation stay; a
// channel that then exceeds 1 is clipped, and the result goes through the
// sRGB curve to bytes. Writes 3 * width bytes.
inline constexpr double k_hdr_white = 8.0;
void rgbe_scanline_auto(const unsigned char* rgbe, int32_t width, double exposure, unsigned char* rgb_out);
