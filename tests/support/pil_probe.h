// Reading a picture file back with Pillow (Debian's python3-pil), an
// independent decoder for the metadata tests.
#pragma once

#include <string>

#include "support/fixtures.h"

struct pil_picture {
    bool ok = false;
    std::string error;     // Pillow's complaint when !ok
    std::string format;    // "PNG", "WEBP", "JPEG"
    int width = 0;
    int height = 0;
    bool has_icc = false;
    bytes icc;             // info["icc_profile"]
    int orientation = 0;   // getexif()[0x0112], 0 when absent
    int frames = 1;        // n_frames
    bytes rgba;            // the (first) picture as RGBA, after exif_transpose when asked
};

// Opens path with Pillow; with transpose set the picture is first turned
// upright by ImageOps.exif_transpose.
pil_picture pil_read(const std::string& path, const temp_dir& dir, bool transpose = false);

// Writes a w x h RGB picture with Pillow in `format` ("PNG", "WEBP",
// "JPEG"), embedding icc and exif (a TIFF block) when not empty.
bool pil_write(const std::string& path, const temp_dir& dir, const char* format, int w, int h, const bytes& rgb,
               const bytes& icc, const bytes& exif);
