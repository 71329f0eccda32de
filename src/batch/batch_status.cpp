// pixmill_batch_status: a locked snapshot of one slot, rendered as JSON.
#include <cstdlib>
#include <cstring>

#include "batch/job_table.h"
#include "core/error.h"
#include "core/holders.h"
#include "core/json_text.h"
#include "pixmill.h"

namespace {

// The whole text of the thread's last status, however many failures it lists.
thread_local thread_text g_status_text;

struct job_snapshot {
    int32_t done;
    int32_t total;
    int32_t running;
    int64_t bytes_out;
    int32_t failed_count;
    malloc_ptr<batch_failure> failures;  // the first failed_count entries
};

// Copies the figures and only the used entries, so the lock is held for a
// short copy. The entry block is taken before the lock and sized for a full
// list, since the count is known only once the lock is held.
[[nodiscard]] bool job_snapshot_take(batch_job* job, job_snapshot* snap)
{
    snap->failures.reset(static_cast<batch_failure*>(malloc(sizeof job->failures)));
    if (!snap->failures) return false;
    job_lock hold(job);
    snap->done = job->done;
    snap->total = job->total;
    snap->running = job->running;
    snap->bytes_out = job->bytes_out;
    snap->failed_count = job->failed_count;
    memcpy(snap->failures.get(), job->failures, static_cast<size_t>(job->failed_count) * sizeof(batch_failure));
    return true;
}

// Stores the whole document in the thread's holder: its text, or null when
// it cannot be built or written (memory, text that is not UTF-8).
[[nodiscard]] const char* job_snapshot_store(const job_snapshot* snap)
{
    json_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return nullptr;
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* root = yyjson_mut_obj(d);
    if (!root) return nullptr;
    yyjson_mut_doc_set_root(d, root);
    bool ok = yyjson_mut_obj_add_int(d, root, "done", snap->done) &&
              yyjson_mut_obj_add_int(d, root, "total", snap->total) &&
              yyjson_mut_obj_add_str(d, root, "state", snap->running ? "running" : "done") &&
              yyjson_mut_obj_add_int(d, root, "bytes_out", snap->bytes_out);
    yyjson_mut_val* failed = ok ? yyjson_mut_arr(d) : nullptr;
    if (!failed) return nullptr;
    // The snapshot outlives the document, so its texts are not copied.
    for (int32_t i = 0; i < snap->failed_count; ++i) {
        yyjson_mut_val* entry = yyjson_mut_arr_add_obj(d, failed);
        if (!entry || !yyjson_mut_obj_add_str(d, entry, "file", snap->failures.get()[i].file) ||
            !yyjson_mut_obj_add_str(d, entry, "error", snap->failures.get()[i].error))
            return nullptr;
    }
    if (!yyjson_mut_obj_add_val(d, root, "failed", failed)) return nullptr;
    return thread_text_store_doc(&g_status_text, d);
}

}  // namespace

extern "C" int32_t pixmill_batch_status(int32_t job_id, const char** result_out) noexcept
{
    clear_error();
    if (job_id < 0 || job_id >= k_job_count) {
        set_error("job_id out of range 0..15");
        return 0;
    }
    job_snapshot snap;
    if (!job_snapshot_take(&g_jobs[job_id], &snap)) return 0;
    const char* text = job_snapshot_store(&snap);
    if (!text) return 0;
    if (result_out) *result_out = text;
    return 1;
}
