/*
 * Builds pictures and blocks by copying the caller's bytes into memory they own, and flattens a
 * picture back into bytes. The limited run forks, so the lowered file-size limit ends with the
 * child, and the child's text returns through a pipe that the parent drains before reaping it.
 */
#include "support/test_picture.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

picture make_picture(int width, int height, int channels, const bytes& pixels)
{
    picture pic;
    if (!picture_alloc(&pic, width, height, channels)) abort();
    memcpy(pic.pixels.get(), pixels.data(), static_cast<size_t>(width) * height * channels);
    return pic;
}

byte_block make_block(const bytes& data)
{
    byte_block block;
    // Empty data still gets one byte, since malloc(0) may return null and would look like a
    // failure.
    block.data.reset(static_cast<unsigned char*>(malloc(data.size() ? data.size() : 1)));
    if (!block.data) abort();
    if (!data.empty()) memcpy(block.data.get(), data.data(), data.size());
    block.len = data.size();
    return block;
}

bytes picture_bytes(const picture& pic)
{
    const unsigned char* p = pic.pixels.get();
    return bytes(p, p + pic.row_bytes() * static_cast<size_t>(pic.height));
}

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
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        // Only the soft limit is lowered; it applies to files, so the pipe still carries the text.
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
        // _exit skips the atexit handlers and stdio buffers inherited from the parent.
        _exit(0);
    }
    // If the parent kept this write end open, its read loop would never reach end of file.
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return "child: waitpid failed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child: abnormal end, status " + std::to_string(status);
    return text;
}
