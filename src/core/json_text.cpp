/*
 * Turns a yyjson document into malloc'd text and keeps a copy in a holder whose buffer grows but
 * never shrinks.
 */
#include "core/json_text.h"

#include <cstdlib>
#include <cstring>

#include "core/holders.h"

char* json_doc_write(yyjson_mut_doc* doc, size_t* len)
{
    size_t n = 0;
    char* text = yyjson_mut_write_opts(doc, 0, nullptr, &n, nullptr);
    if (len) *len = text ? n : 0;
    return text;
}

thread_text::~thread_text() { free(data); }

bool thread_text_store(thread_text* holder, const char* text, size_t len)
{
    // cap includes the terminator: storing 10 bytes makes it 11, and a later 5-byte text reuses
    // that block.
    if (len + 1 > holder->cap) {
        char* grown = static_cast<char*>(realloc(holder->data, len + 1));
        if (!grown) return false;
        holder->data = grown;
        holder->cap = len + 1;
    }
    memcpy(holder->data, text, len);
    holder->data[len] = '\0';
    return true;
}

const char* thread_text_store_doc(thread_text* holder, yyjson_mut_doc* doc)
{
    size_t len = 0;
    malloc_ptr<char> text(json_doc_write(doc, &len));
    if (!text || !thread_text_store(holder, text.get(), len)) return nullptr;
    // The pointer holds until the next store into holder or its destruction.
    return holder->data;
}
