// The pixmill command line: one file per command, each adding its
// subcommand to the app. A command's callback stores the process exit code.
#pragma once

#include <CLI/CLI.hpp>

struct cli_state {
    int exit_code = 0;
    bool verbose = false;
};

void add_convert_command(CLI::App& app, cli_state& state);
void add_version_command(CLI::App& app, cli_state& state);
void add_probe_command(CLI::App& app, cli_state& state);
void add_formats_command(CLI::App& app, cli_state& state);
void add_batch_command(CLI::App& app, cli_state& state);

// Conversion options shared by convert and batch, turned into the options
// JSON that the library reads.
struct conversion_flags {
    int quality = -1;
    int width = 0;
    int height = 0;
    bool keep_exif = false;
    int dpi = 0;
    std::string color_profile;
    std::string options_json;
};
void add_conversion_flags(CLI::App* cmd, conversion_flags& flags);
// The options text: --options as given when set, else built from the flags.
std::string conversion_options_json(const conversion_flags& flags);

// Lets FFmpeg's messages through when --verbose was given.
void apply_verbosity(const cli_state& state);
