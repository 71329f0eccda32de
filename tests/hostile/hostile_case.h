// The checks every hostile case shares. A case runs one pixmill_file or
// pixmill_probe call in a contained child (support/hostile_child.h) and
// then holds it to the contract: the child ended normally within its
// limits, a failure left a message (and the earlier file at the output path
// as it was), a success left a file another decoder reads at the size the
// result states, and no file of the directory other than the input and the
// output was opened.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/hostile_child.h"

enum class outcome { message_or_output, must_fail, must_succeed };

struct expectation {
    outcome what = outcome::message_or_output;
    std::string message_prefix;    // a failure's message starts with it
    std::string message_contains;  // ... and holds it
    int64_t peak_limit_kib = int64_t{2} << 20;  // 2 GiB, not checked under the sanitizers
    int width = 0;                 // the output's size, when > 0
    int height = 0;
};

struct file_call {
    std::string in;
    std::string out;
    std::string options;
    std::string cwd;         // the child's working directory when not empty (names relative to it)
    std::string watch_dir;   // the directory whose other files must stay unread; none when empty
    child_limits limits;
};

// Runs the call and returns "" when every check passed, otherwise each
// broken check on a line. Logs the case under name (see hostile_log).
std::string file_case(const std::string& name, const file_call& call, const expectation& expect);

struct probe_call {
    std::string in;
    std::string cwd;
    std::string watch_dir;
    child_limits limits;
};

std::string probe_case(const std::string& name, const probe_call& call, const expectation& expect);

// The gtest name of the running test, for the log.
std::string current_test_name();

// Every name in dir but "." and "..", hidden ones included.
std::set<std::string> names_in(const std::string& dir);

// The lower-case extension of path without the dot.
std::string ext_of(const std::string& path);

// Skips the running test when it is registered as failing on today's code
// and PIXMILL_HOSTILE_PENDING is not set. Use as the first line of a test.
#define HOSTILE_PENDING_GUARD(pending)                                                              \
    do {                                                                                            \
        if ((pending) && !pending_enabled())                                                        \
            GTEST_SKIP() << "fails on today's code; run with PIXMILL_HOSTILE_PENDING=1 (make hostile)"; \
    } while (0)
