/*
 * Runs a callable in a forked child under resource limits and reports its answer, how it ended,
 * its peak memory and its time. The child sends its answer through a pipe as raw fields in a fixed
 * order; the parent collects the bytes until end of file or its deadline, then reaps the child and
 * decodes them. Around this sit wrappers for the library calls, settings read from environment
 * variables, a log of one line per case and an inotify watch on a directory. Writer and reader are
 * the same program, so the fields need no byte-order conversion.
 */
#include "support/hostile_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "pixmill.h"

namespace {

void put_all(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        // The pipe is the only way to report, so a failed write ends the child with a code of its
        // own; describe_end turns it into "exit 3".
        if (w <= 0) _exit(3);
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Sends the length first, so text may hold any byte, zero included; reader::text expects the same
// layout.
void put_text(int fd, const std::string& s)
{
    const uint64_t n = s.size();
    put_all(fd, &n, sizeof n);
    put_all(fd, s.data(), s.size());
}

// Reads fixed-size fields back from the child's bytes; false when short.
struct reader {
    const std::string& buf;
    size_t at = 0;
    template <typename T>
    bool get(T* v)
    {
        // at never passes the end of buf, so the subtraction cannot wrap. A short buffer leaves
        // both v and at untouched.
        if (buf.size() - at < sizeof *v) return false;
        memcpy(v, buf.data() + at, sizeof *v);
        at += sizeof *v;
        return true;
    }
    bool text(std::string* s)
    {
        uint64_t n = 0;
        // Compares n with the bytes left instead of adding it to at, because a huge n would
        // overflow that sum.
        if (!get(&n) || buf.size() - at < n) return false;
        s->assign(buf, at, n);
        at += n;
        return true;
    }
};

// Sets the limits, runs body and sends its answer, all in the forked child. The limits come first
// so that they cover the whole of body; a limit that cannot be set ends the child with code 4
// before body runs.
[[noreturn]] void child_main(int out_fd, const std::function<child_answer()>& body, const child_limits& limits)
{
    rlimit lim{};
    if (!under_sanitizer() && limits.address_space > 0) {
        // Lowers the hard limit too, so an unprivileged body cannot raise it again.
        lim.rlim_cur = lim.rlim_max = limits.address_space;
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(4);
    }
    if (limits.cpu_seconds > 0) {
        getrlimit(RLIMIT_CPU, &lim);
        lim.rlim_cur = static_cast<rlim_t>(limits.cpu_seconds);
        // A soft limit above the hard one would be refused: a request for 120 seconds under a hard
        // limit of 60 becomes 60.
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_cur > lim.rlim_max) lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_CPU, &lim) != 0) _exit(4);
    }
    if (limits.file_size >= 0) {
        // A write past the limit then fails with EFBIG instead of killing the child.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(limits.file_size);
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(4);
    }
    if (limits.wall_seconds > 0) alarm(static_cast<unsigned>(limits.wall_seconds));

    const child_answer a = body();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const int64_t peak = ru.ru_maxrss;
    // The order rc, peak, message, result must match the reads at the end of run_in_child.
    put_all(out_fd, &a.rc, sizeof a.rc);
    put_all(out_fd, &peak, sizeof peak);
    put_text(out_fd, a.message);
    put_text(out_fd, a.result);
    close(out_fd);
    // No destructors or atexit handlers of the test runner in the child.
    _exit(0);
}

// Turns a wait status into the text for child_report::ended. SIGALRM and SIGXCPU get wording of
// their own because they are the signals of the wall and CPU limits.
std::string describe_end(int status)
{
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGALRM) return "killed: wall time (alarm)";
        if (sig == SIGXCPU) return "killed: cpu time";
        return std::string("signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    return "status " + std::to_string(status);
}

const char* env_or_empty(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

}  // namespace

// GCC announces sanitizers with macros, Clang through __has_feature. That test is nested because a
// preprocessor without __has_feature could not parse the inner condition.
bool under_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Reads the pipe before waiting for the child: an answer larger than the pipe's buffer would
// otherwise block the child's write while the parent waits for its exit.
child_report run_in_child(const std::function<child_answer()>& body, const child_limits& limits,
                          const std::function<bool(int pid)>& watch)
{
    child_report report;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        report.ended = "pipe failed";
        return report;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        report.ended = "fork failed";
        return report;
    }
    if (pid == 0) {
        close(fds[0]);
        child_main(fds[1], body, limits);
    }
    // While the parent held this write end open, read would never report end of file.
    close(fds[1]);

    // The child's own alarm should end it; the parent's deadline is the
    // backstop for a child that blocks SIGALRM or never reaches it.
    const auto deadline = start + std::chrono::seconds(limits.wall_seconds > 0 ? limits.wall_seconds + 10 : 3600);
    std::string buf;
    bool watching = static_cast<bool>(watch);
    bool timed_out = false;
    for (;;) {
        if (watching) watching = watch(pid);
        pollfd p{fds[0], POLLIN, 0};
        // A short timeout keeps watch being called every couple of milliseconds; without a watch,
        // waking ten times a second is enough to check the deadline.
        const int rc = poll(&p, 1, watching ? 2 : 100);
        if (rc > 0) {
            char chunk[4096];
            const ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n > 0) {
                buf.append(chunk, static_cast<size_t>(n));
                continue;
            }
            // Zero bytes mean that the write end is closed, either after a full answer or because
            // the child died.
            if (n == 0) break;
            if (errno != EINTR) break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);

    int status = 0;
    rusage ru{};
    for (;;) {
        // End of file does not prove that the child has exited, so this polls until the deadline.
        // After a SIGKILL the exit is certain and the wait may block.
        const pid_t w = wait4(pid, &status, timed_out ? 0 : WNOHANG, &ru);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            kill(pid, SIGKILL);
        } else {
            usleep(2000);
        }
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.ended = timed_out ? "killed: wall time (parent)" : describe_end(status);
    report.peak_kib = ru.ru_maxrss;

    reader r{buf};
    int64_t child_peak = 0;
    // A complete answer is not enough: the child must also have exited with 0 and in time, or the
    // fields count as unanswered.
    report.answered = r.get(&report.answer.rc) && r.get(&child_peak) && r.text(&report.answer.message) &&
                      r.text(&report.answer.result) && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                      !timed_out;
    report.peak_kib = std::max(report.peak_kib, child_peak);
    return report;
}

child_answer call_file(const std::string& in, const std::string& out, const std::string& options)
{
    child_answer a;
    const char* result = nullptr;
    a.rc = pixmill_file(in.c_str(), out.c_str(), options.c_str(), &result);
    a.message = pixmill_last_error();
    // The result text is taken only when rc is 1; otherwise result stays empty.
    if (a.rc == 1 && result) a.result = result;
    return a;
}

child_answer call_probe(const std::string& in)
{
    child_answer a;
    const char* result = nullptr;
    a.rc = pixmill_probe(in.c_str(), &result);
    a.message = pixmill_last_error();
    if (a.rc == 1 && result) a.result = result;
    return a;
}

int hostile_rounds(int fast_default)
{
    const char* v = getenv("PIXMILL_HOSTILE_ROUNDS");
    if (!v || !*v) return fast_default;
    // strtol stops at the first non-digit, so "50x" gives 50, while "x", 0, negative numbers and
    // values from 1000000 up fall back to fast_default.
    const long n = strtol(v, nullptr, 10);
    return n > 0 && n < 1000000 ? static_cast<int>(n) : fast_default;
}

bool pending_enabled()
{
    const std::string v = env_or_empty("PIXMILL_HOSTILE_PENDING");
    return !v.empty() && v != "0";
}

void hostile_log(const std::string& name, const std::string& fault, const child_report& report)
{
    const char* path = getenv("PIXMILL_HOSTILE_LOG");
    if (!path || !*path) return;
    std::string line = name;
    // One record a line: tabs and newlines in names or messages would split it.
    std::string detail = fault;
    for (std::string* s : {&line, &detail})
        std::replace_if(s->begin(), s->end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    char figures[96];
    snprintf(figures, sizeof figures, "\t%s\t%lld\t%.3f\t", fault.empty() ? "ok" : "fault",
             static_cast<long long>(report.peak_kib), report.seconds);
    line += figures;
    line += detail;
    line += '\n';
    // O_APPEND with one write a line keeps lines whole when test processes
    // run side by side.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

open_watch::open_watch(const std::string& dir)
{
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // IN_OPEN on a directory reports opens of its direct entries, not of files in deeper
    // directories.
    if (fd >= 0 && inotify_add_watch(fd, dir.c_str(), IN_OPEN) < 0) {
        close(fd);
        fd = -1;
    }
}

open_watch::~open_watch()
{
    if (fd >= 0) close(fd);
}

std::vector<std::string> open_watch::opened()
{
    std::set<std::string> names;
    // Returns a marker instead of an empty list, so that a check for no opened files cannot pass
    // without a working watch.
    if (fd < 0) return {"(inotify unavailable)"};
    alignas(inotify_event) char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // The descriptor is non-blocking, so read fails once the queue is empty and ends the loop.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->len > 0 && e->name[0]) names.insert(e->name);
            // Events vary in length: a fixed header followed by len bytes of padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return {names.begin(), names.end()};
}
