// Running one call on hostile input in a child process with limits on
// address space, CPU and wall time, so that a crash, a hang or a runaway
// allocation is seen by the parent as a finding instead of taking the test
// runner down. Only the public C API is called in the child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct child_limits {
    uint64_t address_space = uint64_t{3} << 30;  // RLIMIT_AS; not applied under the sanitizers
    int cpu_seconds = 120;                       // RLIMIT_CPU, all threads together
    int wall_seconds = 60;                       // alarm in the child, SIGKILL from the parent after
    int64_t file_size = -1;                      // RLIMIT_FSIZE when >= 0, SIGXFSZ ignored
};

// What the child's body hands back to the parent.
struct child_answer {
    int32_t rc = 0;
    std::string message;  // pixmill_last_error() after the call
    std::string result;   // the result text, "" when none
};

struct child_report {
    bool answered = false;     // the body finished and its answer arrived
    std::string ended;         // "exit 0", "signal 11", "killed: wall time", ...
    child_answer answer;
    int64_t peak_kib = 0;      // largest resident size the child reached
    double seconds = 0.0;      // wall time from fork to the child's end
};

// Forks, applies the limits in the child, runs body there and reports. While
// the child runs, watch (when set) is called every few milliseconds with its
// pid, for tests that act on the child from outside; it returns false to stop
// being called.
child_report run_in_child(const std::function<child_answer()>& body, const child_limits& limits = {},
                          const std::function<bool(int pid)>& watch = {});

// pixmill_file and pixmill_probe wrapped as child bodies.
child_answer call_file(const std::string& in, const std::string& out, const std::string& options);
child_answer call_probe(const std::string& in);

// Whether the build runs under a sanitizer, whose shadow memory rules out an
// address-space limit and makes resident sizes meaningless.
bool under_sanitizer();

// Rounds for the seeded parts of the suite: PIXMILL_HOSTILE_ROUNDS, or
// fast_default when unset.
int hostile_rounds(int fast_default);

// Cases registered as failing on today's code run only when
// PIXMILL_HOSTILE_PENDING is set to a non-empty value other than "0".
bool pending_enabled();

// The cases of a table whose pending mark equals `pending`: the suite
// instantiates each table twice, once for today's cases and once for the
// pending ones.
template <typename T, size_t N>
std::vector<T> cases_where_pending(const T (&all)[N], bool pending)
{
    std::vector<T> out;
    for (const T& c : all)
        if (c.pending == pending) out.push_back(c);
    return out;
}

// One line per hostile case, appended to the file named by
// PIXMILL_HOSTILE_LOG when set: name, verdict ("ok" or "fault"), peak KiB,
// seconds and the fault's description, tab-separated.
void hostile_log(const std::string& name, const std::string& fault, const child_report& report);

// Files opened inside a directory while a call ran, seen through inotify,
// so that a test can prove no other file was read.
struct open_watch {
    int fd = -1;
    explicit open_watch(const std::string& dir);
    ~open_watch();
    open_watch(const open_watch&) = delete;
    open_watch& operator=(const open_watch&) = delete;
    // Names opened since the watch began (or since the last call), each once.
    std::vector<std::string> opened();
};
