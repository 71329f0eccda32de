/*
 * Runs one conversion or probe in a child process and turns whatever breaks the expectation into
 * text, one fault to a line, so an empty string means the case passed. What the later checks
 * compare against, the old output's bytes and the directory's names, is taken before the child
 * starts. The child's report then goes through the checks both kinds of call share, then through
 * the opened names, then through those of the call itself. A conversion that succeeded is also
 * decoded again in a second child. Nothing here asserts: the caller compares the returned text
 * with "".
 */
#include "hostile/hostile_case.h"

#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "pixmill.h"
#include "support/file_result.h"
#include "support/fixtures.h"
#include "support/output_check.h"

namespace {

// judge_opened takes a lone entry with this text as a watch that could not be set up, not as a
// file name.
constexpr const char* k_no_watch = "(inotify unavailable)";

// stat follows links, so a link to a regular file counts; a missing path gives false.
bool regular_file(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "in/a.png" gives "a.png"; a name without a slash comes back whole.
std::string base_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives the parent the path the child reaches after its chdir: "/d" and "a.png" make "/d/a.png",
// while an absolute path or an empty cwd leaves the name as it is.
std::string in_cwd(const std::string& cwd, const std::string& path)
{
    return cwd.empty() || (!path.empty() && path[0] == '/') ? path : cwd + "/" + path;
}

// The line break goes in front of later faults only, so the text stays empty until there is a
// fault.
void add(std::string* faults, const std::string& what)
{
    if (!faults->empty()) *faults += "\n";
    *faults += what;
}

// The child's end, its memory and its message against the expectation.
void judge_common(const child_report& r, const expectation& e, std::string* faults, bool empty_message_allowed)
{
    // Without an answer there is no return code or message to judge, so this is the only fault
    // noted here; the callers test answered again before their own checks.
    if (!r.answered) {
        add(faults, "the call did not return: " + r.ended);
        return;
    }
    // The limit is compared in KiB and printed in whole MiB, rounded down: 2097153 KiB against
    // 2097152 fails, yet both print as 2048.
    if (!under_sanitizer() && r.peak_kib > e.peak_limit_kib)
        add(faults, "peak memory " + std::to_string(r.peak_kib / 1024) + " MiB over the limit of " +
                        std::to_string(e.peak_limit_kib / 1024) + " MiB");
    const child_answer& a = r.answer;
    // A code other than 0 and 1 is a fault by itself and skips both branches below.
    if (a.rc != 0 && a.rc != 1) add(faults, "returned " + std::to_string(a.rc));
    if (a.rc == 0) {
        if (e.what == outcome::must_succeed) add(faults, "failed: " + a.message);
        if (a.message.empty() && !empty_message_allowed) add(faults, "failed without a message");
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        if (!e.message_prefix.empty() && a.message.rfind(e.message_prefix, 0) != 0)
            add(faults, "message '" + a.message + "' does not start with '" + e.message_prefix + "'");
        if (!e.message_contains.empty() && a.message.find(e.message_contains) == std::string::npos)
            add(faults, "message '" + a.message + "' does not hold '" + e.message_contains + "'");
    } else if (a.rc == 1) {
        if (e.what == outcome::must_fail) add(faults, "succeeded where it must fail: " + a.result);
        // An error text still set after a success is a fault too, even when the output is good.
        if (!a.message.empty()) add(faults, "succeeded with a message: " + a.message);
    }
}

// Only names that were there before the call count, so a temporary file the call makes and opens
// itself is no fault.
void judge_opened(const std::vector<std::string>& opened, const std::set<std::string>& before,
                  const std::set<std::string>& allowed, std::string* faults)
{
    // A watch that saw nothing because it never ran would otherwise pass as a clean case.
    if (opened.size() == 1 && opened[0] == k_no_watch) add(faults, "cannot watch the directory");
    for (const std::string& n : opened)
        if (before.count(n) && !allowed.count(n)) add(faults, "opened another file of the directory: '" + n + "'");
}

}  // namespace

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    // A directory that cannot be opened gives an empty set, the same as an empty one.
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::string ext_of(const std::string& path)
{
    const std::string base = base_name(path);
    // The dot is looked for in the last path part only, so "a.d/file" has no extension; "x/A.JPG"
    // gives "jpg".
    const size_t dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : base.substr(dot + 1);
    // tolower is undefined for negative values, which a plain char above 0x7f may be, hence the
    // cast.
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::string current_test_name()
{
    // gtest gives null when no test is running.
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    if (!t) return "?";
    return std::string(t->test_suite_name()) + "." + t->name();
}

std::string file_case(const std::string& name, const file_call& call, const expectation& expect)
{
    const std::string out_abs = in_cwd(call.cwd, call.out);
    const std::string in_abs = in_cwd(call.cwd, call.in);
    // Only a regular file is read back: a pipe at the output path would block.
    const bool had_old = regular_file(out_abs);
    // Kept whole, because a failed call must leave these bytes exactly as they were.
    const bytes old = had_old ? read_file(out_abs) : bytes{};
    const std::set<std::string> before = call.watch_dir.empty() ? std::set<std::string>{} : names_in(call.watch_dir);

    child_report r;
    std::vector<std::string> opened;
    {
        // The watch has to exist before the child starts, and its names are taken before the
        // parent opens the output itself. Without a watch_dir it points at a path that should not
        // exist and its names are not read.
        open_watch watch(call.watch_dir.empty() ? "/nonexistent-dir" : call.watch_dir);
        const file_call c = call;
        r = run_in_child(
            [&c] {
                // The directory changes in the child alone, so the parent works with the joined
                // paths from above.
                if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) return child_answer{0, "test: chdir failed", ""};
                return call_file(c.in, c.out, c.options);
            },
            call.limits);
        if (!call.watch_dir.empty()) opened = watch.opened();
    }

    std::string faults;
    judge_common(r, expect, &faults, false);
    if (!call.watch_dir.empty()) judge_opened(opened, before, {base_name(in_abs), base_name(out_abs)}, &faults);
    if (r.answered && r.answer.rc == 0 && had_old && read_file(out_abs) != old)
        add(&faults, "the earlier file at the output path was changed or removed");
    // This comes first so that the size and the read-back below are tried only on a regular file.
    if (r.answered && r.answer.rc == 1 && !regular_file(out_abs)) {
        add(&faults, "succeeded without writing a regular file at the output path");
    } else if (r.answered && r.answer.rc == 1) {
        const result_fields f = parse_result(r.answer.result.c_str());
        // The numbers of the result are compared only once it has parsed and they are integers.
        if (!f.parsed || !f.sides_are_int || !f.bytes_is_int) {
            add(&faults, "success without a well-formed result: " + r.answer.result);
        } else {
            if (f.bytes != file_size(out_abs))
                add(&faults, "\"bytes\" " + std::to_string(f.bytes) + " but the file holds " +
                                 std::to_string(file_size(out_abs)));
            // Read back in a child of its own: the other decoder is not under test.
            const std::string ext = ext_of(out_abs);
            // The decoded size travels back as text such as "24x16", the same form as stated
            // below, so the two compare as strings.
            const child_report v = run_in_child([&] {
                const output_check oc = check_output(out_abs, ext);
                return child_answer{oc.ok ? 1 : 0, oc.why,
                                    std::to_string(oc.width) + "x" + std::to_string(oc.height)};
            });
            const std::string stated = std::to_string(f.width) + "x" + std::to_string(f.height);
            if (!v.answered)
                add(&faults, "reading the output back did not finish: " + v.ended);
            else if (v.answer.rc != 1)
                add(&faults, "the output does not read back: " + v.answer.message);
            // An ICO holds square entries of fixed sizes, not the stated size.
            else if (ext != "ico" && v.answer.result != stated)
                add(&faults, "the output is " + v.answer.result + ", the result says " + stated);
            // A width of 0 turns the size check off, whatever the height says.
            if (expect.width > 0 && (f.width != expect.width || f.height != expect.height))
                add(&faults, "size " + stated + ", expected " + std::to_string(expect.width) + "x" +
                                 std::to_string(expect.height));
        }
    }
    hostile_log(name, faults, r);
    return faults;
}

// Shorter than file_case, as a probe has no output: there is no earlier file to compare, nothing
// to read back, and the input is the only older name that may be opened.
std::string probe_case(const std::string& name, const probe_call& call, const expectation& expect)
{
    const std::string in_abs = in_cwd(call.cwd, call.in);
    const std::set<std::string> before = call.watch_dir.empty() ? std::set<std::string>{} : names_in(call.watch_dir);
    child_report r;
    std::vector<std::string> opened;
    {
        open_watch watch(call.watch_dir.empty() ? "/nonexistent-dir" : call.watch_dir);
        const probe_call c = call;
        r = run_in_child(
            [&c] {
                if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) return child_answer{0, "test: chdir failed", ""};
                return call_probe(c.in);
            },
            call.limits);
        if (!call.watch_dir.empty()) opened = watch.opened();
    }
    // pixmill_probe documents 0 with an empty message as "the description
    // could not be written", which a damaged file's make or model that is
    // not UTF-8 gives.
    std::string faults;
    judge_common(r, expect, &faults, true);
    if (!call.watch_dir.empty()) judge_opened(opened, before, {base_name(in_abs)}, &faults);
    if (r.answered && r.answer.rc == 1) {
        const result_fields f = parse_result(r.answer.result.c_str());
        if (!f.parsed) add(&faults, "probe success without a JSON object: " + r.answer.result);
        // Needs a parsed result, so malformed JSON is reported once and not again as a wrong size.
        if (expect.width > 0 && f.parsed && (f.width != expect.width || f.height != expect.height))
            add(&faults, "probe size " + std::to_string(f.width) + "x" + std::to_string(f.height));
    }
    hostile_log(name, faults, r);
    return faults;
}
