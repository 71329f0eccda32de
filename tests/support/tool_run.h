// Runs a peer tool (python3 with Pillow, exiftool, ...) through the shell
// for tests that read pixmill's output with another program.
#pragma once

#include <string>

#include "support/cli_run.h"
#include "support/fixtures.h"

// `command` runs as written (quote paths with sh_quote); stdout and stderr
// are captured, stderr through a file in `dir`.
cli_run run_tool(const std::string& command, const temp_dir& dir);

// Debian's own interpreter, which is the one python3-pil installs for.
inline constexpr const char* k_debian_python = "/usr/bin/python3";
