// The bytes of every route into every writer are what they were: each
// output's SHA-256 against the table in golden_outputs.txt. The default path
// is meant to give the same bytes from one version to the next; a change
// that alters an output on purpose regenerates the table
// (PIXMILL_GOLDEN_WRITE=1) and says why in its commit. The table was made
// with Debian 12's libraries on an x86-64 machine with AVX2; on a processor
// whose libraries pick other SIMD paths an encoder may round differently,
// and the table is then made anew there after checking the outputs by eye.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/hash.h>
}

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "pixmill.h"
#include "support/fixtures.h"
#include "support/route_inputs.h"
#include "support/writer_table.h"

namespace {

struct hash_deleter {
    void operator()(AVHashContext* h) const { av_hash_freep(&h); }
};

std::string sha256_hex(const bytes& data)
{
    AVHashContext* raw = nullptr;
    if (av_hash_alloc(&raw, "SHA256") < 0) return "";
    std::unique_ptr<AVHashContext, hash_deleter> h(raw);
    av_hash_init(h.get());
    av_hash_update(h.get(), data.data(), data.size());
    char hex[2 * AV_HASH_MAX_SIZE + 1];
    av_hash_final_hex(h.get(), reinterpret_cast<uint8_t*>(hex), sizeof hex);
    return hex;
}

constexpr const char* k_option_sets[] = {"{}", R"({"quality":40,"width":16,"keep_exif":1,"dpi":300})"};

std::map<std::string, std::string> read_table(const std::string& path)
{
    std::map<std::string, std::string> table;
    std::ifstream in(path);
    std::string key_a, key_b, key_c, digest;
    while (in >> key_a >> key_b >> key_c >> digest) table[key_a + " " + key_b + " " + key_c] = digest;
    return table;
}

TEST(GoldenOutputs, EveryRouteIntoEveryWriterGivesTheSameBytes)
{
    temp_dir dir;
    std::ostringstream computed;
    const bool writing = getenv("PIXMILL_GOLDEN_WRITE") != nullptr;
    const std::map<std::string, std::string> table = read_table(PIXMILL_GOLDEN);
    int compared = 0;
    for (const input_case& in : route_inputs()) {
        if (!missing_component(in.need).empty()) continue;
        const std::string src = dir.file(in.file);
        ASSERT_TRUE(in.make(src)) << in.name;
        for (const writer_case& w : writer_cases()) {
            if (!missing_component(w.need).empty()) continue;
            for (size_t set = 0; set < std::size(k_option_sets); ++set) {
                const std::string dst = dir.file(std::string("out.") + w.ext);
                const char* result = nullptr;
                ASSERT_EQ(pixmill_file(src.c_str(), dst.c_str(), k_option_sets[set], &result), 1)
                    << in.name << " -> " << w.ext << ": " << pixmill_last_error();
                const std::string key = std::string(in.name) + " " + w.ext + " " + std::to_string(set + 1);
                const std::string digest = sha256_hex(read_file(dst));
                computed << key << " " << digest << "\n";
                if (writing) continue;
                const auto it = table.find(key);
                if (it == table.end()) {
                    ADD_FAILURE() << "no digest for " << key << " in the table";
                    continue;
                }
                EXPECT_EQ(digest, it->second) << key << ": the output's bytes changed";
                ++compared;
            }
        }
    }
    if (writing) {
        std::ofstream(PIXMILL_GOLDEN) << computed.str();
        GTEST_SKIP() << "wrote " << PIXMILL_GOLDEN;
    }
    EXPECT_GT(compared, 100);
}

}  // namespace
