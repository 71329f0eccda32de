// Radiance RGBE files written byte by byte. Pixel data is RGBE quadruples
// (red, green, blue mantissa, shared exponent), 4 bytes a pixel, rows top
// first.
#pragma once

#include <string>
#include <vector>

#include "support/fixtures.h"

enum class rgbe_coding { flat, rle };

// Each text becomes one header line with "\n" after it, written as given.
bytes rgbe_header(const std::vector<std::string>& lines);

// "#?RADIANCE", "FORMAT=32-bit_rle_rgbe", "" and "-Y height +X width".
std::vector<std::string> rgbe_standard_lines(int width, int height);

// One plane of count values, coded with runs (3 or more equal values, at
// most 127 a code) and literals (at most 128 a code) mixed.
bytes rgbe_rle_plane(const unsigned char* values, int count);

// One scanline of width pixels: flat, or 2, 2, the width high byte first and
// the four planes R, G, B, E.
bytes rgbe_scanline(const unsigned char* rgbe, int width, rgbe_coding coding);

// The header followed by every scanline of the picture in one coding.
bytes rgbe_file(const std::vector<std::string>& header, const bytes& rgbe, int width, int height,
                rgbe_coding coding);
