// The engines read paths, so each input is written to a scratch file first.
#pragma once

#include <cstddef>
#include <cstdint>

// A file named pixmill-fuzz-<pid>.<ext> in /dev/shm (the temp dir when there
// is none) that holds one input while it lives; removed again on
// destruction. The pid keeps the workers of one run apart. A file that
// cannot be written aborts the run: that is the machine, not a finding.
struct fuzz_file {
    char path[256];
    fuzz_file(const char* ext, const uint8_t* data, size_t size);
    ~fuzz_file();
    fuzz_file(const fuzz_file&) = delete;
    fuzz_file& operator=(const fuzz_file&) = delete;
};
