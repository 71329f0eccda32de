// Runs the pixmill command as a user would, with stdout and stderr captured
// (neither is a terminal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fixtures.h"

struct cli_run {
    int status = -1;  // exit status, -1 when the command did not exit normally
    std::string out;  // stdout
    std::string err;  // stderr
};

// `args` is appended to the command line as it stands (quote paths with
// sh_quote); stderr goes through a file in `dir`.
cli_run run_cli(const std::string& args, const temp_dir& dir);

// A shell command line as written, its stdout read through a pipe and its
// stderr through the file `err_path`; run_cli and run_tool both end here.
cli_run run_shell(const std::string& command, const std::string& err_path);

std::string sh_quote(const std::string& s);

// The text's lines without their '\n'.
std::vector<std::string> text_lines(const std::string& text);

// The integer member `key` of the JSON object `text`, or -1; the text
// member, or "" (also when it is not a text).
int64_t json_int(const std::string& text, const char* key);
std::string json_str(const std::string& text, const char* key);
