// The progress display of the commands that convert many files: a live bar
// (done/total, files per second, bytes written, time left) on a terminal,
// a plain line per change otherwise.
#pragma once

#include <cstdint>
#include <string>

struct progress_view {
    int64_t done = 0;
    int64_t total = 0;
    int64_t target = 0;  // how many will be converted, what the bar and estimate measure against
    int64_t bytes_out = 0;
    bool running = true;
};

struct progress_display {
    bool tty = false;
    bool quiet = false;  // nothing shown, as for batch --json
    bool drawn = false;
    int64_t shown_done = -1;
    int64_t shown_total = -1;
};

// Decides between bar and lines from whether stdout is a terminal.
progress_display progress_start(bool quiet);
void progress_show(progress_display& display, const progress_view& view, double seconds);
// Ends the bar's line.
void progress_finish(progress_display& display);

std::string human_bytes(int64_t n);
std::string human_seconds(double s);
