/*
 * Fills image buffers for tests and runs a test body under a file-size limit. The setters replace
 * one block at a time and rely on the pointers being null or heap-allocated, which the zeroing
 * constructor establishes. Failed allocations abort, so callers need no error path.
 */
#include "support/test_imgbuf.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

owned_imgbuf::owned_imgbuf() { memset(&img, 0, sizeof img); }

owned_imgbuf::~owned_imgbuf() { imgbuf_release(&img); }

// pixels must hold at least width * height * channels bytes. The old contents are released first,
// so metadata is to be set after this call.
void make_imgbuf(owned_imgbuf* out, int width, int height, int channels, const bytes& pixels)
{
    imgbuf_release(&out->img);
    out->img.width = width;
    out->img.height = height;
    out->img.has_alpha = channels == 4;
    out->img.pixels = pixel_block_alloc(width, height, channels);
    if (!out->img.pixels) abort();
    memcpy(out->img.pixels, pixels.data(), static_cast<size_t>(width) * height * channels);
}

static unsigned char* copy_block(const bytes& data)
{
    // Asks for at least one byte, because malloc(0) may return null and would look like a failure.
    auto* p = static_cast<unsigned char*>(malloc(data.size() ? data.size() : 1));
    if (!p) abort();
    if (!data.empty()) memcpy(p, data.data(), data.size());
    return p;
}

void imgbuf_set_exif(owned_imgbuf* out, const bytes& data)
{
    free(out->img.exif);
    out->img.exif = copy_block(data);
    out->img.exif_len = static_cast<int32_t>(data.size());
    out->img.has_exif = 1;
}

void imgbuf_set_icc(owned_imgbuf* out, const bytes& data)
{
    free(out->img.icc);
    out->img.icc = copy_block(data);
    out->img.icc_len = static_cast<int32_t>(data.size());
}

// The body runs in a forked child, so the limit never touches the test process, but changes made
// through arg are lost too; only the returned text comes back, through the pipe.
std::string run_with_file_limit(long limit, std::string (*body)(void*), void* arg)
{
    int fds[2];
    if (pipe(fds) != 0) return "child: pipe failed";
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "child: fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        // With the signal ignored, a write beyond the limit fails with EFBIG instead of killing
        // the child.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(limit);
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
        const std::string text = body(arg);
        size_t off = 0;
        while (off < text.size()) {
            const ssize_t n = write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0) _exit(3);
            off += static_cast<size_t>(n);
        }
        close(fds[1]);
        // Skips exit handlers and the flushing of stdio buffers inherited from the parent.
        _exit(0);
    }
    // While the parent held this end open, its read loop would never see end of file.
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waits only after draining the pipe; a child with more text than the pipe holds would
    // otherwise block for ever.
    if (waitpid(pid, &status, 0) != pid) return "child: waitpid failed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child: abnormal end, status " + std::to_string(status);
    return text;
}
