// An adaptive 256-colour palette for GIF output, built from the picture's own
// colours, and the picture's mapping onto it.
#pragma once

#include <cstddef>
#include <cstdint>

// Builds the palette of a packed picture (rows of w * channels bytes, top row
// first; channels 3 for RGB or 4 for RGBA) and writes one index per pixel:
// row y starts at indices + y * index_stride, index_stride >= w.
//
// Palette layout as AV_PIX_FMT_PAL8: 0xAARRGGBB as a native 32-bit value.
// - A picture with few enough distinct colours keeps exactly them, in order
//   of first appearance: at most 256, or 255 beside a transparent entry.
// - Otherwise the colours are reduced by variance-minimising cuts of a
//   colour histogram of 6 bits a channel (of the distinct colours
//   themselves when they fill at most 4096 of its cells), refined by
//   k-means passes; every pixel takes its
//   nearest entry in plain RGB distance (the lowest index on ties), or with
//   dither the nearest entry to its colour plus the Floyd-Steinberg error
//   carried from its neighbours (serpentine rows, 7/8 of each error
//   carried).
// - With channels == 4, pixels whose alpha is below 128 take one transparent
//   entry (alpha 0, colour black) at index 0, before the opaque ones; its
//   index is stored in *transparent_index, -1 when no pixel is transparent.
//   Alpha of 128 and above counts as opaque and is otherwise ignored.
// *colours_used (entries 0 .. n-1 in use, the transparent one included) is
// 1..256; entries past it are opaque black. Both out-counts may be null.
// False, with the message set, when the sizes are not positive, their
// product overflows, channels is not 3 or 4, index_stride is below w, or
// memory runs out; indices and palette are then unspecified.
[[nodiscard]] bool palette_adaptive(const unsigned char* pixels, int32_t w, int32_t h, int channels, bool dither,
                                    uint8_t* indices, ptrdiff_t index_stride, uint32_t palette[256],
                                    int* colours_used, int* transparent_index);
