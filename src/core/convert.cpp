// pixmill_file: the single-file pipeline, decode -> resize -> encode.
#include <ctime>
#include <cstring>

#include "core/error.h"
#include "core/ffmpeg_util.h"
#include "core/handles.h"
#include "core/imgbuf.h"
#include "core/json_text.h"
#include "core/options.h"
#include "core/resize.h"
#include "core/routing.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "pixmill.h"

namespace {

// The whole result text of the thread's last conversion. It is never cut:
// a cut JSON text handed out as success would be a wrong result.
thread_local thread_text g_file_result;

// Seconds and nanoseconds are subtracted separately; the nanosecond part may be negative and the
// sum still comes out right: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
double elapsed_ms(const timespec& a, const timespec& b)
{
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1000.0 +
           static_cast<double>(b.tv_nsec - a.tv_nsec) / 1000000.0;
}

// Runs only after a successful encode, so running out of memory on the way returns early, leaves
// *result_out untouched and does not turn the conversion into a failure.
void store_result(const char* out_path, int64_t bytes, const imgbuf& img, const char* ext,
                  double ms, const char** result_out)
{
    json_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return;
    yyjson_mut_val* root = yyjson_mut_obj(doc.get());
    if (!root) return;
    yyjson_mut_doc_set_root(doc.get(), root);
    bool ok = yyjson_mut_obj_add_int(doc.get(), root, "ok", 1) &&
              yyjson_mut_obj_add_strcpy(doc.get(), root, "out", out_path) &&
              yyjson_mut_obj_add_int(doc.get(), root, "bytes", bytes) &&
              yyjson_mut_obj_add_int(doc.get(), root, "width", img.width) &&
              yyjson_mut_obj_add_int(doc.get(), root, "height", img.height) &&
              yyjson_mut_obj_add_strcpy(doc.get(), root, "format", ext) &&
              yyjson_mut_obj_add_real(doc.get(), root, "ms", ms);
    if (!ok) return;
    size_t len = 0;
    malloc_ptr<char> text(json_doc_write(doc.get(), &len));
    if (!text) return;
    // text is freed when this function returns, so the caller gets a pointer into the thread's own
    // slot, which the next stored result on the same thread may replace.
    if (!thread_text_store(&g_file_result, text.get(), len)) return;
    *result_out = g_file_result.data;
}

}  // namespace

extern "C" int32_t pixmill_file(const char* in_path, const char* out_path,
                                const char* options_json, const char** result_out) noexcept
{
    // Emptied first so that error_is_empty after the decode speaks of this call, not of a message
    // left by an earlier one.
    clear_error();
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (!in_path || !*in_path || !out_path || !*out_path) {
        set_error("in/out must be non-empty");
        return 0;
    }
    ffmpeg_quiet_once();

    convopts opts;
    convopts_defaults(&opts);
    if (options_json && *options_json) parse_options(options_json, &opts);

    char ext[k_ext_size];
    path_lower_ext(out_path, ext);
    // Checked before any decoding, so an unsupported extension fails early, with only the options
    // to release.
    if (!enc_accepts(ext)) {
        set_error("unsupported output format '.%s'", ext);
        convopts_release(&opts);
        return 0;
    }

    imgbuf img;
    // Zeroed so that imgbuf_release below has defined fields to work on even when decode_any fails
    // before filling them.
    memset(&img, 0, sizeof img);
    int ok = decode_any(in_path, &img);
    if (!ok && error_is_empty()) set_error("decode failed");
    // One positive side is enough to ask for a resize; with both at 0 the picture keeps its size.
    if (ok && opts.resize && (opts.width > 0 || opts.height > 0))
        ok = imgbuf_resize(&img, opts.width, opts.height);
    int64_t bytes = 0;
    timespec end{};
    if (ok) {
        ok = encode_any(&img, out_path, ext, &opts, &img, &bytes);
        clock_gettime(CLOCK_MONOTONIC, &end);
    }
    if (ok && result_out) store_result(out_path, bytes, img, ext, elapsed_ms(start, end), result_out);
    imgbuf_release(&img);
    convopts_release(&opts);
    return ok ? 1 : 0;
}
