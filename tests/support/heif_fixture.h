// HEIC and AVIF files written straight through libheif, so the decoder's
// tests do not depend on pixmill's own HEIF writer.
#pragma once

#include <string>

#include "support/fixtures.h"

enum class heif_fixture_codec { hevc, av1 };

// True when this libheif can encode with the codec; tests skip otherwise.
bool heif_fixture_can_encode(heif_fixture_codec codec);

// Encodes width x height packed pixels (channels 3: RGB, 4: RGBA with an
// alpha plane) into path, lossless with 4:4:4 chroma: the colour conversion
// leaves each sample within 1 of the input, and alpha exact. True on success.
bool write_heif_fixture(const std::string& path, heif_fixture_codec codec, int width, int height,
                        int channels, const bytes& pixels);

// libheif's own decode of path's primary image to interleaved RGBA, packed
// (4 bytes per pixel, no row padding). Empty on failure; stride_out, when
// given, receives the stride libheif used.
bytes heif_fixture_decode_rgba(const std::string& path, int* width, int* height, int* stride_out = nullptr);
