// The job table and pixmill_batch, which claims a slot and starts its first worker.
#include "batch/job_table.h"

#include <sys/stat.h>

#include <cstring>

#include "core/error.h"
#include "formats/registry.h"
#include "pixmill.h"

batch_job g_jobs[k_job_count];
char g_job_in_dir[k_job_count][k_job_dir_size];
char g_job_out_dir[k_job_count][k_job_dir_size];
char g_job_out_ext[k_job_count][k_job_ext_size];
char g_job_options[k_job_count][k_job_options_size];

namespace {

// Copies src into dst[size], cut to size-1 bytes.
void copy_cut(char* dst, size_t size, const char* src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The length of the well-formed UTF-8 sequence at p, or 0 when p starts
// none (a stray continuation, an overlong form, a surrogate, beyond U+10FFFF
// or cut short).
size_t utf8_sequence(const unsigned char* p)
{
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    const auto cont = [&](int i, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return p[i] >= lo && p[i] <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Copies src into dst[size] as valid UTF-8, each byte that starts no
// well-formed sequence written as U+FFFD, and cut at size-1 bytes on a
// character boundary: a name or message that is not UTF-8 would make the
// whole status document unwritable for the rest of the job.
void copy_utf8(char* dst, size_t size, const char* src)
{
    static constexpr char k_replacement[] = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    size_t n = 0;
    while (*p) {
        const size_t len = utf8_sequence(p);
        const char* piece = len ? reinterpret_cast<const char*>(p) : k_replacement;
        const size_t piece_len = len ? len : 3;
        if (n + piece_len > size - 1) break;
        memcpy(dst + n, piece, piece_len);
        n += piece_len;
        p += len ? len : 1;
    }
    dst[n] = '\0';
}

}  // namespace

void job_record_reset(batch_job* job)
{
    job->total = 0;
    job->done = 0;
    job->bytes_out = 0;
    memset(job->failures, 0, sizeof job->failures);
    job->failed_count = 0;
}

void job_record_total(batch_job* job, int32_t total)
{
    job_lock hold(job);
    job->total = total;
}

void job_record_outcome(batch_job* job, int32_t index, const char* name, bool ok, int64_t bytes, const char* error)
{
    job_lock hold(job);
    ++job->done;
    if (ok) {
        job->bytes_out += bytes;
        return;
    }
    int32_t used = job->failed_count;
    if (used == k_job_max_failures) {
        if (index >= job->failures[used - 1].index) return;
        --used;  // the largest index listed gives way
    }
    // Workers finish in about the order they took their entries, so the
    // place is found from the end and few entries move.
    int32_t at = used;
    while (at > 0 && job->failures[at - 1].index > index) --at;
    memmove(&job->failures[at + 1], &job->failures[at], static_cast<size_t>(used - at) * sizeof(batch_failure));
    batch_failure* f = &job->failures[at];
    f->index = index;
    copy_utf8(f->file, sizeof f->file, name ? name : "");
    copy_utf8(f->error, sizeof f->error, error && *error ? error : "unknown");
    job->failed_count = used + 1;
}

void job_record_finish(batch_job* job)
{
    job_lock hold(job);
    job->running = 0;
}

extern "C" int32_t pixmill_batch(const char* in_dir, const char* out_dir, const char* out_ext,
                                 const char* options_json, int32_t job_id) noexcept
{
    clear_error();
    if (!in_dir || !*in_dir || !out_dir || !*out_dir || !out_ext || !*out_ext) {
        set_error("in_dir/out_dir/out_ext must be non-empty");
        return 0;
    }
    if (job_id < 0 || job_id >= k_job_count) {
        set_error("job_id out of range 0..15");
        return 0;
    }
    // A directory cut to fit its buffer would be some other directory, and
    // the job would read or write there: refuse it instead.
    if (strlen(in_dir) >= k_job_dir_size || strlen(out_dir) >= k_job_dir_size) {
        set_error("in_dir/out_dir longer than %zu bytes", k_job_dir_size - 1);
        return 0;
    }
    formats_setup();

    batch_job* job = &g_jobs[job_id];
    {
        job_lock hold(job);
        if (job->running) {
            set_error("job %d already running", job_id);
            return 0;
        }
        // The directories fit (checked above); the extension and the
        // options are cut, which at worst fails every file or gives every
        // file the default options.
        copy_cut(g_job_in_dir[job_id], k_job_dir_size, in_dir);
        copy_cut(g_job_out_dir[job_id], k_job_dir_size, out_dir);
        copy_cut(g_job_out_ext[job_id], k_job_ext_size, out_ext);
        copy_cut(g_job_options[job_id], k_job_options_size, options_json ? options_json : "");
        job_record_reset(job);
        job->running = 1;
    }

    // An existing directory is the usual case; one that cannot be made
    // shows up as each file's failure to open its output.
    (void)mkdir(out_dir, 0755);

    pthread_t thread;
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(job_id));
    if (pthread_create(&thread, nullptr, batch_worker, arg) != 0) {
        set_error("pthread_create failed");
        job_record_finish(job);
        return 0;
    }
    pthread_detach(thread);
    return job_id;
}
