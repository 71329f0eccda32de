/*
 * Runs shell commands for tests and picks their output apart. run_cli builds a command line from
 * an optional sanitizer environment, the quoted binary and the caller's arguments, then hands it
 * to run_shell, which collects exit status, stdout and stderr. The remaining helpers quote
 * arguments going in and read lines or JSON members coming out.
 */
#include "support/cli_run.h"

#include <sys/wait.h>

#include <yyjson.h>

#include <cstdio>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The command is built with the same sanitizers as the tests but without
// their suppression hooks: hand it the same lists through the environment.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions();

std::string sanitizer_environment(const temp_dir& dir)
{
    const std::string lsan = dir.file("lsan.supp"), tsan = dir.file("tsan.supp");
    if (!write_text(lsan, __lsan_default_suppressions()) || !write_text(tsan, __tsan_default_suppressions()))
        return "";
    // The shell expands the caller's existing options inside the double quotes, after these
    // settings, so both take effect.
    return "LSAN_OPTIONS=\"suppressions=" + lsan + ":print_suppressions=0:$LSAN_OPTIONS\" " +
           "TSAN_OPTIONS=\"suppressions=" + tsan + ":$TSAN_OPTIONS\" ";
}
#else
std::string sanitizer_environment(const temp_dir&) { return ""; }
#endif

}  // namespace

cli_run run_cli(const std::string& args, const temp_dir& dir)
{
    const std::string err_path = dir.file("stderr.txt");
    return run_shell(sanitizer_environment(dir) + "'" + PIXMILL_CLI + "' " + args + " 2>'" + err_path + "'",
                     err_path);
}

// The command itself must redirect stderr to err_path, as run_cli does; this function just reads
// that file once the command has ended.
cli_run run_shell(const std::string& command, const std::string& err_path)
{
    cli_run r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The pipe is read to its end first; closing it earlier could cut off a command that is still
    // writing.
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    const bytes e = read_file(err_path);
    r.err.assign(e.begin(), e.end());
    return r;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // Text after the last newline counts as a line, but a final newline adds no empty one:
    // "a\n\nb" gives a, an empty line and b, while "a\n" gives just a.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

int64_t json_int(const std::string& text, const char* key)
{
    yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
    // Text that does not parse leaves doc null, which falls through to the default; yyjson's type
    // tests and free accept null.
    yyjson_val* v = doc ? yyjson_obj_get(yyjson_doc_get_root(doc), key) : nullptr;
    const int64_t n = yyjson_is_int(v) ? yyjson_get_sint(v) : -1;
    yyjson_doc_free(doc);
    return n;
}

std::string json_str(const std::string& text, const char* key)
{
    yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
    yyjson_val* v = doc ? yyjson_obj_get(yyjson_doc_get_root(doc), key) : nullptr;
    std::string s = yyjson_is_str(v) ? yyjson_get_str(v) : "";
    yyjson_doc_free(doc);
    return s;
}
