// How the FFmpeg engine hands paths to FFmpeg.
#pragma once

extern "C" {
#include <libavutil/dict.h>
}

// FFmpeg reads a path as a URL ("a:b" names a protocol, "http://" reaches
// the network). "file:" + path makes FFmpeg's file protocol open exactly
// that local file. From malloc; null when memory runs out.
[[nodiscard]] char* ffmpeg_file_url(const char* path);

// Options that restrict an open to the file protocol and switch off the
// image2 sequence patterns ("%d", globs). null when memory runs out.
[[nodiscard]] AVDictionary* ffmpeg_file_only_options();
