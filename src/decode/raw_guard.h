// Checks that keep two faults of LibRaw 0.20 away from pixmill's callers:
// identification that never returns on a cut medium-format back file, and
// pictures made from heap bytes LibRaw never filled when the raster is
// missing from the file. The decode and probe routes call these around
// LibRaw; none of them writes an error message (the caller does).
#pragma once

#include <libraw/libraw.h>

// What LibRaw is asked to do with a file: identify it (libraw_open_file) or
// also develop it (libraw_dcraw_process after unpacking).
enum class raw_use { identify, develop };

// True when LibRaw's identification (raw_use::identify), or its processing
// after a successful unpack (raw_use::develop), of the file at `path` would
// walk a directory of an IIQ-style header (the "IIII"/"MMMM" + "Raw" layout
// LibRaw recognises in the first 32 bytes) of more than 8192 entries.
// LibRaw 0.20 trusts the count of the calibration directory and loops over
// it (2^32 - 1 times when the count lies past the end of a cut file, one
// seek and three reads each), so such a file must not reach that step.
// False for every other file, and for one that cannot be read (LibRaw's
// own open then reports it).
[[nodiscard]] bool raw_file_would_hang(const char* path, raw_use use);

// What the handlers and the raster check found for one LibRaw handle.
struct raw_guard {
    int data_errors = 0;          // calls of LibRaw's data-error handler
    bool raster_missing = false;  // the raster LibRaw will read is not all in the file
};

// LibRaw's data-error handler: counts the call in the raw_guard passed as
// `data`, prints nothing.
void raw_guard_data_error(void* data, const char* file, const int offset);

// Installs raw_guard_data_error (recording into `guard`, which must outlive
// the handle's use) and a quiet memory-error handler on `raw`.
void raw_guard_install(libraw_data_t* raw, raw_guard* guard);

// After libraw_open_file succeeded and before libraw_unpack: true when the
// bytes LibRaw's raster decoder will consume lie (partly) beyond the end of
// the file, so that the decoder would fill pixels from buffers it never
// read into. Judged for the decoders known to leave such pixels behind
// without a data error (the Panasonic RW2 decoder; lossless-JPEG DNG tiles,
// whose decoder stops at the first tile it cannot start; the CR3 decoder,
// whose media size says what it will read); false otherwise.
// `path` is the file `raw` was opened from; one that cannot be read again
// counts as missing.
[[nodiscard]] bool raw_raster_missing(libraw_data_t* raw, const char* path);

// True when the decode must be refused: a data error was reported or the
// raster is missing.
[[nodiscard]] bool raw_guard_failed(const raw_guard& guard);
