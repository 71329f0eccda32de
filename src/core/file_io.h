// Checked file helpers: whole-file reads, sizes, and output files that are
// removed unless their writer commits them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/picture.h"

// The size of the file at path, 0 when it cannot be examined. 64-bit, so
// files of 2 GiB and more are reported exactly.
[[nodiscard]] int64_t file_size(const char* path);

// Reads the whole regular file at path when its size lies in [min, max].
// false (out untouched, no message) when it cannot be opened, sized or read,
// or its size lies outside the range.
[[nodiscard]] bool file_read_whole(const char* path, size_t min, size_t max, byte_block* out);

// Writes all n bytes to fd, retrying after interruptions.
[[nodiscard]] bool fd_write_all(int fd, const unsigned char* buf, size_t n);

// An output being written. The engine writes to write_path, tells the
// record once the file is open (output_opened), and commits it once the
// file is complete and closed; a file that was opened but never committed
// is removed when the record goes, so no truncated picture is left behind
// looking like a result. Only regular files are ever removed.
struct output_file {
    const char* path = nullptr;        // the caller's output path
    const char* write_path = nullptr;  // where the engine writes
    bool remove_on_failure = false;
    bool committed = false;

    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();
};

// Starts an output at path. Never fails today; a writer must still check.
[[nodiscard]] bool output_begin(output_file* out, const char* path);

// Called right after the engine opened write_path: a regular file is
// removed should the output not be committed.
void output_opened(output_file* out);

// The file at write_path is complete and closed. *bytes gets its size.
[[nodiscard]] bool output_commit(output_file* out, int64_t* bytes);

// Writes a whole buffer as the output at path, checking the write and the
// close; on failure sets "cannot open output '…'" or "cannot write output
// '…'" and leaves no partial file. *bytes gets n on success.
[[nodiscard]] bool output_write_buffer(const char* path, const unsigned char* data, size_t n, int64_t* bytes);
