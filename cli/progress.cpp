/*
 * Shows progress either as a bar redrawn in place or as plain lines. The display made at the start
 * fixes the mode and is then passed to every later call, where it remembers whether a bar was
 * drawn and which counts were printed last. Finishing ends the bar's line, so it belongs after the
 * last update and before other output.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

std::string human_bytes(int64_t n)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    int u = 0;
    // 1536 becomes "1.5 KiB". The bound on u stops at the last unit, so larger sizes stay in TiB.
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

std::string human_seconds(double s)
{
    // Adding a half rounds to the nearest second before splitting, so 59.6 gives "1:00" and 3725
    // gives "1:02:05".
    const long t = static_cast<long>(s + 0.5);
    char buf[32];
    if (t >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
    return buf;
}

namespace {

void draw_bar(const progress_view& v, double seconds)
{
    constexpr int width = 24;
    // Capping done at target keeps the bar within its width, and a target of 0 avoids the
    // division. 5 of 10 fills 24 * 5 / 10 = 12 places.
    const int filled = v.target > 0 ? static_cast<int>(width * std::min(v.done, v.target) / v.target) : 0;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '-');
    const double rate = seconds > 0 ? static_cast<double>(v.done) / seconds : 0.0;
    std::string eta = "--:--";
    if (!v.running)
        eta = "0:00";
    else if (rate > 0 && v.total > 0)
        eta = human_seconds(static_cast<double>(v.target - v.done) / rate);
    // The carriage return redraws over the old bar, and the closing escape erases what a longer
    // one left behind.
    printf("\r[%s] %lld/%lld  %.1f files/s  %s  eta %s\033[K", bar.c_str(), static_cast<long long>(v.done),
           static_cast<long long>(v.total), rate, human_bytes(v.bytes_out).c_str(), eta.c_str());
    fflush(stdout);
}

void print_line(const progress_view& v)
{
    printf("%lld/%lld files, %s written\n", static_cast<long long>(v.done), static_cast<long long>(v.total),
           human_bytes(v.bytes_out).c_str());
    fflush(stdout);
}

}  // namespace

progress_display progress_start(bool quiet)
{
    progress_display d;
    d.quiet = quiet;
    d.tty = !quiet && isatty(STDOUT_FILENO);
    return d;
}

void progress_show(progress_display& d, const progress_view& v, double seconds)
{
    if (d.quiet) return;
    // Lines appear only when a count changed; the remembered counts start at -1, so the first call
    // prints even 0/0.
    if (d.tty) {
        draw_bar(v, seconds);
        d.drawn = true;
    } else if (v.done != d.shown_done || v.total != d.shown_total) {
        print_line(v);
        d.shown_done = v.done;
        d.shown_total = v.total;
    }
}

void progress_finish(progress_display& d)
{
    if (d.tty && d.drawn) printf("\n");
    d.drawn = false;
}
