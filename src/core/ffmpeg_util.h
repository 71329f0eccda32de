// How pixmill hands paths to FFmpeg and keeps it quiet.
#pragma once

extern "C" {
#include <libavutil/dict.h>
}

// Lowers FFmpeg's process-wide log level to quiet once per process, unless
// the host already moved it away from FFmpeg's default.
void ffmpeg_quiet_once();

// FFmpeg reads a path as a URL ("a:b" names a protocol, "http://" reaches
// the network). "file:" + path makes FFmpeg's file protocol open exactly
// that local file. From malloc; null when memory runs out.
[[nodiscard]] char* ffmpeg_file_url(const char* path);

// Options that restrict an open to the file protocol and switch off the
// image2 sequence patterns ("%d", globs). null when memory runs out.
[[nodiscard]] AVDictionary* ffmpeg_file_only_options();
