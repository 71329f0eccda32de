// Owning holders for the blocks and handles the ground layer itself uses.
// Engine handles (FFmpeg, libheif, LibRaw) have their holders beside their
// engine, so that nothing here pulls in a media library's headers.
#pragma once

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(void* p) const { free(p); }
};
struct file_deleter {
    void operator()(FILE* f) const { fclose(f); }
};
struct json_doc_deleter {
    void operator()(yyjson_mut_doc* p) const { yyjson_mut_doc_free(p); }
};
struct json_read_doc_deleter {
    void operator()(yyjson_doc* p) const { yyjson_doc_free(p); }
};

template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;
// A file read with fclose on release; files written are closed by hand so
// that the close can be checked.
using file_ptr = std::unique_ptr<FILE, file_deleter>;
using json_doc_ptr = std::unique_ptr<yyjson_mut_doc, json_doc_deleter>;
using json_read_doc_ptr = std::unique_ptr<yyjson_doc, json_read_doc_deleter>;
