// pixmill convert: one file (either side may be '-' for standard input or
// output), or many into a directory on several threads at once.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "files.h"
#include "json.h"
#include "pixmill.h"
#include "progress.h"

namespace {

// The parser fills this in and the callback reads it. The option pointers tell whether a flag was
// typed at all: '--threads 0' counts as given and fails the range check, while a 0 without the
// flag means one thread per core.
struct convert_args {
    std::vector<std::string> files;
    std::string out_dir, format, input_format;
    conversion_flags flags;
    int threads = 0;
    bool no_clobber = false;
    CLI::Option* out_dir_opt = nullptr;
    CLI::Option* format_opt = nullptr;
    CLI::Option* threads_opt = nullptr;
};

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as existing
// and --no-clobber leaves it alone.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Callers run this before they create anything, since the exception is what stops the output from
// being made.
void refuse_dev(const std::string& path)
{
    if (path_in_dev(path))
        throw usage_error("will not create '" + path + "' in /dev; use '-' for standard output");
}

// The result text with "out" naming what the user named.
std::string result_renamed(const char* text, const char* out)
{
    // A text that does not parse leaves doc and root null, which fails the object test, and the
    // caller gets the text back unchanged.
    json_doc_ptr in = json_parse(text);
    json_mut_doc_ptr doc(in ? yyjson_doc_mut_copy(in.get(), nullptr) : nullptr);
    yyjson_mut_val* root = doc ? yyjson_mut_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_mut_is_obj(root)) return text;
    yyjson_mut_val* v = yyjson_mut_obj_get(root, "out");
    // yyjson keeps the pointer and does not copy the string, so out has to stay valid until
    // json_write has run.
    if (v) yyjson_mut_set_str(v, out);
    const std::string line = json_write(doc.get());
    return line.empty() ? text : line;
}

// Returns exit status 0 or 1; a mistake in the arguments is thrown instead, before any temporary
// file exists. pixmill_file works on paths, so a '-' on either side is replaced by a file in
// scratch: standard input is copied in before the conversion, and the picture is copied out after
// it.
int convert_one(const convert_args& a, const std::string& options, bool verbose)
{
    const std::string& in = a.files[0];
    const std::string& out = a.files[1];
    const bool to_stdout = out == "-";
    if (!to_stdout && a.format_opt->count())
        throw usage_error("--format is for '-' and -o DIR; the output name's extension picks the format");
    // Standard output has no name to take an extension from, so the format must be given here,
    // just as it is refused above when the output name already decides it.
    if (to_stdout && !a.format_opt->count()) throw usage_error("writing to '-' needs --format EXT");
    const std::string format = to_stdout ? format_check_writable("--format", a.format) : "";
    if (!to_stdout) refuse_dev(out);
    if (in == "-" && isatty(STDIN_FILENO)) throw usage_error("standard input is a terminal; pipe a picture in");
    if (a.no_clobber && !to_stdout && exists(out)) {
        fprintf(stderr, "pixmill: '%s' exists (--no-clobber)\n", out.c_str());
        return 1;
    }

    // Keeps an empty path when both sides are ordinary files, and its destructor then does
    // nothing. Otherwise it removes the temporary files on every return below, so it must live
    // until the picture has been copied out.
    private_dir scratch;
    std::string in_path = in, out_path = out, error;
    if ((in == "-" || to_stdout) && !private_dir_make(&scratch, &error)) {
        fprintf(stderr, "pixmill: %s\n", error.c_str());
        return 1;
    }
    if (in == "-" && !stdin_to_file(scratch, a.input_format, &in_path, &error)) {
        fprintf(stderr, "pixmill: %s\n", error.c_str());
        return 1;
    }
    if (to_stdout) {
        // The extension is what picks the output format, so the temporary name has to end in the
        // checked one.
        out_path = scratch.path + "/stdout." + format;
        // A reader that goes away early makes the copy fail with a message,
        // and the temporary files are still removed.
        signal(SIGPIPE, SIG_IGN);
    }

    const char* result = nullptr;
    if (!pixmill_file(in_path.c_str(), out_path.c_str(), options.c_str(), &result)) {
        fprintf(stderr, "pixmill: %s\n", pixmill_last_error());
        return 1;
    }
    // With a named output the result line goes to standard output; with '-' it may go only to
    // standard error.
    if (!to_stdout) {
        if (result) printf("%s\n", result);
        return 0;
    }
    // Standard output carries the picture alone.
    if (!file_to_stdout(out_path, &error)) {
        fprintf(stderr, "pixmill: %s\n", error.c_str());
        return 1;
    }
    // The result names the temporary file, which is about to be removed, so "-" is put in its
    // place.
    if (verbose && result) fprintf(stderr, "%s\n", result_renamed(result, "-").c_str());
    return 0;
}

// One input and its output. An empty error means success, both for the worker that skips refused
// jobs and for the final count.
struct job {
    std::string in, out;
    std::string error;  // set when the file failed
    int64_t bytes = 0;
};

// Workers take the next file by index; each writes only its own job, so the
// jobs need no lock, and the counters are what the display reads meanwhile.
struct shared_progress {
    // Ends beyond the number of jobs, because each worker takes one index too many before it
    // stops: 3 jobs and 2 workers leave it at 5.
    std::atomic<size_t> next{0};
    // Counts failed and refused files too; otherwise the display loop would never reach the total
    // and end.
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> bytes_out{0};
    std::mutex lock;
    std::condition_variable changed;
};

void worker(std::vector<job>& jobs, const std::string& options, bool no_clobber, shared_progress& p)
{
    // fetch_add hands each index to exactly one worker, which is what lets a worker change its job
    // without a lock.
    for (size_t i; (i = p.next.fetch_add(1)) < jobs.size();) {
        job& j = jobs[i];
        const char* result = nullptr;
        if (!j.error.empty()) {
            // refused before the start
        } else if (no_clobber && exists(j.out)) {
            j.error = "'" + j.out + "' exists (--no-clobber)";
        } else if (!pixmill_file(j.in.c_str(), j.out.c_str(), options.c_str(), &result)) {
            j.error = pixmill_last_error();
            // A failure without a message still needs a text, since an empty error would be
            // counted as converted.
            if (j.error.empty()) j.error = "conversion failed";
        } else {
            struct stat st;
            // A size that cannot be read counts as 0 bytes; the file still counts as converted.
            j.bytes = stat(j.out.c_str(), &st) == 0 ? st.st_size : 0;
            p.bytes_out += j.bytes;
        }
        {
            // Comes after the bytes are added, so a view that sees this file as done also includes
            // its size.
            std::lock_guard<std::mutex> hold(p.lock);
            ++p.done;
        }
        p.changed.notify_one();
    }
}

// Checks the arguments, creates the folder, settles every output name, then runs the workers while
// this thread draws the progress. A failed file does not stop the others; it is reported at the
// end and makes the exit status 1.
int convert_many(const convert_args& a, const std::string& options)
{
    if (!a.format_opt->count()) throw usage_error("convert -o DIR needs --format EXT");
    const std::string format = format_check_writable("--format", a.format);
    for (const auto& f : a.files)
        if (f == "-") throw usage_error("standard input ('-') converts only as 'convert - OUT'");
    // path_in_dev resolves the directory part of a path, so a made-up name is added to have the
    // output folder itself resolved.
    refuse_dev(a.out_dir + "/x");
    if (a.threads_opt->count()) flag_check_range("--threads", a.threads, 1, 1024);
    struct stat st;
    // stat follows links, so a link to a directory is accepted. When nothing is there, the folder
    // is created below.
    if (stat(a.out_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw usage_error("output folder '" + a.out_dir + "' is not a directory");
    std::error_code ec;
    std::filesystem::create_directories(a.out_dir, ec);
    if (ec) {
        fprintf(stderr, "pixmill: cannot create '%s': %s\n", a.out_dir.c_str(), ec.message().c_str());
        return 1;
    }

    std::vector<job> jobs(a.files.size());
    std::map<std::string, std::string> first_of;  // output name -> the input that takes it
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].in = a.files[i];
        jobs[i].out = a.out_dir + "/" + path_stem(a.files[i]) + "." + format;
        // The first input keeps a shared output name. With --format webp, a/x.png and b/x.jpg both
        // give DIR/x.webp, so the second is marked failed here and the worker skips it; otherwise
        // two threads could write one file.
        auto [it, fresh] = first_of.emplace(jobs[i].out, jobs[i].in);
        if (!fresh) jobs[i].error = "'" + jobs[i].out + "' is also the output of '" + it->second + "'";
    }

    // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1. There
    // are never more threads than files: 3 files on 8 cores start 3.
    unsigned n = a.threads > 0 ? static_cast<unsigned>(a.threads) : std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    if (n > jobs.size()) n = static_cast<unsigned>(jobs.size());
    shared_progress p;
    progress_display display = progress_start(false);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < n; ++t)
        pool.emplace_back(worker, std::ref(jobs), std::cref(options), a.no_clobber, std::ref(p));

    const int64_t total = static_cast<int64_t>(jobs.size());
    for (;;) {
        progress_view v;
        {
            std::unique_lock<std::mutex> hold(p.lock);
            // There is no condition to test, so a notification sent while the display is being
            // drawn is lost; the timeout limits that delay to 100 ms. A spurious wake only
            // redraws.
            p.changed.wait_for(hold, std::chrono::milliseconds(100));
            v.done = p.done;
        }
        v.total = v.target = total;
        v.bytes_out = p.bytes_out;
        v.running = v.done < total;
        progress_show(display, v, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!v.running) break;
    }
    // The count reaches the total before the last worker has left its loop, and the workers hold
    // references to locals of this function. Joining also makes their job errors visible to the
    // code below.
    for (auto& t : pool) t.join();
    progress_finish(display);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t failed = 0;
    for (const auto& j : jobs) failed += j.error.empty() ? 0 : 1;
    printf("converted %lld of %lld %s into %s, %s written, %.2f s, %u %s%s\n",
           static_cast<long long>(total - failed), static_cast<long long>(total), total == 1 ? "file" : "files",
           a.out_dir.c_str(), human_bytes(p.bytes_out).c_str(), seconds, n, n == 1 ? "thread" : "threads",
           failed ? (", " + std::to_string(failed) + " failed").c_str() : "");
    // Puts the summary ahead of the failure messages when both streams go to the same place.
    fflush(stdout);
    for (const auto& j : jobs)
        if (!j.error.empty()) fprintf(stderr, "pixmill: %s: %s\n", j.in.c_str(), j.error.c_str());
    return failed ? 1 : 0;
}

}  // namespace

void add_convert_command(CLI::App& app, cli_state& state)
{
    // Static because the parser writes into it and the callback reads it after this function has
    // returned.
    static convert_args a;
    CLI::App* cmd = app.add_subcommand(
        "convert", "convert IN to OUT ('-' for standard input or output), or IN... into -o DIR");
    cmd->add_option("FILES", a.files, "IN OUT, or the inputs with -o DIR")->required();
    a.out_dir_opt = cmd->add_option("-o,--output-dir", a.out_dir, "convert every input into DIR/<stem>.<format>");
    a.format_opt = cmd->add_option("--format", a.format, "output format (extension) for '-' and -o DIR");
    cmd->add_option("--input-format", a.input_format, "format of standard input when its bytes do not tell");
    a.threads_opt = cmd->add_option("--threads", a.threads, "files converted at once with -o DIR (default: one per core)");
    cmd->add_flag("--no-clobber", a.no_clobber, "never overwrite an existing output (it counts as failed)");
    add_conversion_flags(cmd, a.flags);
    // Runs inside app.parse, so a usage_error thrown here reaches the handler in main. The options
    // are built first, so a bad flag value is reported before any file is touched. state is held
    // by reference and must outlive the parse.
    cmd->callback([&state] {
        const std::string options = conversion_options_json(a.flags);
        const bool many = a.out_dir_opt->count() > 0;
        if (!many && a.files.size() != 2)
            throw usage_error("convert takes IN OUT, or IN... -o DIR --format EXT");
        apply_verbosity(state);
        state.exit_code = many ? convert_many(a, options) : convert_one(a, options, state.verbose);
    });
}

void add_version_command(CLI::App& app, cli_state& state)
{
    CLI::App* cmd = app.add_subcommand("version", "print the library version");
    cmd->callback([&state] {
        printf("pixmill %s\n", pixmill_version());
        state.exit_code = 0;
    });
}
