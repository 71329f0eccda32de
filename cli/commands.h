// The pixmill command line: one file per command, each adding its
// subcommand to the app. A command's callback stores the process exit code;
// a mistake in what the user typed is thrown as usage_error, which main
// reports with the usage summary and exit status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <stdexcept>
#include <string>

struct cli_state {
    int exit_code = 0;
    bool verbose = false;
};

struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void add_convert_command(CLI::App& app, cli_state& state);
void add_version_command(CLI::App& app, cli_state& state);
void add_probe_command(CLI::App& app, cli_state& state);
void add_formats_command(CLI::App& app, cli_state& state);
void add_batch_command(CLI::App& app, cli_state& state);

// Conversion options shared by convert and batch. The options pointers tell
// which flags were given, since a given flag replaces the --options member.
struct conversion_flags {
    int quality = 85;
    int width = 0;
    int height = 0;
    bool keep_exif = false;
    int dpi = 0;
    long long max_pixels = 0;
    std::string color_profile;
    std::string icc;
    std::string hdr;
    std::string palette;
    bool dither = false;
    bool lossless = false;
    bool progressive = false;
    bool auto_orient = false;
    bool no_auto_orient = false;
    bool fast = false;
    std::string options_json;
    CLI::Option* quality_opt = nullptr;
    CLI::Option* width_opt = nullptr;
    CLI::Option* height_opt = nullptr;
    CLI::Option* keep_exif_opt = nullptr;
    CLI::Option* dpi_opt = nullptr;
    CLI::Option* max_pixels_opt = nullptr;
    CLI::Option* color_profile_opt = nullptr;
    CLI::Option* icc_opt = nullptr;
    CLI::Option* hdr_opt = nullptr;
    CLI::Option* palette_opt = nullptr;
    CLI::Option* dither_opt = nullptr;
    CLI::Option* lossless_opt = nullptr;
    CLI::Option* progressive_opt = nullptr;
    CLI::Option* auto_orient_opt = nullptr;
    CLI::Option* no_auto_orient_opt = nullptr;
    CLI::Option* fast_opt = nullptr;
    CLI::Option* options_opt = nullptr;
};
void add_conversion_flags(CLI::App* cmd, conversion_flags& flags);
// The options text for the library: the --options object with every given
// flag written over it. Throws usage_error for a value out of its range or
// an --options text that is not a JSON object.
std::string conversion_options_json(const conversion_flags& flags);

// An integer flag's value checked against [lo, hi]; throws usage_error
// naming the allowed values.
void flag_check_range(const char* name, long long value, long long lo, long long hi, const char* note = "");

// Output extensions this build writes, from pixmill_formats().
std::vector<std::string> formats_writable();
// The extension as given, without a leading '.', checked against what this
// build writes; throws usage_error listing them.
std::string format_check_writable(const char* flag, std::string ext);

// Lets FFmpeg's messages through when --verbose was given.
void apply_verbosity(const cli_state& state);
