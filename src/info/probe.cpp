// pixmill_probe: describes one file. Files whose reader can identify them
// from their headers (RAW, HEIF) are not decoded; every other file is
// decoded in full and dropped.
#include <cstring>

#include "core/error.h"
#include "core/ext.h"
#include "core/file_io.h"
#include "core/json_text.h"
#include "formats/registry.h"
#include "pixmill.h"

namespace {

// One holder per kind of description and thread, so that a host holding a
// RAW description can probe a PNG without losing it: each engine that
// identifies files has its own, and fully decoded files share one.
constexpr size_t k_probe_kinds = 8;
thread_local thread_text g_probe_texts[k_probe_kinds];

thread_text* probe_holder(const reader& row)
{
    if (!row.identify) return &g_probe_texts[0];
    const reader_list all = readers_all();
    size_t kind = 0;
    const char* seen[k_probe_kinds] = {};
    for (size_t i = 0; i < all.count && kind + 1 < k_probe_kinds; ++i) {
        const reader& r = all.rows[i];
        if (!r.identify) continue;
        bool known = false;
        for (size_t k = 0; k < kind; ++k) known = known || strcmp(seen[k], r.engine) == 0;
        if (!known) seen[kind++] = r.engine;
        if (strcmp(r.engine, row.engine) == 0) {
            for (size_t k = 0; k < kind; ++k)
                if (strcmp(seen[k], r.engine) == 0) return &g_probe_texts[k + 1];
        }
    }
    return &g_probe_texts[0];
}

// Writes the eleven keys into holder. false when the document cannot be
// made or written (memory, a text that is not UTF-8): holder and result_out
// are then untouched, and no message is set.
[[nodiscard]] bool probe_store(const char* format, const image_facts& f, int64_t size, thread_text* holder,
                               const char** result_out)
{
    json_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return false;
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* root = yyjson_mut_obj(d);
    if (!root) return false;
    yyjson_mut_doc_set_root(d, root);
    // A description with a key missing would be a wrong answer, so any
    // failed addition fails the whole probe.
    const bool ok = yyjson_mut_obj_add_strcpy(d, root, "format", format) &&
                    yyjson_mut_obj_add_int(d, root, "width", f.width) &&
                    yyjson_mut_obj_add_int(d, root, "height", f.height) &&
                    yyjson_mut_obj_add_int(d, root, "channels", f.channels) &&
                    yyjson_mut_obj_add_int(d, root, "bit_depth", f.bit_depth) &&
                    yyjson_mut_obj_add_int(d, root, "exif_present", f.exif_present) &&
                    yyjson_mut_obj_add_strcpy(d, root, "color_profile", f.color_profile) &&
                    yyjson_mut_obj_add_int(d, root, "size_bytes", size) &&
                    yyjson_mut_obj_add_strcpy(d, root, "engine", f.engine) &&
                    yyjson_mut_obj_add_strcpy(d, root, "make", f.make) &&
                    yyjson_mut_obj_add_strcpy(d, root, "model", f.model);
    if (!ok) return false;
    const char* text = thread_text_store_doc(holder, d);
    if (!text) return false;
    if (result_out) *result_out = text;
    return true;
}

// The facts of a fully decoded file.
[[nodiscard]] bool probe_decode(const char* path, image_facts* facts)
{
    picture pic;
    metadata meta;
    if (!decode_file(path, &pic, &meta)) {
        if (error_is_empty()) set_error("probe failed");
        return false;
    }
    facts->width = pic.width;
    facts->height = pic.height;
    facts->channels = pic.channels;
    facts->bit_depth = 8;
    facts->exif_present = meta.exif ? 1 : 0;
    memcpy(facts->color_profile, meta.color_profile, sizeof facts->color_profile);
    facts->engine = meta.engine;
    memcpy(facts->make, meta.make, sizeof facts->make);
    memcpy(facts->model, meta.model, sizeof facts->model);
    return true;
}

}  // namespace

extern "C" int32_t pixmill_probe(const char* in_path, const char** result_out) noexcept
{
    clear_error();
    if (!in_path || !*in_path) {
        set_error("in must be non-empty");
        return 0;
    }
    formats_setup();
    if (!input_acceptable(in_path)) return 0;
    const int64_t size = file_size(in_path);
    char ext[k_ext_size];
    path_lower_ext(in_path, ext);
    const reader& row = reader_for_ext(ext);
    image_facts facts;
    const bool found = row.identify ? row.identify(in_path, row, &facts) : probe_decode(in_path, &facts);
    if (!found) return 0;
    return probe_store(ext, facts, size, probe_holder(row), result_out) ? 1 : 0;
}
