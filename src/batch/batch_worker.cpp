// batch_worker: lists a job's input directory once, then converts each
// listed entry into the output directory on one or more workers and records
// its outcome.
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch/job_table.h"
#include "core/error.h"
#include "core/holders.h"
#include "core/ext.h"
#include "core/options.h"
#include "core/picture.h"
#include "pipeline/convert.h"

namespace {

inline constexpr size_t k_path_size = 1024;

// The worker's own copy of the slot's arguments.
struct job_args {
    char in_dir[k_job_dir_size];
    char out_dir[k_job_dir_size];
    char out_ext[k_job_ext_size];
    char options[k_job_options_size];
};

// Names packed one after another, each with its terminator. Grown as the
// directory yields entries, so a small directory costs a small block.
struct name_list {
    malloc_ptr<char> text;
    size_t len = 0;
    size_t cap = 0;
    int32_t count = 0;
};

[[nodiscard]] bool name_list_add(name_list* list, const char* name)
{
    const size_t n = strlen(name) + 1;
    if (list->len + n > list->cap) {
        size_t cap = list->cap ? list->cap * 2 : 4096;
        while (cap < list->len + n) cap *= 2;
        char* grown = static_cast<char*>(realloc(list->text.get(), cap));
        if (!grown) return false;
        (void)list->text.release();
        list->text.reset(grown);
        list->cap = cap;
    }
    memcpy(list->text.get() + list->len, name, n);
    list->len += n;
    ++list->count;
    return true;
}

// Takes every entry whose name does not begin with '.', whatever its kind,
// keeping the first 4096 names and counting all. -1 when the directory
// cannot be opened. Should memory run out, later names are counted but not
// kept, so the finished job shows done below total.
int32_t list_directory(const char* dir, name_list* names)
{
    DIR* d = opendir(dir);
    if (!d) return -1;
    int32_t taken = 0;
    bool keep = true;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++taken;
        if (keep && names->count < k_job_max_names) keep = name_list_add(names, e->d_name);
    }
    closedir(d);
    return taken;
}

// The length of name without its last extension: the part the output
// name keeps.
size_t stem_length(const char* name)
{
    const char* dot = strrchr(name, '.');
    return dot ? static_cast<size_t>(dot - name) : strlen(name);
}

int by_name(const void* a, const void* b)
{
    return strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

// Orders by stem, then by the whole name, so that entries sharing an output
// name sit together with the first in name order at their head.
int by_stem(const void* a, const void* b)
{
    const char* x = *static_cast<const char* const*>(a);
    const char* y = *static_cast<const char* const*>(b);
    const size_t nx = stem_length(x);
    const size_t ny = stem_length(y);
    const int c = memcmp(x, y, nx < ny ? nx : ny);
    if (c != 0) return c;
    if (nx != ny) return nx < ny ? -1 : 1;
    return strcmp(x, y);
}

// The job's entries in name order, each with the earlier entry whose output
// name it shares (null when none). Both arrays are names.count long.
struct entry_order {
    malloc_ptr<const char*> names;
    malloc_ptr<const char*> clash;
};

[[nodiscard]] bool entry_order_build(const name_list& list, entry_order* order)
{
    const size_t n = static_cast<size_t>(list.count);
    order->names.reset(static_cast<const char**>(malloc((n ? n : 1) * sizeof(const char*))));
    order->clash.reset(static_cast<const char**>(calloc(n ? n : 1, sizeof(const char*))));
    malloc_ptr<const char*> stems(static_cast<const char**>(malloc((n ? n : 1) * sizeof(const char*))));
    if (!order->names || !order->clash || !stems) return false;
    const char* name = list.text.get();
    for (size_t i = 0; i < n; ++i, name += strlen(name) + 1) order->names.get()[i] = stems.get()[i] = name;
    qsort(order->names.get(), n, sizeof(const char*), by_name);
    qsort(stems.get(), n, sizeof(const char*), by_stem);
    // Each later member of a run of equal stems clashes with the run's head.
    for (size_t i = 1, head = 0; i < n; ++i) {
        const char* a = stems.get()[head];
        const char* b = stems.get()[i];
        if (stem_length(a) == stem_length(b) && memcmp(a, b, stem_length(a)) == 0) {
            // Find b in name order to attach its clash; names are unique.
            const char** at = static_cast<const char**>(bsearch(&b, order->names.get(), n, sizeof(const char*), by_name));
            if (at) order->clash.get()[at - order->names.get()] = a;
        } else {
            head = i;
        }
    }
    return true;
}

// A FIFO, socket or device would make a reader or writer wait, perhaps for
// ever; such entries are refused without being opened. Directories are left
// to the decoder, which reports them like any other unreadable input.
bool would_block(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Converts one entry. On failure returns false with the reason in this
// thread's error slot (possibly empty, which is recorded as "unknown").
[[nodiscard]] bool convert_entry(const job_args& a, const char* name, int64_t* bytes)
{
    char in_path[k_path_size];
    char out_path[k_path_size];
    // A path cut to fit would name some other file: refuse rather than
    // convert or overwrite the wrong one.
    int n = snprintf(in_path, sizeof in_path, "%s/%s", a.in_dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof in_path) {
        set_error("input path longer than %zu bytes", k_path_size - 1);
        return false;
    }
    const char* dot = strrchr(name, '.');
    const int stem_len = static_cast<int>(dot ? static_cast<size_t>(dot - name) : strlen(name));
    // "jpg" and ".jpg" name the same file.
    const char* sep = a.out_ext[0] == '.' ? "" : ".";
    n = snprintf(out_path, sizeof out_path, "%s/%.*s%s%s", a.out_dir, stem_len, name, sep, a.out_ext);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out_path) {
        set_error("output path longer than %zu bytes", k_path_size - 1);
        return false;
    }
    if (would_block(in_path)) {
        set_error("not a regular file");
        return false;
    }
    if (would_block(out_path)) {
        set_error("output '%s' exists and is not a regular file", out_path);
        return false;
    }

    convopts opts;
    if (a.options[0]) parse_options(a.options, &opts);
    // The extension as written, not lower-cased: a job asked for "PNG"
    // finds no writer, and every file says so.
    conversion done;
    if (!convert_file(in_path, out_path, path_ext(out_path), opts, &done)) return false;
    *bytes = done.bytes;
    return true;
}

// What a job's workers share. Everything but `next` is set before the
// first extra worker starts and only read afterwards.
struct job_run {
    batch_job* job = nullptr;
    const job_args* args = nullptr;
    const entry_order* order = nullptr;
    int32_t count = 0;
    std::atomic<int32_t> next{0};  // the next entry of the name order to take
};

// Takes entries in name order until none is left. Each worker passes every
// one of its entries through the same conversion as pixmill_file.
void job_run_entries(job_run* run)
{
    // The worker's pixel blocks serve its next files, and go when it is done.
    pixel_reuse_scope keep;
    for (;;) {
        // At most one step past the end per worker, far from overflowing.
        const int32_t i = run->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= run->count) return;
        const char* name = run->order->names.get()[i];
        const char* clash = run->order->clash.get()[i];
        // Each file starts with an empty slot, so a failure that sets no
        // message is recorded as "unknown", never with an earlier file's
        // message.
        clear_error();
        int64_t bytes = 0;
        bool ok = false;
        // Of several entries that would write the same output, the first in
        // name order is converted and the others are refused, so that no
        // result overwrites another; the refusal comes from the list alone,
        // whichever worker gets there first.
        if (clash)
            set_error("same output name as '%s'", clash);
        else
            ok = convert_entry(*run->args, name, &bytes);
        job_record_outcome(run->job, i, name, ok, bytes, ok ? nullptr : error_text());
    }
}

void* job_run_worker(void* arg) noexcept
{
    job_run_entries(static_cast<job_run*>(arg));
    return nullptr;
}

// The cores the calling thread may run on (a job's thread inherits the mask
// of the host thread that started it), else the online count.
int64_t core_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}

// Converts every listed entry on `workers` threads: this one and the extra
// ones it starts, all joined before returning. Should a start fail, the
// threads already running take its share.
void job_run_all(job_run* run, int32_t workers)
{
    pthread_t extra[k_job_max_workers];
    int32_t started = 0;
    for (int32_t w = 1; w < workers; ++w) {
        if (pthread_create(&extra[started], nullptr, job_run_worker, run) != 0) break;
        ++started;
    }
    job_run_entries(run);
    for (int32_t w = 0; w < started; ++w) pthread_join(extra[w], nullptr);
}

}  // namespace

int32_t batch_worker_count(int32_t asked, int32_t entries)
{
    int64_t n = asked < 0 ? 1 : asked == 0 ? core_count() : asked;
    if (n > k_job_max_workers) n = k_job_max_workers;
    if (n > entries) n = entries;
    return n < 1 ? 1 : static_cast<int32_t>(n);
}

void* batch_worker(void* arg) noexcept
{
    const int job_id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    batch_job* job = &g_jobs[job_id];
    malloc_ptr<job_args> args(static_cast<job_args*>(malloc(sizeof(job_args))));
    job_args* a = args.get();
    if (!a) {
        job_record_finish(job);
        return nullptr;
    }
    {
        job_lock hold(job);
        memcpy(a->in_dir, g_job_in_dir[job_id], sizeof a->in_dir);
        memcpy(a->out_dir, g_job_out_dir[job_id], sizeof a->out_dir);
        memcpy(a->out_ext, g_job_out_ext[job_id], sizeof a->out_ext);
        memcpy(a->options, g_job_options[job_id], sizeof a->options);
    }

    {
        name_list names;
        entry_order order;
        const int32_t taken = list_directory(a->in_dir, &names);
        if (taken >= 0 && entry_order_build(names, &order)) {
            job_record_total(job, taken);
            convopts opts;
            if (a->options[0]) parse_options(a->options, &opts);
            job_run run;
            run.job = job;
            run.args = a;
            run.order = &order;
            run.count = names.count;
            job_run_all(&run, batch_worker_count(opts.threads, names.count));
        } else if (taken >= 0) {
            // No memory to order the entries: none is converted.
            job_record_total(job, taken);
        }
    }
    args.reset();
    // Only now, with every worker joined, may the slot be claimed again.
    job_record_finish(job);
    return nullptr;
}
