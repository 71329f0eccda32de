// Holders for the yyjson objects the commands make, and the small readers
// they share.
#pragma once

#include <yyjson.h>

#include <cstdlib>
#include <memory>
#include <string>

struct json_doc_deleter {
    void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};
using json_doc_ptr = std::unique_ptr<yyjson_doc, json_doc_deleter>;

struct json_mut_doc_deleter {
    void operator()(yyjson_mut_doc* d) const { yyjson_mut_doc_free(d); }
};
using json_mut_doc_ptr = std::unique_ptr<yyjson_mut_doc, json_mut_doc_deleter>;

// Texts written by yyjson are malloc'd.
struct json_text_deleter {
    void operator()(char* p) const { free(p); }
};
using json_text_ptr = std::unique_ptr<char, json_text_deleter>;

inline json_doc_ptr json_parse(const std::string& text)
{
    return json_doc_ptr(yyjson_read(text.data(), text.size(), 0));
}

// The document as one line; "" when it cannot be written (a text that is
// not UTF-8, or no memory).
inline std::string json_write(yyjson_mut_doc* doc)
{
    size_t len = 0;
    json_text_ptr text(yyjson_mut_write(doc, 0, &len));
    return text ? std::string(text.get(), len) : std::string();
}
