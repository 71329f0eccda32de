// An ICC profile added to a classic TIFF file, for the writers whose
// encoder cannot store one.
#pragma once

#include <cstddef>

// A copy of the TIFF file tiff[0..len) whose first directory also holds
// the ICC profile tag (34675) for icc: the profile and a new copy of the
// first directory, the tag added in order and any earlier profile tag
// left out, are appended, and the header points at the new directory;
// every other byte stays where it was. The block comes from malloc (the
// caller frees it). false with "tiff: damaged file" when the header or the
// first directory does not lie inside len, "tiff: file too large" when the
// result would pass 4 GiB, or "tiff: out of memory".
[[nodiscard]] bool tiff_add_icc(const unsigned char* tiff, size_t len, const unsigned char* icc, size_t icc_len,
                                unsigned char** out, size_t* out_len);
