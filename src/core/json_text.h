// Writing result documents and holding their text per thread.
#pragma once

#include <yyjson.h>

#include <cstddef>

// Minified text of doc (no write flags) from malloc, or null when the
// writer refuses (memory, a string that is not UTF-8). len gets its length.
[[nodiscard]] char* json_doc_write(yyjson_mut_doc* doc, size_t* len);

// A thread's growable text: results that must never be cut live here.
struct thread_text {
    thread_text() = default;
    thread_text(const thread_text&) = delete;
    thread_text& operator=(const thread_text&) = delete;
    char* data = nullptr;
    size_t cap = 0;
    ~thread_text();
};

// Copies text (len bytes plus a terminator) into holder, growing it when
// needed; false when memory runs out (holder then keeps its old text).
[[nodiscard]] bool thread_text_store(thread_text* holder, const char* text, size_t len);

// Writes doc and stores its whole text in holder: the held text, or null
// when the document cannot be written or memory runs out (holder then keeps
// its old text).
[[nodiscard]] const char* thread_text_store_doc(thread_text* holder, yyjson_mut_doc* doc);
