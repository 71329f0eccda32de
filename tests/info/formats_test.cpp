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
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/heif_util.h"
#include "pixmill.h"

namespace {

struct doc_deleter {
    void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_deleter>;

doc_ptr parse(const char* text) { return doc_ptr(yyjson_read(text, strlen(text), 0)); }

std::vector<std::string> strings_of(yyjson_val* arr)
{
    std::vector<std::string> out;
    size_t idx, max;
    yyjson_val* v;
    yyjson_arr_foreach(arr, idx, max, v)
    {
        out.emplace_back(yyjson_is_str(v) ? yyjson_get_str(v) : "<not a string>");
    }
    return out;
}

std::vector<std::string> keys_of(yyjson_val* obj)
{
    std::vector<std::string> out;
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(obj, idx, max, k, v) { out.emplace_back(yyjson_get_str(k)); }
    return out;
}

// What this machine's libheif and FFmpeg can do, asked the same way.
struct machine {
    bool hevc_dec, hevc_enc, av1_dec, av1_enc, jxl_enc, jxl_dec;
};

machine ask_machine()
{
    heif_init_once();
    return {heif_have_decoder_for_format(heif_compression_HEVC) != 0,
            heif_have_encoder_for_format(heif_compression_HEVC) != 0,
            heif_have_decoder_for_format(heif_compression_AV1) != 0,
            heif_have_encoder_for_format(heif_compression_AV1) != 0,
            avcodec_find_encoder_by_name("libjxl") != nullptr,
            avcodec_find_decoder_by_name("libjxl") != nullptr};
}

std::vector<std::string> expected_decode(const machine& m)
{
    std::vector<std::string> v = {"png", "jpg", "jpeg", "bmp", "tiff", "tif", "webp", "gif",
                                  "ico", "psd", "tga", "targa", "pcx", "sgi", "hdr"};
    if (m.jxl_dec) v.push_back("jxl");
    if (m.hevc_dec) v.insert(v.end(), {"heic", "heif"});
    if (m.av1_dec) v.push_back("avif");
    v.insert(v.end(), {"3fr", "fff", "cr2", "cr3", "iiq", "nef", "arw", "raf", "dng", "rwl",
                       "orf", "sr2", "x3f", "rw2", "pef", "srw", "kdc", "dc2", "dcs"});
    return v;
}

std::vector<std::string> expected_encode(const machine& m)
{
    std::vector<std::string> v = {"png", "jpg", "jpeg", "bmp", "tiff", "tif",
                                  "webp", "gif", "ico", "tga", "targa"};
    if (m.jxl_enc) v.push_back("jxl");
    if (m.hevc_enc) v.insert(v.end(), {"heic", "heif"});
    if (m.av1_enc) v.push_back("avif");
    return v;
}

TEST(Formats, ListsFollowThisMachinesCodecs)
{
    const char* text = pixmill_formats();
    ASSERT_NE(text, nullptr);
    doc_ptr doc = parse(text);
    ASSERT_TRUE(doc) << text;
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    ASSERT_TRUE(yyjson_is_obj(root));
    EXPECT_EQ(keys_of(root),
              (std::vector<std::string>{"decode", "encode", "quality_supported", "engines"}));

    const machine m = ask_machine();
    const auto dec = strings_of(yyjson_obj_get(root, "decode"));
    const auto en = strings_of(yyjson_obj_get(root, "encode"));
    EXPECT_EQ(dec, expected_decode(m));
    EXPECT_EQ(en, expected_encode(m));
    EXPECT_GE(dec.size(), 34u);
    EXPECT_LE(dec.size(), 38u);
    EXPECT_GE(en.size(), 11u);
    EXPECT_LE(en.size(), 15u);
}

TEST(Formats, QualityTableIsFixedAndInteger)
{
    doc_ptr doc = parse(pixmill_formats());
    ASSERT_TRUE(doc);
    yyjson_val* q = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "quality_supported");
    ASSERT_TRUE(yyjson_is_obj(q));
    const std::vector<std::pair<std::string, int>> want = {
        {"jpg", 1},  {"jpeg", 1}, {"webp", 1}, {"heic", 1}, {"heif", 1},
        {"avif", 1}, {"jxl", 1},  {"png", 0},  {"bmp", 0},  {"tiff", 0},
        {"tif", 0},  {"gif", 0},  {"ico", 0},  {"tga", 0},  {"targa", 0}};
    std::vector<std::pair<std::string, int>> got;
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(q, idx, max, k, v)
    {
        EXPECT_TRUE(yyjson_is_int(v)) << yyjson_get_str(k) << " is not a JSON integer";
        got.emplace_back(yyjson_get_str(k), static_cast<int>(yyjson_get_sint(v)));
    }
    EXPECT_EQ(got, want);
}

TEST(Formats, EnginesCarryTheLibrariesOwnVersions)
{
    doc_ptr doc = parse(pixmill_formats());
    ASSERT_TRUE(doc);
    yyjson_val* e = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "engines");
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"ffmpeg", "libheif", "libraw"}));
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(e, "ffmpeg")), av_version_info());
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(e, "libheif")), heif_get_version());
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(e, "libraw")), "0.20.2-Release");
}

TEST(Formats, TextIsMinified)
{
    const std::string text = pixmill_formats();
    doc_ptr doc = parse(text.c_str());
    ASSERT_TRUE(doc);
    char* again = yyjson_write(doc.get(), 0, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(text, again);
    free(again);
}

TEST(Formats, OneBufferPerThreadRewrittenOnEveryCall)
{
    const char* first = pixmill_formats();
    const std::string text = first;
    // The buffer belongs to pixmill, but spoiling it shows that the next
    // call writes it afresh rather than handing back a cached text.
    const_cast<char*>(first)[0] = 'X';
    const char* second = pixmill_formats();
    EXPECT_EQ(second, first);
    EXPECT_EQ(text, second);

    const char* other = nullptr;
    std::string other_text;
    std::thread t([&] {
        other = pixmill_formats();
        other_text = other;
    });
    t.join();
    EXPECT_NE(other, first);
    EXPECT_EQ(other_text, text);
}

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
    const char* addr[k_threads] = {};
    bool same[k_threads] = {};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back([&, i] {
            bool ok = true;
            for (int round = 0; round < 20; ++round) {
                const char* t = pixmill_formats();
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
        for (int j = 0; j < i; ++j) EXPECT_NE(addr[i], addr[j]);
    }
}

}  // namespace
