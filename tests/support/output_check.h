// Reads a converted file back without pixmill: the file's magic for its
// extension, then a decode of the first picture with the format's own
// library (libheif for HEIC/HEIF/AVIF, FFmpeg's decoders for the rest, fed
// from memory so that the file's name plays no part).
#pragma once

#include <string>

struct output_check {
    bool ok = false;
    std::string why;  // what was wrong, when not ok
    int width = 0;
    int height = 0;
};

// ext is the output's extension in lower case, without the dot.
output_check check_output(const std::string& path, const std::string& ext);

// True when data starts with the signature files of ext carry (TGA has none:
// always true for it).
bool magic_matches(const std::string& data, const std::string& ext);
