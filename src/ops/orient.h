// EXIF orientation: reading and clearing the tag in an EXIF block, and
// turning a picture upright. Every reader here treats its bytes as hostile:
// no offset or count is trusted, nothing is read at or past len.
#pragma once

#include <cstddef>
#include <cstdint>

// Two forms of EXIF block:
//  - TIFF: what PNG's eXIf and WebP's EXIF chunks hold, starting "II*\0"
//    (little-endian) or "MM\0*" (big-endian);
//  - segment: a whole JPEG APP1 segment, FF E1, a 16-bit big-endian length
//    counting itself, "Exif\0\0", then the TIFF block. This is how the metadata record
//    stores EXIF. The length field bounds the TIFF block when it is shorter
//    than len.

// The orientation 1..8 of IFD0's tag 0x0112 (type SHORT, count >= 1); 0
// when the block is malformed, has no such tag, or holds another value.
int exif_orientation(const unsigned char* tiff, size_t len);
int exif_segment_orientation(const unsigned char* seg, size_t len);

// Rewrites IFD0's orientation value to 1 in place; the block never changes
// size. true when the tag is present (it is then 1), false when the block
// is malformed or has no orientation tag (nothing is written then).
bool exif_set_orientation_1(unsigned char* tiff, size_t len);
bool exif_segment_set_orientation_1(unsigned char* seg, size_t len);

// The TIFF block inside a segment: a pointer into seg with its length in
// *tiff_len, or null when seg is not an APP1 EXIF segment whose TIFF block
// starts with a valid byte-order mark.
const unsigned char* exif_segment_tiff(const unsigned char* seg, size_t len, size_t* tiff_len);

// A segment (as the metadata record stores it) wrapping the TIFF block tiff[0..len), in a
// block from malloc that the caller frees, its size in *seg_len. false with
// "exif: block too large for a jpeg segment" when len > 65527, "exif: not a
// tiff block" when it does not start with a byte-order mark, or "exif: out
// of memory".
[[nodiscard]] bool exif_segment_build(const unsigned char* tiff, size_t len, unsigned char** seg, size_t* seg_len);

// The sides of the upright picture: 5..8 swap width and height; any other
// value (1..4, or 0 for "unknown") keeps them.
void orient_sides(int32_t width, int32_t height, int orientation, int32_t* out_width, int32_t* out_height);

// Writes the upright form of the stored picture src (width*height packed
// pixels of `channels` bytes, 1..8, top row first) into dst, which holds
// width*height*channels bytes and must not overlap src; its sides are those
// of orient_sides. Orientation per EXIF: 1 as stored, 2 mirrored left to
// right, 3 turned 180 degrees, 4 mirrored top to bottom, 5 transposed
// (mirrored about the top-left to bottom-right diagonal), 6 turned 90
// degrees clockwise, 7 transversed (mirrored about the other diagonal),
// 8 turned 90 degrees anticlockwise. Values outside 1..8 copy as 1. Null
// pointers, sides <= 0 or channels <= 0 write nothing.
void orient_apply(const unsigned char* src, int32_t width, int32_t height, int channels, int orientation,
                  unsigned char* dst);

struct picture;
struct metadata;

// Turns pic upright by meta's orientation (2..8; other values leave both
// as they are), then says orientation 1 in meta and in any EXIF it
// carries, so that no viewer turns the picture twice. false with "out of
// memory", pic and meta unchanged.
[[nodiscard]] bool picture_orient_upright(picture* pic, metadata* meta);
