/*
 * Stores yyjson documents of growing size in one thread_text and parses the returned text again,
 * then checks that a document that cannot be written leaves the stored text alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/holders.h"
#include "core/json_text.h"

namespace {

// The one holder behind every returned text: a document of any length is
// kept whole, and a failed store keeps the previous text.
TEST(ThreadText, HoldsDocumentsOfAnyLengthWhole)
{
    thread_text holder;
    for (size_t entries : {1u, 300u, 20000u}) {
        json_doc_ptr doc(yyjson_mut_doc_new(nullptr));
        ASSERT_TRUE(doc);
        yyjson_mut_val* arr = yyjson_mut_arr(doc.get());
        yyjson_mut_doc_set_root(doc.get(), arr);
        for (size_t i = 0; i < entries; ++i) ASSERT_TRUE(yyjson_mut_arr_add_str(doc.get(), arr, "entry"));
        const char* text = thread_text_store_doc(&holder, doc.get());
        ASSERT_NE(text, nullptr);
        // Each entry takes 8 characters, five letters, two quotes and a comma; the brackets add 2
        // and the last entry has no comma. One entry gives 2 + 8 - 1 = 9.
        EXPECT_EQ(std::string(text).size(), 2 + entries * 8 - 1) << entries;
        json_read_doc_ptr back(yyjson_read(text, strlen(text), 0));
        ASSERT_TRUE(back) << "not JSON at " << entries << " entries";
        EXPECT_EQ(yyjson_arr_size(yyjson_doc_get_root(back.get())), entries);
    }
    const std::string before = holder.data;
    json_doc_ptr bad(yyjson_mut_doc_new(nullptr));
    // The byte 0xff cannot occur in UTF-8, so writing this document fails.
    yyjson_mut_doc_set_root(bad.get(), yyjson_mut_str(bad.get(), "not \xff utf-8"));
    EXPECT_EQ(thread_text_store_doc(&holder, bad.get()), nullptr);
    EXPECT_EQ(before, holder.data);
}

}  // namespace
