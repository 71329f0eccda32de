// pixmill batch: starts a job, follows it by polling its status, and ends
// with the failures and an exit status that says whether any file failed.
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands.h"
#include "pixmill.h"

namespace {

// Only the first 4096 entries of a directory are converted.
constexpr int64_t k_convert_limit = 4096;

struct batch_view {
    int64_t done = 0;
    int64_t total = 0;
    bool running = true;
    int64_t bytes_out = 0;
    std::vector<std::pair<std::string, std::string>> failed;
    std::string text;  // the document as the library gave it
};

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
        view->running = strcmp(state, "running") == 0;
        view->bytes_out = yyjson_get_sint(yyjson_obj_get(root, "bytes_out"));
        view->failed.clear();
        size_t i, n;
        yyjson_val* entry;
        yyjson_arr_foreach(failed, i, n, entry)
        {
            const char* file = yyjson_get_str(yyjson_obj_get(entry, "file"));
            const char* error = yyjson_get_str(yyjson_obj_get(entry, "error"));
            view->failed.emplace_back(file ? file : "?", error ? error : "?");
        }
        view->text = text;
    }
    yyjson_doc_free(doc);
    return ok;
}

std::string human_bytes(int64_t n)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

std::string human_seconds(double s)
{
    const long t = static_cast<long>(s + 0.5);
    char buf[32];
    if (t >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
    return buf;
}

// The bar and the estimate measure against what will be converted.
int64_t convert_target(const batch_view& v) { return std::min(v.total, k_convert_limit); }

void draw_bar(const batch_view& v, double seconds)
{
    constexpr int width = 24;
    const int64_t target = convert_target(v);
    const int filled = target > 0 ? static_cast<int>(width * v.done / target) : 0;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '-');
    const double rate = seconds > 0 ? static_cast<double>(v.done) / seconds : 0.0;
    std::string eta = "--:--";
    if (!v.running)
        eta = "0:00";
    else if (rate > 0 && v.total > 0)
        eta = human_seconds(static_cast<double>(target - v.done) / rate);
    printf("\r[%s] %lld/%lld  %.1f files/s  %s  eta %s\033[K", bar.c_str(),
           static_cast<long long>(v.done), static_cast<long long>(v.total), rate,
           human_bytes(v.bytes_out).c_str(), eta.c_str());
    fflush(stdout);
}

void print_line(const batch_view& v)
{
    printf("%lld/%lld files, %s written\n", static_cast<long long>(v.done),
           static_cast<long long>(v.total), human_bytes(v.bytes_out).c_str());
    fflush(stdout);
}

}  // namespace

void add_batch_command(CLI::App& app, cli_state& state)
{
    struct args {
        std::string in_dir, out_dir, ext;
        conversion_flags flags;
        int job = 0;
        bool json = false;
    };
    static args a;
    CLI::App* cmd = app.add_subcommand("batch", "convert every file of a directory, showing progress");
    cmd->add_option("IN_DIR", a.in_dir, "input directory (entries beginning with '.' are skipped)")->required();
    cmd->add_option("OUT_DIR", a.out_dir, "output directory, created when missing")->required();
    cmd->add_option("EXT", a.ext, "output extension, such as webp or .webp")->required();
    cmd->add_option("--job", a.job, "job slot 0..15");
    cmd->add_flag("--json", a.json, "print the final status document instead of progress");
    add_conversion_flags(cmd, a.flags);
    cmd->callback([&state] {
        apply_verbosity(state);
        const std::string options = conversion_options_json(a.flags);
        pixmill_batch(a.in_dir.c_str(), a.out_dir.c_str(), a.ext.c_str(), options.c_str(), a.job);
        if (*pixmill_last_error()) {
            fprintf(stderr, "pixmill: %s\n", pixmill_last_error());
            state.exit_code = 1;
            return;
        }
        const bool tty = !a.json && isatty(STDOUT_FILENO);
        const auto start = std::chrono::steady_clock::now();
        batch_view view;
        int64_t shown_done = -1, shown_total = -1;
        for (;;) {
            const char* text = nullptr;
            // The status comes back whole however long its failure list;
            // a refusal (out of memory) shows the last figures again.
            const bool fresh = pixmill_batch_status(a.job, &text) && parse_status(text, &view);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!fresh) {
                // nothing new to show
            } else if (tty) {
                draw_bar(view, seconds);
            } else if (!a.json && (view.done != shown_done || view.total != shown_total)) {
                print_line(view);
                shown_done = view.done;
                shown_total = view.total;
            }
            if (!view.running) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (tty && !view.text.empty()) printf("\n");

        if (a.json) {
            printf("%s\n", view.text.c_str());
        } else if (view.total > k_convert_limit) {
            printf("%lld entries beyond the first %lld were not converted\n",
                   static_cast<long long>(view.total - k_convert_limit),
                   static_cast<long long>(k_convert_limit));
        }
        if (!a.json && !view.failed.empty()) {
            const size_t n = view.failed.size();
            if (n >= 256)
                fprintf(stderr, "%zu or more files failed; the first %zu:\n", n, n);
            else
                fprintf(stderr, "%zu %s failed:\n", n, n == 1 ? "file" : "files");
            for (const auto& f : view.failed) fprintf(stderr, "%s: %s\n", f.first.c_str(), f.second.c_str());
        }
        state.exit_code = view.failed.empty() ? 0 : 1;
    });
}
