// Hostile inputs made in code: tiny files that declare enormous pictures,
// small valid files of every decoding route, and deterministic damage.
#pragma once

#include <cstdint>
#include <string>

#include "support/fixtures.h"

// 57 bytes of Radiance RGBE: a standard header declaring 27000x27000 and
// one flat pixel.
bytes rgbe_bomb();

// 186 bytes of little-endian TIFF: one 8-bit grey plane declared
// 16000x16000, uncompressed, in one strip that holds 64 bytes.
bytes tiff_bomb();

// A PNG declaring width x height 8-bit RGB whose only IDAT is a 23-byte zlib
// stream (one stored block of 16 zero bytes), so nearly all rows are absent.
bytes png_bomb(uint32_t width, uint32_t height);

// A HEIC/AVIF file with the width and height of every 'ispe' box replaced:
// the file declares a canvas far larger than its coded picture. Empty when
// the file has no 'ispe' box.
bytes heif_declared_size(const bytes& file, uint32_t width, uint32_t height);

// A small valid file of a decoding route ("png", "jpeg", "gif", "webp",
// "tiff", "bmp", "tga", "heic", "avif", "jxl", "hdr", "dng"), written into
// dir; empty when this build cannot make it. ext_out receives the file
// extension the route is read by.
bytes route_fixture(const std::string& route, const temp_dir& dir, std::string* ext_out);

// Pixels of seeded noise, which no encoder can make small.
bytes noise_pixels(int width, int height, int channels, uint32_t seed);

// The same damage for the same seed on every machine: a few bytes set to
// extreme or random values, 16- and 32-bit fields set to large numbers, a
// short run repeated or removed, or a cut, mixed by the seed.
bytes mutate(const bytes& good, uint32_t seed);
