// Runs the pixmill command as a user would, with stdout and stderr captured
// (neither is a terminal).
#pragma once

#include <string>

#include "support/fixtures.h"

struct cli_run {
    int status = -1;  // exit status, -1 when the command did not exit normally
    std::string out;  // stdout
    std::string err;  // stderr
};

// `args` is appended to the command line as it stands (quote paths with
// sh_quote); stderr goes through a file in `dir`.
cli_run run_cli(const std::string& args, const temp_dir& dir);

std::string sh_quote(const std::string& s);
