#include "support/tool_run.h"

#include <sys/wait.h>

#include <cstdio>

cli_run run_tool(const std::string& command, const temp_dir& dir)
{
    cli_run r;
    const std::string err_path = dir.file("tool-stderr.txt");
    const std::string cmd = "(" + command + ") 2>" + sh_quote(err_path);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    const bytes e = read_file(err_path);
    r.err.assign(e.begin(), e.end());
    return r;
}
