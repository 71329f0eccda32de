// Writing result documents and holding their text per thread.
#pragma once

#include <yyjson.h>

#include <cstddef>

// Minified text of doc (no write flags) from malloc, or null when the
// writer refuses (memory, a string that is not UTF-8). len gets its length.
[[nodiscard]] char* json_doc_write(yyjson_mut_doc* doc, size_t* len);

// A thread's growable text: results that must never be cut live here.
struct thread_text {
    char* data = nullptr;
    size_t cap = 0;
    ~thread_text();
};

// Copies text (len bytes plus a terminator) into holder, growing it when
// needed; false when memory runs out (holder then keeps its old text).
[[nodiscard]] bool thread_text_store(thread_text* holder, const char* text, size_t len);
