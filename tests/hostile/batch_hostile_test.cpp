// Batch jobs on awkward directories, run in a contained child: inputs whose
// stems give the same output name, and a failure entry whose name is not
// UTF-8. The status must stay valid JSON and no output may be overwritten
// by a later input of the same stem.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "hostile/hostile_case.h"
#include "pixmill.h"
#include "support/batch_jobs.h"
#include "support/ff_fixture.h"
#include "support/fixtures.h"
#include "support/output_check.h"

namespace {

// Starts a job and follows its status until it is done; the answer's result
// is the last status text (rc 1), or the failure (rc 0).
child_answer batch_to_end(const std::string& in, const std::string& out, const char* ext, int job)
{
    child_answer a;
    if (pixmill_batch(in.c_str(), out.c_str(), ext, nullptr, job) != job || *pixmill_last_error()) {
        a.message = std::string("batch did not start: ") + pixmill_last_error();
        return a;
    }
    for (;;) {
        const char* text = nullptr;
        if (!pixmill_batch_status(job, &text)) {
            a.message = std::string("status failed: '") + pixmill_last_error() + "'";
            return a;
        }
        const job_status s = parse_job_status(text);
        if (!s.parsed) {
            a.message = std::string("status is not the documented JSON: ") + text;
            return a;
        }
        if (s.state == "done") {
            a.rc = 1;
            a.result = text;
            return a;
        }
        usleep(5000);
    }
}

struct batch_check {
    const char* name;
    bool pending;
};

void PrintTo(const batch_check& c, std::ostream* os) { *os << c.name; }

class HostileBatch : public testing::TestWithParam<batch_check> {};

// a.gif, a.jpg and a.png all become a.webp: the first in sorted order wins,
// the others are recorded as failed and the winner's output stays.
void same_stem()
{
    temp_dir dir;
    const std::string in = dir.file("in");
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(write_ff_image(in + "/a.gif", "gif", "gif", "pal8", 14, 14, rgb_to_rgba(bytes(14 * 14 * 3, 0x40))));
    ASSERT_TRUE(write_jpeg(in + "/a.jpg", 12, 12, 3, pattern_pixels(12, 12, 3)));
    ASSERT_TRUE(write_png(in + "/a.png", 10, 10, 3, pattern_pixels(10, 10, 3)));
    child_limits limits;
    limits.wall_seconds = 60;
    const child_report r = run_in_child([&] { return batch_to_end(in, out, "webp", 5); }, limits);
    std::string fault;
    if (!r.answered || r.answer.rc != 1) {
        fault = "the job did not finish cleanly: " + r.ended + " " + r.answer.message;
    } else {
        job_status s = parse_job_status(r.answer.result.c_str());
        std::sort(s.failed.begin(), s.failed.end());
        const std::vector<std::pair<std::string, std::string>> want = {
            {"a.jpg", "same output name as 'a.gif'"}, {"a.png", "same output name as 'a.gif'"}};
        if (s.total != 3 || s.done != 3) fault = "done/total " + std::to_string(s.done) + "/" + std::to_string(s.total);
        if (s.failed != want) fault += " failed entries: " + r.answer.result;
        if (visible_names(out) != std::vector<std::string>{"a.webp"}) fault += " the output directory holds other names";
        const output_check oc = check_output(out + "/a.webp", "webp");
        if (!oc.ok || oc.width != 14 || oc.height != 14)
            fault += " a.webp is not a.gif's picture (" + std::to_string(oc.width) + "x" + std::to_string(oc.height) +
                     " " + oc.why + ")";
    }
    hostile_log(current_test_name(), fault, r);
    EXPECT_EQ(fault, "");
}

// A file whose name is not UTF-8 fails to decode; the status that lists it
// must still be a valid document.
void non_utf8_failure()
{
    temp_dir dir;
    const std::string in = dir.file("in");
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_TRUE(write_text(in + "/bad\xff\xfe.png", "not a picture"));
    ASSERT_TRUE(write_png(in + "/good.png", 10, 10, 3, pattern_pixels(10, 10, 3)));
    child_limits limits;
    limits.wall_seconds = 60;
    const child_report r = run_in_child([&] { return batch_to_end(in, out, "png", 6); }, limits);
    std::string fault;
    if (!r.answered || r.answer.rc != 1) {
        fault = "no valid status: " + r.ended + " " + r.answer.message;
    } else {
        const job_status s = parse_job_status(r.answer.result.c_str());
        if (s.total != 2 || s.done != 2 || s.failed.size() != 1)
            fault = "status " + r.answer.result + " does not list the one failure";
        else if (s.failed[0].second.empty())
            fault = "the failure has no message";
        if (!check_output(out + "/good.png", "png").ok) fault += " good.png was not converted";
    }
    hostile_log(current_test_name(), fault, r);
    EXPECT_EQ(fault, "");
}

constexpr batch_check k_batch[] = {{"same_stem", false}, {"non_utf8_failure", false}};

TEST_P(HostileBatch, StatusAndOutputs)
{
    const batch_check& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    if (std::string(c.name) == "same_stem") same_stem();
    if (std::string(c.name) == "non_utf8_failure") non_utf8_failure();
}

auto batch_name = [](const testing::TestParamInfo<batch_check>& i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Hostile, HostileBatch, testing::ValuesIn(cases_where_pending(k_batch, false)), batch_name);
INSTANTIATE_TEST_SUITE_P(HostilePending, HostileBatch, testing::ValuesIn(cases_where_pending(k_batch, true)), batch_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileBatch);

}  // namespace
