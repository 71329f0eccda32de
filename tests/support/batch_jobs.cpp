/*
 * Sets up and observes batch jobs from tests: it fills a directory with small files, waits for a
 * slot to stop running, then turns the job's status JSON into a job_status. Waiting polls the
 * shared g_jobs table under that slot's lock, while status reading goes through
 * pixmill_batch_status and the parser. Failures come back as false, an unparsed status or an empty
 * list.
 */
#include "support/batch_jobs.h"

#include <dirent.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "batch/job_table.h"
#include "pixmill.h"
#include "support/fixtures.h"

job_status parse_job_status(const char* text)
{
    job_status s;
    if (!text) return s;
    yyjson_doc* doc = yyjson_read(text, strlen(text), 0);
    if (!doc) return s;
    yyjson_val* root = yyjson_doc_get_root(doc);
    yyjson_val* failed = yyjson_obj_get(root, "failed");
    // A missing key gives a null value that fails its type test, so one absent or mistyped member
    // leaves the defaults of -1 in place.
    if (yyjson_is_obj(root) && yyjson_is_int(yyjson_obj_get(root, "done")) &&
        yyjson_is_int(yyjson_obj_get(root, "total")) && yyjson_is_str(yyjson_obj_get(root, "state")) &&
        yyjson_is_int(yyjson_obj_get(root, "bytes_out")) && yyjson_is_arr(failed)) {
        s.done = yyjson_get_sint(yyjson_obj_get(root, "done"));
        s.total = yyjson_get_sint(yyjson_obj_get(root, "total"));
        s.state = yyjson_get_str(yyjson_obj_get(root, "state"));
        s.bytes_out = yyjson_get_sint(yyjson_obj_get(root, "bytes_out"));
        s.parsed = true;
        size_t i, n;
        yyjson_val* entry;
        yyjson_arr_foreach(failed, i, n, entry)
        {
            yyjson_val* file = yyjson_obj_get(entry, "file");
            yyjson_val* error = yyjson_obj_get(entry, "error");
            // Exactly two members are allowed, so an entry with file, error and a third key is
            // rejected. Counts and earlier entries stay filled in even though parsed goes back to
            // false.
            if (yyjson_obj_size(entry) != 2 || !yyjson_is_str(file) || !yyjson_is_str(error)) {
                s.parsed = false;
                break;
            }
            s.failed.emplace_back(yyjson_get_str(file), yyjson_get_str(error));
        }
    }
    // The strings were copied into s above, since yyjson's pointers die with the document.
    yyjson_doc_free(doc);
    return s;
}

bool wait_job(int job_id, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // The flag is read in its own scope so that the lock is released before the sleep. It is
        // tested ahead of the deadline, so even a zero timeout gets one look.
        bool running;
        {
            job_lock hold(&g_jobs[job_id]);
            running = g_jobs[job_id].running != 0;
        }
        if (!running) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

job_status read_job_status(int job_id)
{
    const char* text = nullptr;
    if (!pixmill_batch_status(job_id, &text)) return job_status{};
    return parse_job_status(text);
}

bool make_files(const std::string& dir, int count, const std::string& prefix,
                const std::string& suffix, const std::string& text)
{
    for (int i = 0; i < count; ++i)
        if (!write_text(dir + "/" + prefix + std::to_string(i) + suffix, text)) return false;
    return true;
}

std::vector<std::string> visible_names(const std::string& dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives the same empty list as an empty one.
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
