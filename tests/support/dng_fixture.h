// A minimal uncompressed DNG made in code: one 16-bit CFA strip that LibRaw
// develops, so the RAW route is tested without anyone's photo.
#pragma once

#include <string>

struct dng_params {
    int width = 32;              // LibRaw 0.20 refuses pictures below 22x22
    int height = 24;
    std::string make = "Pixmill Optics";
    std::string model = "PX-1";
    bool cfa_pattern = true;     // false: no CFAPattern tag, LibRaw sees 1 colour
};

// Writes a little-endian TIFF/DNG 1.4 with an RGGB 2x2 pattern and a smooth
// colour ramp. True on success.
bool write_dng(const std::string& path, const dng_params& params = {});
