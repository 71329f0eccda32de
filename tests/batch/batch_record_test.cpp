// The locked outcome step and the status document built from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "batch/job_table.h"
#include "pixmill.h"
#include "support/batch_jobs.h"

namespace {

// Slots the tests below fill by hand; no job is ever started in them.
constexpr int k_bytes_slot = 12;
constexpr int k_size_slot = 11;

void reset_slot(int id)
{
    ASSERT_TRUE(wait_job(id));
    job_lock hold(&g_jobs[id]);
    job_record_reset(&g_jobs[id]);
}

TEST(BatchRecord, ByteTotalGoesBeyondThirtyTwoBits)
{
    auto job = std::make_unique<batch_job>();
    const int64_t sizes[] = {2147483647, 2147483647, 5, 4000000000LL};
    int64_t want = 0;
    int32_t index = 0;
    for (int64_t s : sizes) {
        job_record_outcome(job.get(), index++, "f.png", true, s, nullptr);
        want += s;
    }
    EXPECT_EQ(job->bytes_out, want);
    EXPECT_EQ(job->done, 4);
    EXPECT_EQ(job->failed_count, 0);

    reset_slot(k_bytes_slot);
    index = 0;
    for (int64_t s : sizes) job_record_outcome(&g_jobs[k_bytes_slot], index++, "f.png", true, s, nullptr);
    const char* text = nullptr;
    ASSERT_EQ(pixmill_batch_status(k_bytes_slot, &text), 1);
    EXPECT_STREQ(text, "{\"done\":4,\"total\":0,\"state\":\"done\",\"bytes_out\":8294967299,\"failed\":[]}");
    reset_slot(k_bytes_slot);
}

TEST(BatchRecord, FailuresAreListedUpTo256AndAllCounted)
{
    auto job = std::make_unique<batch_job>();
    int32_t index = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "n" + std::to_string(i);
        job_record_outcome(job.get(), index++, name.c_str(), false, 0, ("e" + std::to_string(i)).c_str());
        if (i % 3 == 0) job_record_outcome(job.get(), index++, "ok.png", true, 10, nullptr);
    }
    EXPECT_EQ(job->done, 400);
    EXPECT_EQ(job->failed_count, 256);
    EXPECT_EQ(job->bytes_out, 1000);
    EXPECT_STREQ(job->failures[0].file, "n0");
    EXPECT_STREQ(job->failures[255].file, "n255");
    EXPECT_STREQ(job->failures[255].error, "e255");
}

// Workers record outcomes in the order they finish. Whatever that order,
// the list must end as one worker in name order leaves it: the first 256
// failing entries by index, ascending, each with its own name and message.
struct finish_order_case {
    const char* what;
    int entries;
    std::vector<int32_t> (*order)(int entries);
};

std::vector<int32_t> ascending(int entries)
{
    std::vector<int32_t> v(static_cast<size_t>(entries));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

std::vector<int32_t> descending(int entries)
{
    std::vector<int32_t> v = ascending(entries);
    std::reverse(v.begin(), v.end());
    return v;
}

std::vector<int32_t> shuffled(int entries)
{
    std::vector<int32_t> v = ascending(entries);
    std::mt19937 rng(7);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

// The first entry is slow and finishes after all the others.
std::vector<int32_t> first_last(int entries)
{
    std::vector<int32_t> v = ascending(entries);
    std::rotate(v.begin(), v.begin() + 1, v.end());
    return v;
}

// Four workers, each a few entries behind or ahead of the others.
std::vector<int32_t> interleaved(int entries)
{
    std::vector<int32_t> v = ascending(entries);
    for (size_t i = 0; i + 4 <= v.size(); i += 4) std::swap(v[i], v[i + 3]);
    return v;
}

TEST(BatchRecord, FailuresFinishingInAnyOrderAreListedInNameOrder)
{
    const finish_order_case cases[] = {
        {"ascending", 700, ascending},   {"descending", 700, descending}, {"shuffled", 700, shuffled},
        {"first last", 700, first_last}, {"interleaved", 700, interleaved}, {"few, shuffled", 40, shuffled},
    };
    // Every third entry converts; the others fail.
    const auto fails = [](int32_t i) { return i % 3 != 1; };
    for (const auto& c : cases) {
        auto job = std::make_unique<batch_job>();
        for (int32_t i : c.order(c.entries)) {
            const std::string name = "f" + std::to_string(i);
            job_record_outcome(job.get(), i, name.c_str(), !fails(i), 100 + i, ("e" + std::to_string(i)).c_str());
        }
        std::vector<int32_t> want;
        int64_t want_bytes = 0;
        for (int32_t i = 0; i < c.entries; ++i) {
            if (fails(i) && want.size() < static_cast<size_t>(k_job_max_failures)) want.push_back(i);
            if (!fails(i)) want_bytes += 100 + i;
        }
        EXPECT_EQ(job->done, c.entries) << c.what;
        EXPECT_EQ(job->bytes_out, want_bytes) << c.what;
        ASSERT_EQ(job->failed_count, static_cast<int32_t>(want.size())) << c.what;
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(job->failures[k].index, want[k]) << c.what << " at " << k;
            EXPECT_EQ(std::string(job->failures[k].file), "f" + std::to_string(want[k])) << c.what;
            EXPECT_EQ(std::string(job->failures[k].error), "e" + std::to_string(want[k])) << c.what;
        }
    }
}

struct cut_case {
    std::string name;
    std::string error;
    std::string want_file;
    std::string want_error;
};

TEST(BatchRecord, CutsNamesAndMessagesAndFillsInUnknown)
{
    const std::string e_acute = "\xc3\xa9";
    const cut_case cases[] = {
        {"a.png", "", "a.png", "unknown"},
        {std::string(600, 'n'), std::string(300, 'm'), std::string(511, 'n'), std::string(255, 'm')},
        {"b.png", std::string(255, 'm'), "b.png", std::string(255, 'm')},
        // A cut never splits a character, so the document stays writable.
        {"c.png", std::string(254, 'm') + e_acute, "c.png", std::string(254, 'm')},
        {std::string(510, 'n') + e_acute, "x", std::string(510, 'n'), "x"},
        {"d.png", std::string(253, 'm') + e_acute, "d.png", std::string(253, 'm') + e_acute},
    };
    for (const auto& c : cases) {
        auto job = std::make_unique<batch_job>();
        job_record_outcome(job.get(), 0, c.name.c_str(), false, 0, c.error.c_str());
        ASSERT_EQ(job->failed_count, 1);
        EXPECT_EQ(std::string(job->failures[0].file), c.want_file);
        EXPECT_EQ(std::string(job->failures[0].error), c.want_error);
    }
    auto job = std::make_unique<batch_job>();
    job_record_outcome(job.get(), 0, "e.png", false, 0, nullptr);
    EXPECT_STREQ(job->failures[0].error, "unknown");
}

// Fills the slot with `fillers` entries and a last one whose sizes set the
// document's length; returns that length, or -1 when the status refused.
int64_t status_length(int fillers, size_t last_file, size_t last_error, const char** text)
{
    reset_slot(k_size_slot);
    const std::string file(300, 'f');
    const std::string error(200, 'e');
    for (int i = 0; i < fillers; ++i)
        job_record_outcome(&g_jobs[k_size_slot], i, file.c_str(), false, 0, error.c_str());
    job_record_outcome(&g_jobs[k_size_slot], fillers, std::string(last_file, 'F').c_str(), false, 0,
                       std::string(last_error, 'E').c_str());
    if (!pixmill_batch_status(k_size_slot, text)) return -1;
    return static_cast<int64_t>(strlen(*text));
}

// The full list of 256 entries at their longest (511-byte names, 255-byte
// messages) is far past any fixed buffer, and still comes back whole.
TEST(BatchStatus, FullFailureListComesBackWhole)
{
    const char* text = nullptr;
    const int64_t len = status_length(255, 511, 255, &text);
    EXPECT_STREQ(pixmill_last_error(), "");
    ASSERT_GT(len, 16 * 1024);
    const job_status s = parse_job_status(text);
    ASSERT_TRUE(s.parsed);
    ASSERT_EQ(s.failed.size(), 256u);
    EXPECT_EQ(s.failed.back().first, std::string(511, 'F'));
    EXPECT_EQ(s.failed.back().second, std::string(255, 'E'));
    EXPECT_EQ(s.failed.front().first, std::string(300, 'f'));
    reset_slot(k_size_slot);
}

// Names and messages that are not UTF-8 are stored with U+FFFD for each
// stray byte, so the status stays a valid document.
TEST(BatchStatus, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    struct utf8_case {
        const char* in;
        const char* want;
    };
    const utf8_case cases[] = {
        {"bad\xff.png", "bad\xEF\xBF\xBD.png"},
        {"\xc3\xa9t\xe9.jpg", "\xc3\xa9t\xEF\xBF\xBD.jpg"},        // a Latin-1 byte beside real UTF-8
        {"cut\xe2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},             // a sequence cut short
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // an overlong form
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok"},
    };
    for (const utf8_case& c : cases) {
        reset_slot(k_size_slot);
        job_record_outcome(&g_jobs[k_size_slot], 0, c.in, false, 0, c.in);
        const char* text = nullptr;
        ASSERT_EQ(pixmill_batch_status(k_size_slot, &text), 1) << c.want;
        const job_status s = parse_job_status(text);
        ASSERT_TRUE(s.parsed) << text;
        ASSERT_EQ(s.failed.size(), 1u);
        EXPECT_EQ(s.failed[0].first, c.want);
        EXPECT_EQ(s.failed[0].second, c.want);
    }
    reset_slot(k_size_slot);
}

}  // namespace
