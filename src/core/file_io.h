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

// Whether path may be read as an input: false with "not a regular file"
// for an existing FIFO, socket or device, which a reader would wait on for
// ever. Missing files and directories pass, so that the readers report them
// as they always have.
[[nodiscard]] bool input_acceptable(const char* path);

// Whether path may be written as an output: false with "output '…' exists
// and is not a regular file" for an existing FIFO, socket or device (after
// following symbolic links).
[[nodiscard]] bool output_acceptable(const char* path);

// An output being written. Writers never touch the output path until the
// picture is complete: the engine writes a new temporary file in the
// target's directory (created with the permissions a new file gets), and
// output_commit renames it over the target. On any failure the temporary
// file is removed when the record goes, and whatever was at the output path
// stays untouched. A symbolic link at the output path stays a link: the file
// it names is the one replaced. A process killed while writing leaves at
// most a file named ".NAME.pixmill-partial-XXXXXX" beside the target.
struct output_file {
    const char* path = nullptr;    // the caller's output path
    malloc_ptr<char> target;       // the file to replace: path with its links followed
    malloc_ptr<char> temp;         // where the engine writes
    const char* write_path = nullptr;
    bool refused = false;          // output_begin failed with its own message
    bool committed = false;

    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();
};

// Starts an output at path and creates its empty temporary file. false when
// it cannot: with a message and `refused` set when the output path is
// refused (not a regular file), or with errno set and no message when the
// temporary file cannot be created, so that the engine reports it in its
// own words.
[[nodiscard]] bool output_begin(output_file* out, const char* path);

// The file at write_path is complete and closed: renames it over the
// target. *bytes gets its size. false with "cannot write output '…'".
[[nodiscard]] bool output_commit(output_file* out, int64_t* bytes);

// Replaces the regular file at path with data[0..n), through a new file
// beside it renamed over it, keeping its permissions. false (path
// untouched) when anything fails; no message.
[[nodiscard]] bool file_replace(const char* path, const unsigned char* data, size_t n);

// Writes a whole buffer as the output at path, checking the write and the
// close; on failure sets "cannot open output '…'" or "cannot write output
// '…'" and leaves no partial file. *bytes gets n on success.
[[nodiscard]] bool output_write_buffer(const char* path, const unsigned char* data, size_t n, int64_t* bytes);
