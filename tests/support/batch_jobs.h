// Helpers for tests of batch jobs: waiting for a slot and reading its status.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct job_status {
    bool parsed = false;
    int64_t done = -1;
    int64_t total = -1;
    std::string state;
    int64_t bytes_out = -1;
    std::vector<std::pair<std::string, std::string>> failed;  // file, error
};

// Parses a status document; parsed stays false for anything malformed.
job_status parse_job_status(const char* text);

// Waits (generously) until the slot's worker has released it; false when the
// deadline passed first.
bool wait_job(int job_id, double seconds = 300.0);

// pixmill_batch_status parsed; parsed is false when the call returned 0.
job_status read_job_status(int job_id);

// Creates count empty-ish files named prefix<i><suffix> holding text.
bool make_files(const std::string& dir, int count, const std::string& prefix,
                const std::string& suffix, const std::string& text = "not an image");

// The names in dir that do not start with '.', sorted.
std::vector<std::string> visible_names(const std::string& dir);
