/*
 * Holds the JSON text returned by pixmill_formats to what the library really does. The first tests
 * parse the text and compare its lists with the writer registry and with real conversions of small
 * generated pictures; the later ones look at the text itself, its buffer, the error slot and use
 * from several threads. The parsed values belong to their document, so each test keeps the doc_ptr
 * alive while it reads them. The returned buffer is per thread and rewritten by the next call, so
 * a text needed later is copied first.
 */
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <yyjson.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
}

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "formats/registry.h"
#include "support/fixtures.h"
#include "pixmill.h"

namespace {

// Lets unique_ptr release the document through yyjson's own call, also when an assertion leaves
// the test early.
struct doc_deleter {
    void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_deleter>;

// Gives null when the text is not valid JSON, so callers assert on the result before using it.
// Without the in-situ flag yyjson works on its own copy, so the document outlives a rewrite of the
// source buffer.
doc_ptr parse(const char* text) { return doc_ptr(yyjson_read(text, strlen(text), 0)); }

// A null or non-array value gives an empty vector, because yyjson then counts no elements; a
// missing key therefore looks like an empty list.
std::vector<std::string> strings_of(yyjson_val* arr)
{
    std::vector<std::string> out;
    size_t idx, max;
    yyjson_val* v;
    yyjson_arr_foreach(arr, idx, max, v)
    {
        // yyjson_get_str returns null for a value that is not a string, and a std::string must not
        // be built from null. The placeholder keeps the element in the count and makes it show up
        // in a comparison.
        out.emplace_back(yyjson_is_str(v) ? yyjson_get_str(v) : "<not a string>");
    }
    return out;
}

// Keys come out in document order, so comparing the result with a vector checks their order as
// well as their names.
std::vector<std::string> keys_of(yyjson_val* obj)
{
    std::vector<std::string> out;
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(obj, idx, max, k, v) { out.emplace_back(yyjson_get_str(k)); }
    return out;
}

// Every output the registry knows, converted from one small picture through
// the public call: listed in "encode" exactly when the conversion works.
TEST(Formats, EncodeListsExactlyTheOutputsThatWrite)
{
    doc_ptr doc = parse(pixmill_formats());
    ASSERT_TRUE(doc);
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    ASSERT_TRUE(yyjson_is_obj(root));
    EXPECT_EQ(keys_of(root), (std::vector<std::string>{"decode", "encode", "quality_supported", "engines"}));
    const auto listed = strings_of(yyjson_obj_get(root, "encode"));
    // The set serves the lookups below, and its size exposes repeats: png listed twice gives a
    // list of 2 and a set of 1.
    const std::set<std::string> encode(listed.begin(), listed.end());
    EXPECT_EQ(encode.size(), listed.size()) << "an output listed twice";

    temp_dir dir;
    const std::string src = dir.file("src.png");
    ASSERT_TRUE(write_png(src, 20, 12, 4, pattern_pixels(20, 12, 4, 120)));
    const writer_list writers = writers_all();
    for (size_t i = 0; i < writers.count; ++i) {
        const std::string ext = writers.rows[i].ext;
        const std::string out = dir.file("o." + ext);
        const char* result = nullptr;
        const bool wrote = pixmill_file(src.c_str(), out.c_str(), "{}", &result) == 1;
        // Comparing two booleans fails both ways: for an output that is listed but does not
        // convert, and for one that converts but is not listed.
        EXPECT_EQ(wrote, encode.count(ext) == 1) << ext << ": " << pixmill_last_error();
    }
    // The other direction: the loop above walks the registry and would never meet a listed name
    // the registry lacks.
    for (const std::string& ext : listed) EXPECT_NE(writer_for_ext(ext.c_str()), nullptr) << ext;
}

// Every listed input that pixmill can also write reads back; every listed
// input is routed to a reader this build can use.
TEST(Formats, DecodeListsReadableInputs)
{
    doc_ptr doc = parse(pixmill_formats());
    ASSERT_TRUE(doc);
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    const auto dec = strings_of(yyjson_obj_get(root, "decode"));
    const auto en = strings_of(yyjson_obj_get(root, "encode"));
    const std::set<std::string> decode(dec.begin(), dec.end());
    EXPECT_EQ(decode.size(), dec.size()) << "an input listed twice";
    for (const char* always : {"png", "jpg", "hdr", "dng", "psd", "tga"}) EXPECT_EQ(decode.count(always), 1u) << always;

    temp_dir dir;
    const std::string src = dir.file("src.png");
    ASSERT_TRUE(write_png(src, 20, 12, 3, pattern_pixels(20, 12, 3)));
    for (const std::string& ext : en) {
        // An output that is not also listed as an input has nothing to read back.
        if (!decode.count(ext)) continue;
        const std::string mid = dir.file("m." + ext);
        const std::string back = dir.file("b.png");
        const char* result = nullptr;
        // Asserted rather than expected, since the read back needs the file written here.
        ASSERT_EQ(pixmill_file(src.c_str(), mid.c_str(), "{}", &result), 1) << ext << ": " << pixmill_last_error();
        // Success is all that is asked; the pixels and the size are not compared.
        EXPECT_EQ(pixmill_file(mid.c_str(), back.c_str(), "{}", &result), 1) << ext << ": " << pixmill_last_error();
    }
}

// "quality_supported" names every output, and says 1 exactly where the
// quality option changes the written bytes.
TEST(Formats, QualityTableMatchesWhatQualityDoes)
{
    doc_ptr doc = parse(pixmill_formats());
    ASSERT_TRUE(doc);
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    yyjson_val* q = yyjson_obj_get(root, "quality_supported");
    ASSERT_TRUE(yyjson_is_obj(q));
    const auto en = strings_of(yyjson_obj_get(root, "encode"));
    const std::set<std::string> encode(en.begin(), en.end());

    temp_dir dir;
    const std::string src = dir.file("src.png");
    ASSERT_TRUE(write_png(src, 48, 32, 3, pattern_pixels(48, 32, 3)));
    const writer_list writers = writers_all();
    // An equal count together with the lookup of each writer below leaves no room for extra keys.
    EXPECT_EQ(yyjson_obj_size(q), writers.count);
    for (size_t i = 0; i < writers.count; ++i) {
        const std::string ext = writers.rows[i].ext;
        yyjson_val* v = yyjson_obj_get(q, ext.c_str());
        // Comes before the skip, so that a writer missing from "encode" must still have its entry
        // here. A missing key gives null, which is not an integer.
        ASSERT_TRUE(yyjson_is_int(v)) << ext;
        if (!encode.count(ext)) continue;
        const std::string lo = dir.file("lo." + ext);
        const std::string hi = dir.file("hi." + ext);
        const char* result = nullptr;
        ASSERT_EQ(pixmill_file(src.c_str(), lo.c_str(), R"({"quality":20})", &result), 1) << ext;
        ASSERT_EQ(pixmill_file(src.c_str(), hi.c_str(), R"({"quality":90})", &result), 1) << ext;
        // Both files come from the same source and differ in the quality alone. A value of 1 needs
        // different bytes, any other value identical ones, so an encoder that stored something
        // varying per run would break the second case.
        EXPECT_EQ(read_file(lo) != read_file(hi), yyjson_get_sint(v) == 1) << ext;
    }
}

TEST(Formats, EnginesCarryTheLibrariesOwnVersions)
{
    doc_ptr doc = parse(pixmill_formats());
    ASSERT_TRUE(doc);
    yyjson_val* e = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "engines");
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"ffmpeg", "libheif", "libraw"}));
    // The expected texts are asked of the libraries at run time, not taken from header macros, so
    // they follow the libraries actually loaded.
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(e, "ffmpeg")), av_version_info());
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(e, "libheif")), heif_get_version());
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(e, "libraw")), libraw_version());
}

TEST(Formats, TextIsMinified)
{
    const std::string text = pixmill_formats();
    doc_ptr doc = parse(text.c_str());
    ASSERT_TRUE(doc);
    // Flag 0 writes without added whitespace, so parsing and writing again gives back the same
    // text if it was minified already. The result is allocated with malloc and has to be freed
    // here.
    char* again = yyjson_write(doc.get(), 0, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(text, again);
    free(again);
}

TEST(Formats, OneBufferPerThreadRewrittenOnEveryCall)
{
    const char* first = pixmill_formats();
    // A copy, taken before the buffer is spoiled below.
    const std::string text = first;
    // The buffer belongs to pixmill, but spoiling it shows that the next
    // call writes it afresh rather than handing back a cached text.
    const_cast<char*>(first)[0] = 'X';
    const char* second = pixmill_formats();
    // Both sides are char pointers, so this compares addresses: the same buffer came back. The
    // next line has a std::string on one side and compares the text.
    EXPECT_EQ(second, first);
    EXPECT_EQ(text, second);

    const char* other = nullptr;
    std::string other_text;
    std::thread t([&] {
        other = pixmill_formats();
        // Copied inside the thread, as its buffer may be gone once the thread has ended. After the
        // join the pointer serves as an address and is not read through.
        other_text = other;
    });
    t.join();
    EXPECT_NE(other, first);
    EXPECT_EQ(other_text, text);
}

// Tried with a filled slot and with an empty one, since a call that cleared the slot would pass
// the second half and fail the first.
TEST(Formats, LeavesTheErrorSlotAlone)
{
    set_error("earlier failure %d", 7);
    const char* text = pixmill_formats();
    EXPECT_NE(*text, '\0');
    EXPECT_STREQ(pixmill_last_error(), "earlier failure 7");
    clear_error();
    (void)pixmill_formats();
    EXPECT_STREQ(pixmill_last_error(), "");
}

TEST(Formats, ThreadsAtOnceEachGetAWholeText)
{
    const std::string want = pixmill_formats();
    constexpr int k_threads = 4;
    // Each thread writes just its own index, and the main thread reads after the joins, so the
    // arrays need no lock.
    const char* addr[k_threads] = {};
    bool same[k_threads] = {};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back([&, i] {
            bool ok = true;
            for (int round = 0; round < 20; ++round) {
                const char* t = pixmill_formats();
                // want is a std::string, so this compares the contents. One bad round out of 20
                // keeps ok false for good.
                ok = ok && want == t;
                addr[i] = t;
            }
            same[i] = ok;
            // Stay alive until all have run: a finished thread's storage
            // may be handed to the next one.
            done.fetch_add(1);
            while (done.load() < k_threads) std::this_thread::yield();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < k_threads; ++i) {
        EXPECT_TRUE(same[i]) << i;
        // Compares each pair once, 6 pairs for 4 threads; two equal addresses would mean a shared
        // buffer.
        for (int j = 0; j < i; ++j) EXPECT_NE(addr[i], addr[j]);
    }
}

}  // namespace
