// pixmill batch: starts a job, follows it by polling its status, and ends
// with the failures and an exit status that says whether any file failed.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands.h"
#include "files.h"
#include "json.h"
#include "pixmill.h"
#include "progress.h"

namespace {

// Only the first 4096 entries of a directory are converted.
constexpr int64_t k_convert_limit = 4096;

// The last status read successfully. running starts true so that the polling loop goes on until a
// status says otherwise, even if the first polls fail.
struct batch_view {
    int64_t done = 0;
    int64_t total = 0;
    bool running = true;
    int64_t bytes_out = 0;
    std::vector<std::pair<std::string, std::string>> failed;
    std::string text;  // the document as the library gave it
};

// Fills the view from a status document. Text that is not JSON, or lacks a string "state" or an
// array "failed", returns false and leaves the view as it was, so the caller keeps its earlier
// figures. Missing numbers read as 0.
bool parse_status(const char* text, batch_view* view)
{
    yyjson_doc* doc = yyjson_read(text, strlen(text), 0);
    if (!doc) return false;
    yyjson_val* root = yyjson_doc_get_root(doc);
    const char* state = yyjson_get_str(yyjson_obj_get(root, "state"));
    yyjson_val* failed = yyjson_obj_get(root, "failed");
    const bool ok = state && yyjson_is_arr(failed);
    if (ok) {
        view->done = yyjson_get_sint(yyjson_obj_get(root, "done"));
        view->total = yyjson_get_sint(yyjson_obj_get(root, "total"));
        // Any state other than "running" counts as finished and ends the polling.
        view->running = strcmp(state, "running") == 0;
        view->bytes_out = yyjson_get_sint(yyjson_obj_get(root, "bytes_out"));
        // The same view is reused for every poll and each document carries the list afresh, so
        // without this the failures would pile up as duplicates.
        view->failed.clear();
        size_t i, n;
        yyjson_val* entry;
        yyjson_arr_foreach(failed, i, n, entry)
        {
            const char* file = yyjson_get_str(yyjson_obj_get(entry, "file"));
            const char* error = yyjson_get_str(yyjson_obj_get(entry, "error"));
            // A std::string must not be built from a null pointer, so a missing or non-text field
            // becomes "?".
            view->failed.emplace_back(file ? file : "?", error ? error : "?");
        }
        view->text = text;
    }
    // The strings read above belong to the document. They have been copied into the view by now,
    // and state is not used after this.
    yyjson_doc_free(doc);
    return ok;
}

// "jpg,.PNG" as {"jpg", "png"}; an empty item is a usage error.
std::vector<std::string> only_list(const std::string& text)
{
    std::vector<std::string> exts;
    size_t start = 0;
    // For "jpg,.PNG" the first comma is at 3, giving "jpg" and start = 4; the next search finds
    // none, so the rest, ".PNG", becomes "png" and the loop ends. A trailing comma leaves an empty
    // last item, which is refused.
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Only one leading dot is dropped, so "." alone becomes empty and is refused too.
        if (!item.empty() && item[0] == '.') item.erase(0, 1);
        if (item.empty()) throw usage_error("--only takes extensions separated by commas, got '" + text + "'");
        exts.push_back(lower_case(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return exts;
}

// The inverse of only_list for messages: {"jpg", "png"} becomes "jpg,png".
std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
    return out;
}

// Links every regular file of in_dir whose extension is in `exts` into
// `links`, under its own name, and counts the entries left out (names
// beginning with '.' are not entries, as for the library).
[[nodiscard]] bool only_link(const std::string& in_dir, const std::vector<std::string>& exts,
                             const private_dir& links, int64_t* skipped, std::string* error)
{
    // The links sit in another directory, where a relative target would be looked up from the
    // wrong place, so the input directory is made absolute first.
    char resolved[PATH_MAX];
    if (!realpath(in_dir.c_str(), resolved)) {
        *error = "cannot resolve '" + in_dir + "': " + strerror(errno);
        return false;
    }
    DIR* d = opendir(resolved);
    if (!d) {
        *error = "cannot list '" + in_dir + "': " + strerror(errno);
        return false;
    }
    bool ok = true;
    *skipped = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string target = std::string(resolved) + "/" + e->d_name;
        struct stat st;
        // Lowered to match the list, which only_list has already lowered: "A.JPG" is taken by
        // --only jpg.
        const std::string ext = lower_case(path_extension(e->d_name));
        // stat follows symbolic links, so a link to a regular file is accepted, while a directory
        // named "x.jpg" is not. It runs only for names whose extension matched.
        const bool wanted = std::find(exts.begin(), exts.end(), ext) != exts.end() &&
                            stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        // An entry that stat cannot read is counted here as well, not reported as an error.
        if (!wanted) {
            ++*skipped;
            continue;
        }
        if (symlink(target.c_str(), (links.path + "/" + e->d_name).c_str()) != 0) {
            *error = "cannot link '" + target + "': " + strerror(errno);
            // The first failed link ends the scan, but control still reaches closedir below.
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

// The options text with "threads" set: the flag when given, else what
// --options says, else 0, one worker per core, the command's default (the
// library's own default is a single worker).
std::string options_with_threads(const std::string& options, bool flag_given, int threads)
{
    json_doc_ptr in = json_parse(options);
    yyjson_val* root = in ? yyjson_doc_get_root(in.get()) : nullptr;
    // A value given through --options wins over the default, and the text is returned untouched.
    if (!flag_given && yyjson_obj_get(root, "threads")) return options;
    // A parsed yyjson document is read-only, so the change is made on a mutable copy. If the text
    // did not parse, doc and obj stay null and the throw below is reached.
    json_mut_doc_ptr doc(in ? yyjson_doc_mut_copy(in.get(), nullptr) : nullptr);
    yyjson_mut_val* obj = doc ? yyjson_mut_doc_get_root(doc.get()) : nullptr;
    if (!obj) throw std::bad_alloc();
    // Adding a key to a yyjson object appends it without looking for an existing one, so the old
    // entry goes first. With --threads 8, {"quality":80,"threads":2} becomes
    // {"quality":80,"threads":8}.
    yyjson_mut_obj_remove_key(obj, "threads");
    if (!yyjson_mut_obj_add_int(doc.get(), obj, "threads", flag_given ? threads : 0)) throw std::bad_alloc();
    const std::string text = json_write(doc.get());
    if (text.empty()) throw std::bad_alloc();
    return text;
}

}  // namespace

// Only registers the command and its flags; the work is done in the callback, which CLI11 runs
// once the arguments have been parsed. The callback holds state by reference, so state must
// outlive the parsing.
void add_batch_command(CLI::App& app, cli_state& state)
{
    struct args {
        std::string in_dir, out_dir, ext, only;
        conversion_flags flags;
        int job = 0;
        int threads = 0;
        bool json = false;
        CLI::Option* only_opt = nullptr;
        CLI::Option* threads_opt = nullptr;
    };
    // Static because CLI11 keeps references to these fields and writes to them after this function
    // has returned.
    static args a;
    CLI::App* cmd = app.add_subcommand("batch", "convert every file of a directory, showing progress");
    cmd->add_option("IN_DIR", a.in_dir, "input directory (entries beginning with '.' are skipped)")->required();
    cmd->add_option("OUT_DIR", a.out_dir, "output directory, created when missing")->required();
    cmd->add_option("EXT", a.ext, "output extension, such as webp or .webp")->required();
    cmd->add_option("--job", a.job, "job slot 0..15");
    a.threads_opt = cmd->add_option("--threads", a.threads,
                                    "files converted at once, 0..1024 (default 0: one per core; at most 64 run)");
    cmd->add_flag("--json", a.json, "print the final status document instead of progress");
    a.only_opt = cmd->add_option("--only", a.only, "convert only files with these extensions, such as jpg,png");
    add_conversion_flags(cmd, a.flags);
    // Arguments are checked before any link is made or the job is started, so a usage error leaves
    // nothing half done. Later failures print a message and set the exit code instead of throwing.
    cmd->callback([&state] {
        // The slot number is left to the library, whose message names the range.
        if (a.threads_opt->count()) flag_check_range("--threads", a.threads, 0, 1024);
        const std::string options =
            options_with_threads(conversion_options_json(a.flags), a.threads_opt->count() > 0, a.threads);
        const std::vector<std::string> only = a.only_opt->count() ? only_list(a.only) : std::vector<std::string>{};
        struct stat st;
        if (stat(a.in_dir.c_str(), &st) != 0)
            throw usage_error("input folder '" + a.in_dir + "' " +
                              (errno == ENOENT ? std::string("does not exist") : lower_case(strerror(errno))));
        if (!S_ISDIR(st.st_mode)) throw usage_error("input folder '" + a.in_dir + "' is not a directory");
        // The question is asked about a made-up file inside OUT_DIR, since what matters is where
        // the outputs would be created.
        if (path_in_dev(a.out_dir + "/x"))
            throw usage_error("will not create files in /dev ('" + a.out_dir + "')");
        apply_verbosity(state);

        // Declared outside the if so that it stays in scope until the polling is over: with
        // --only, the job reads its input through these links.
        private_dir links;
        int64_t skipped = 0;
        std::string in_dir = a.in_dir;
        if (!only.empty()) {
            std::string error;
            if (!private_dir_make(&links, &error) || !only_link(a.in_dir, only, links, &skipped, &error)) {
                fprintf(stderr, "pixmill: %s\n", error.c_str());
                state.exit_code = 1;
                return;
            }
            in_dir = links.path;
        }

        // Whether the job started is judged by the error text, where an empty one means success.
        pixmill_batch(in_dir.c_str(), a.out_dir.c_str(), a.ext.c_str(), options.c_str(), a.job);
        if (*pixmill_last_error()) {
            fprintf(stderr, "pixmill: %s\n", pixmill_last_error());
            state.exit_code = 1;
            return;
        }
        progress_display display = progress_start(a.json);
        // A steady clock keeps the elapsed time right even if the system time is changed during
        // the job.
        const auto start = std::chrono::steady_clock::now();
        batch_view view;
        // Polls about ten times a second. The status that reports the end is shown before the loop
        // breaks, so the display finishes on the final figures.
        for (;;) {
            const char* text = nullptr;
            // The status comes back whole however long its failure list; a
            // refusal (out of memory) leaves the last figures on show.
            const bool fresh = pixmill_batch_status(a.job, &text) && parse_status(text, &view);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (fresh) {
                progress_view pv;
                pv.done = view.done;
                pv.total = view.total;
                // Progress is measured against what will really be converted: with 5000 entries
                // the target is 4096, and the remaining 904 are reported at the end.
                pv.target = std::min(view.total, k_convert_limit);
                pv.bytes_out = view.bytes_out;
                pv.running = view.running;
                progress_show(display, pv, seconds);
            }
            // After a failed poll this still holds the previous answer, so the loop simply tries
            // again.
            if (!view.running) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        progress_finish(display);

        if (a.json) {
            // The text of the last status that parsed, which is the one that ended the loop.
            printf("%s\n", view.text.c_str());
        } else if (view.total > k_convert_limit) {
            printf("%lld entries beyond the first %lld were not converted\n",
                   static_cast<long long>(view.total - k_convert_limit), static_cast<long long>(k_convert_limit));
        }
        // With --json this goes to stderr, so that stdout holds nothing but the document. skipped
        // can be above 0 only when --only was given, so the list of extensions is not empty here.
        if (skipped > 0)
            fprintf(a.json ? stderr : stdout, "skipped %lld %s (not %s)\n", static_cast<long long>(skipped),
                    skipped == 1 ? "entry" : "entries", joined(only).c_str());
        if (!a.json && !view.failed.empty()) {
            const size_t n = view.failed.size();
            // From 256 entries on, the list is treated as possibly cut short, so the message gives
            // its length as a lower bound.
            if (n >= 256)
                fprintf(stderr, "%zu or more files failed; the first %zu:\n", n, n);
            else
                fprintf(stderr, "%zu %s failed:\n", n, n == 1 ? "file" : "files");
            for (const auto& f : view.failed) fprintf(stderr, "%s: %s\n", f.first.c_str(), f.second.c_str());
        }
        // One failed file is enough for status 1, with or without --json. Skipped entries and
        // those beyond the limit do not count as failures.
        state.exit_code = view.failed.empty() ? 0 : 1;
    });
}
