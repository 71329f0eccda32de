// The job table and pixmill_batch, which claims a slot and starts its worker.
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

// Copies src into dst[size], cut to size-1 bytes. With utf8 set, a cut never
// splits a multi-byte character: half a character would make the whole
// status document unwritable for the rest of the job.
void copy_cut(char* dst, size_t size, const char* src, bool utf8)
{
    size_t n = strnlen(src, size - 1);
    if (utf8 && src[n] != '\0')
        while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
    memcpy(dst, src, n);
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

void job_record_outcome(batch_job* job, const char* name, bool ok, int64_t bytes, const char* error)
{
    job_lock hold(job);
    if (ok) {
        job->bytes_out += bytes;
    } else if (job->failed_count < k_job_max_failures) {
        batch_failure* f = &job->failures[job->failed_count];
        copy_cut(f->file, sizeof f->file, name ? name : "", true);
        copy_cut(f->error, sizeof f->error, error && *error ? error : "unknown", true);
        ++job->failed_count;
    }
    ++job->done;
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
        copy_cut(g_job_in_dir[job_id], k_job_dir_size, in_dir, false);
        copy_cut(g_job_out_dir[job_id], k_job_dir_size, out_dir, false);
        copy_cut(g_job_out_ext[job_id], k_job_ext_size, out_ext, false);
        copy_cut(g_job_options[job_id], k_job_options_size, options_json ? options_json : "", false);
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
