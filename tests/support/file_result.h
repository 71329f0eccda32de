// The result text of pixmill_file, read back with yyjson for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The values of one result text, read with yyjson; the types are recorded so
// that a boolean "ok" or a real "bytes" shows up as a failure.
struct result_fields {
    bool parsed = false;
    std::vector<std::string> keys;
    bool ok_is_int = false;
    int64_t ok = 0;
    bool out_is_str = false;
    std::string out;
    bool bytes_is_int = false;
    int64_t bytes = 0;
    bool sides_are_int = false;
    int64_t width = 0;
    int64_t height = 0;
    bool format_is_str = false;
    std::string format;
    bool ms_is_num = false;
    double ms = -1.0;
};

// Parses a result text; parsed stays false for anything that is not a JSON
// object (null text included).
result_fields parse_result(const char* text);
