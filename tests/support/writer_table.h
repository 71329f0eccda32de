// The one table of what every writer promises, driving the writer, matrix
// and result tests. A test in formats/registry_test.cpp checks that it names
// exactly the registry's writers.
#pragma once

#include <string>
#include <vector>

// exact: the pixels come back unchanged. palette: exactly the GIF
// quantiser's colours. lossy: within a tolerance. icon: PNG entries of the
// picture scaled square, unchanged.
enum class fidelity { exact, palette, lossy, icon };

// A component this build may lack; a case that needs it is skipped, with
// the reason, rather than passed.
enum class needs { nothing, hevc_encoder, av1_encoder, jxl_codec };

// How a written file is read back by an independent decoder.
enum class read_back { ffmpeg, ffmpeg_tga_copy, heif_hevc, heif_av1, none };

struct writer_case {
    const char* ext;
    fidelity kind;
    bool keeps_alpha;    // a picture with real alpha keeps its fourth channel
    const char* engine;  // pixmill's reader for the written file, or null
    const char* codec;   // FFmpeg's decoder name for the file, or null when FFmpeg does not read it
    read_back reader;
    needs need;
};

// Built on first use, so that test registration may read it.
const std::vector<writer_case>& writer_cases();

// The case for an extension, or null.
const writer_case* writer_case_for(const std::string& ext);

// The reason a case cannot run here, or "" when it can.
std::string missing_component(needs n);
