/*
 * Reads a JSON result text into typed fields, so that tests can check the type of a value as well
 * as the value. One pass over the object records its key names in document order, then lookups by
 * name fill the other fields. Null text, malformed JSON or a root that is not an object gives back
 * a default result with parsed still false.
 */
#include "support/file_result.h"

#include <yyjson.h>

#include <cstring>

result_fields parse_result(const char* text)
{
    result_fields r;
    if (!text) return r;
    yyjson_doc* doc = yyjson_read(text, strlen(text), 0);
    if (!doc) return r;
    yyjson_val* root = yyjson_doc_get_root(doc);
    if (yyjson_is_obj(root)) {
        r.parsed = true;
        yyjson_obj_iter it = yyjson_obj_iter_with(root);
        for (yyjson_val* key = yyjson_obj_iter_next(&it); key; key = yyjson_obj_iter_next(&it))
            r.keys.emplace_back(yyjson_get_str(key), yyjson_get_len(key));
        // A missing key yields a null value, which yyjson's accessors read as false or 0; an
        // absent "ms" therefore changes ms from -1 to 0.
        yyjson_val* ok = yyjson_obj_get(root, "ok");
        yyjson_val* out = yyjson_obj_get(root, "out");
        yyjson_val* bytes = yyjson_obj_get(root, "bytes");
        yyjson_val* width = yyjson_obj_get(root, "width");
        yyjson_val* height = yyjson_obj_get(root, "height");
        yyjson_val* format = yyjson_obj_get(root, "format");
        yyjson_val* ms = yyjson_obj_get(root, "ms");
        r.ok_is_int = yyjson_is_int(ok);
        r.ok = yyjson_get_sint(ok);
        r.out_is_str = yyjson_is_str(out);
        if (r.out_is_str) r.out.assign(yyjson_get_str(out), yyjson_get_len(out));
        r.bytes_is_int = yyjson_is_int(bytes);
        r.bytes = yyjson_get_sint(bytes);
        r.sides_are_int = yyjson_is_int(width) && yyjson_is_int(height);
        r.width = yyjson_get_sint(width);
        r.height = yyjson_get_sint(height);
        r.format_is_str = yyjson_is_str(format);
        if (r.format_is_str) r.format.assign(yyjson_get_str(format), yyjson_get_len(format));
        r.ms_is_num = yyjson_is_num(ms);
        r.ms = yyjson_get_num(ms);
    }
    yyjson_doc_free(doc);
    return r;
}
