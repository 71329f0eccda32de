/*
 * Runs the command in a subshell so one redirect covers a whole pipeline or list.
 */
#include "support/tool_run.h"

cli_run run_tool(const std::string& command, const temp_dir& dir)
{
    const std::string err_path = dir.file("tool-stderr.txt");
    return run_shell("(" + command + ") 2>" + sh_quote(err_path), err_path);
}
