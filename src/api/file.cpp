// pixmill_file, pixmill_last_error and pixmill_version.
#include <ctime>

#include "core/error.h"
#include "core/ext.h"
#include "core/json_text.h"
#include "formats/registry.h"
#include "pipeline/convert.h"
#include "pixmill.h"

namespace {

// The whole result text of the thread's last conversion. It is never cut:
// a cut JSON text handed out as success would be a wrong result.
thread_local thread_text g_file_result;

double elapsed_ms(const timespec& a, const timespec& b)
{
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1000.0 +
           static_cast<double>(b.tv_nsec - a.tv_nsec) / 1000000.0;
}

// A text that cannot be written (an output path that is not UTF-8) is
// withheld; the conversion still succeeded.
void store_result(const char* out_path, const conversion& done, const char* ext, double ms,
                  const char** result_out)
{
    json_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return;
    yyjson_mut_val* root = yyjson_mut_obj(doc.get());
    if (!root) return;
    yyjson_mut_doc_set_root(doc.get(), root);
    bool ok = yyjson_mut_obj_add_int(doc.get(), root, "ok", 1) &&
              yyjson_mut_obj_add_strcpy(doc.get(), root, "out", out_path) &&
              yyjson_mut_obj_add_int(doc.get(), root, "bytes", done.bytes) &&
              yyjson_mut_obj_add_int(doc.get(), root, "width", done.width) &&
              yyjson_mut_obj_add_int(doc.get(), root, "height", done.height) &&
              yyjson_mut_obj_add_strcpy(doc.get(), root, "format", ext) &&
              yyjson_mut_obj_add_real(doc.get(), root, "ms", ms);
    if (!ok) return;
    if (const char* text = thread_text_store_doc(&g_file_result, doc.get())) *result_out = text;
}

}  // namespace

extern "C" int32_t pixmill_file(const char* in_path, const char* out_path, const char* options_json,
                                const char** result_out) noexcept
{
    clear_error();
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (!in_path || !*in_path || !out_path || !*out_path) {
        set_error("in/out must be non-empty");
        return 0;
    }
    formats_setup();
    convopts opts;
    if (options_json && *options_json) parse_options(options_json, &opts);

    char ext[k_ext_size];
    path_lower_ext(out_path, ext);
    if (!writer_for_ext(ext)) {
        set_error("unsupported output format '.%s'", ext);
        return 0;
    }
    conversion done;
    if (!convert_file(in_path, out_path, ext, opts, &done)) return 0;
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (result_out) store_result(out_path, done, ext, elapsed_ms(start, end), result_out);
    return 1;
}

extern "C" const char* pixmill_last_error(void) noexcept { return error_text(); }

extern "C" const char* pixmill_version(void) noexcept { return "1.0.0"; }
