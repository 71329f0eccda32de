#include "support/cli_run.h"

#include <sys/wait.h>

#include <cstdio>

cli_run run_cli(const std::string& args, const temp_dir& dir)
{
    cli_run r;
    const std::string err_path = dir.file("stderr.txt");
    const std::string cmd = std::string("'") + PIXMILL_CLI + "' " + args + " 2>'" + err_path + "'";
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

std::string sh_quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}
