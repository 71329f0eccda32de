// The batch job table: 16 slots, each guarded by its own lock, shared by the
// start call (host thread), the slot's worker and any status callers.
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

struct batch_failure {
    char file[k_job_file_size];
    char error[k_job_error_size];
};

struct batch_job {
    int32_t running = 0;  // 1 from a start's claim until its worker's last act
    int32_t total = 0;    // entries taken from the directory, also beyond 4096
    int32_t done = 0;     // outcomes recorded, converted or failed
    int64_t bytes_out = 0;
    batch_failure failures[k_job_max_failures] = {};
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

// Records one file's outcome and raises done in the same step: on success
// adds bytes to bytes_out; on failure appends {name, error} while fewer than
// 256 entries are used ("unknown" when error is null or empty). Both texts
// are stored as UTF-8, each byte that is not part of a well-formed sequence
// as U+FFFD, cut on a character boundary at 511 and 255 bytes.
void job_record_outcome(batch_job* job, const char* name, bool ok, int64_t bytes, const char* error);

// Clears running: the slot may be claimed again at once.
void job_record_finish(batch_job* job);

// The thread body of a job; arg carries the slot number as an intptr_t.
void* batch_worker(void* arg) noexcept;

// Scoped hold of a slot lock.
struct job_lock {
    pthread_mutex_t* m;
    explicit job_lock(batch_job* job) : m(&job->lock) { pthread_mutex_lock(m); }
    ~job_lock() { pthread_mutex_unlock(m); }
    job_lock(const job_lock&) = delete;
    job_lock& operator=(const job_lock&) = delete;
};
