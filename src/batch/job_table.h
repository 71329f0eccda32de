// The batch job table: 16 slots, each guarded by its own lock, shared by the
// start call (host thread), the slot's workers and any status callers.
// Locks never nest, and no lock is held while reading a directory, decoding
// or encoding.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

inline constexpr int k_job_count = 16;
inline constexpr int k_job_max_failures = 256;
inline constexpr int k_job_max_names = 4096;
inline constexpr size_t k_job_file_size = 512;   // failure entry name, with terminator
inline constexpr size_t k_job_error_size = 256;  // failure entry message, with terminator
inline constexpr size_t k_job_dir_size = 1024;
inline constexpr size_t k_job_ext_size = 16;
inline constexpr size_t k_job_options_size = 1024;
inline constexpr int32_t k_job_max_workers = 64;

struct batch_failure {
    int32_t index;  // the entry's place in the job's name order
    char file[k_job_file_size];
    char error[k_job_error_size];
};

struct batch_job {
    int32_t running = 0;  // 1 from a start's claim until the last of its workers has finished
    int32_t total = 0;    // entries taken from the directory, also beyond 4096
    int32_t done = 0;     // outcomes recorded, converted or failed
    int64_t bytes_out = 0;
    batch_failure failures[k_job_max_failures] = {};  // sorted by index
    int32_t failed_count = 0;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards all of the above
};

extern batch_job g_jobs[k_job_count];

// Written by the start call only while the slot is idle, under its lock;
// read once by the slot's worker, under the same lock.
extern char g_job_in_dir[k_job_count][k_job_dir_size];
extern char g_job_out_dir[k_job_count][k_job_dir_size];
extern char g_job_out_ext[k_job_count][k_job_ext_size];
extern char g_job_options[k_job_count][k_job_options_size];

// Zeroes the figures and failure entries; running and the lock are left
// alone. The caller holds job->lock.
void job_record_reset(batch_job* job);

// The worker's locked steps on one record. Each takes and releases job->lock
// itself, so callers must not hold it.

// Stores the number of entries the listing took.
void job_record_total(batch_job* job, int32_t total);

// Records the outcome of the entry at `index` of the job's name order and
// raises done in the same step: on success adds bytes to bytes_out; on
// failure inserts {name, error} ("unknown" when error is null or empty) at
// its place by index. A full list of 256 takes a failure only when its index
// is below the largest listed, which then drops out: whatever order workers
// finish in, the list ends as the first 256 failures in name order. Both
// texts are stored as UTF-8, each byte that is not part of a well-formed
// sequence as U+FFFD, cut on a character boundary at 511 and 255 bytes.
void job_record_outcome(batch_job* job, int32_t index, const char* name, bool ok, int64_t bytes, const char* error);

// Clears running: the slot may be claimed again at once.
void job_record_finish(batch_job* job);

// The number of workers for a job of `entries` entries whose options ask
// for `asked`: 1 for a negative count, one per core this process may run on
// for 0, never more than 64 nor more than the entries (but at least 1).
[[nodiscard]] int32_t batch_worker_count(int32_t asked, int32_t entries);

// The thread body of a job; arg carries the slot number as an intptr_t. It
// lists the entries, converts them on its own thread and on the extra
// workers it starts, and releases the slot once all of them have finished.
void* batch_worker(void* arg) noexcept;

// Scoped hold of a slot lock.
struct job_lock {
    pthread_mutex_t* m;
    explicit job_lock(batch_job* job) : m(&job->lock) { pthread_mutex_lock(m); }
    ~job_lock() { pthread_mutex_unlock(m); }
    job_lock(const job_lock&) = delete;
    job_lock& operator=(const job_lock&) = delete;
};
