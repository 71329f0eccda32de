// pixmill_formats: what this build reads and writes, from the registry's
// records, asking the libraries afresh on every call which of their
// encoders and decoders are present.
#include "core/json_text.h"
#include "formats/registry.h"
#include "pixmill.h"

namespace {

// The whole text of the thread's last catalogue; never cut.
thread_local thread_text g_formats_text;

// An entry that cannot be added for lack of memory is left out; the others
// are still added.
void arr_add(yyjson_mut_doc* d, yyjson_mut_val* arr, const char* s)
{
    if (d && arr) (void)yyjson_mut_arr_add_strcpy(d, arr, s);
}

void obj_add(yyjson_mut_doc* d, yyjson_mut_val* root, const char* key, yyjson_mut_val* val)
{
    if (d && root && val) (void)yyjson_mut_obj_add_val(d, root, key, val);
}

}  // namespace

extern "C" const char* pixmill_formats(void) noexcept
{
    formats_setup();
    json_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* root = d ? yyjson_mut_obj(d) : nullptr;
    if (root) yyjson_mut_doc_set_root(d, root);

    // Each container is filled before it joins the root, so the root's keys
    // keep their order.
    yyjson_mut_val* dec = d ? yyjson_mut_arr(d) : nullptr;
    const reader_list readers = readers_all();
    for (size_t i = 0; i < readers.count; ++i) {
        const reader& r = readers.rows[i];
        if (r.available && !r.available()) continue;
        for (const char* const* e = r.exts; *e; ++e) arr_add(d, dec, *e);
    }
    obj_add(d, root, "decode", dec);

    const writer_list writers = writers_all();
    yyjson_mut_val* en = d ? yyjson_mut_arr(d) : nullptr;
    for (size_t i = 0; i < writers.count; ++i) {
        const writer& w = writers.rows[i];
        if (!w.available || w.available(w)) arr_add(d, en, w.ext);
    }
    obj_add(d, root, "encode", en);

    // Which outputs honour "quality", whether or not their encoder is
    // present: those that do first, then the others.
    yyjson_mut_val* quality = d ? yyjson_mut_obj(d) : nullptr;
    if (quality)
        for (int honours = 1; honours >= 0; --honours)
            for (size_t i = 0; i < writers.count; ++i)
                if (writers.rows[i].quality == (honours != 0))
                    (void)yyjson_mut_obj_add_int(d, quality, writers.rows[i].ext, honours);
    obj_add(d, root, "quality_supported", quality);

    yyjson_mut_val* engines = d ? yyjson_mut_obj(d) : nullptr;
    const engine_list libs = engines_all();
    if (engines)
        for (size_t i = 0; i < libs.count; ++i)
            if (const char* v = libs.rows[i].version ? libs.rows[i].version() : nullptr)
                (void)yyjson_mut_obj_add_strcpy(d, engines, libs.rows[i].name, v);
    obj_add(d, root, "engines", engines);

    // Until the thread's first successful call the text is empty; later
    // failures keep the last text.
    if (root) (void)thread_text_store_doc(&g_formats_text, d);
    return g_formats_text.data ? g_formats_text.data : "";
}
