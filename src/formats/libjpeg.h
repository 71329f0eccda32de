// libjpeg's scaled decoding for the fast route (libjpeg.cpp): a JPEG's
// planes reconstructed at a reduced size straight from its DCT
// coefficients, without colour conversion or chroma upsampling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/picture.h"

struct jpeg_planes {
    pixel_ptr block;                  // every plane
    unsigned char* data[3] = {};
    int stride[3] = {};
    int count = 0;                    // 1: grey; 3: Y, Cb, Cr (full range)
    int32_t width = 0;                // the scaled picture's sides
    int32_t height = 0;
    int chroma_h_shift = 0;           // Cb and Cr are 1 / 2^shift of Y across and down
    int chroma_v_shift = 0;
};

// Decodes the JPEG data[0..len) at 1 / 2^shift of its size (shift 0..3) into
// planes. false, with the error slot untouched, where libjpeg cannot give
// this file as such planes or the file is not clean: a colour space other
// than YCbCr or grey, chroma sampled other than 4:4:4, 4:2:2, 4:4:0 or
// 4:2:0, more than 12 bits, any warning (damaged data) or error, more scans
// than a real file has, or sides beyond max_pixels (0: none).
[[nodiscard]] bool jpeg_decode_planes(const unsigned char* data, size_t len, int shift, int64_t max_pixels,
                                      jpeg_planes* out);
