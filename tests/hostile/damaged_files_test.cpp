// Damaged files of every decoding route, converted and probed through the
// public calls: cut short or with bytes changed by seeded mutations, each
// must give a message or an output another decoder reads, within the
// limits. PIXMILL_HOSTILE_ROUNDS sets the number of cuts and mutations.
#include <gtest/gtest.h>

#include <ostream>

#include "hostile/hostile_case.h"
#include "support/fixtures.h"
#include "support/hostile_fixtures.h"

namespace {

struct route_case {
    const char* route;
    bool pending;
};

void PrintTo(const route_case& c, std::ostream* os) { *os << c.route; }

constexpr route_case k_routes[] = {
    {"png", false},  {"jpeg", false}, {"gif", false}, {"webp", false}, {"tiff", false}, {"bmp", false},
    {"tga", false},  {"heic", false}, {"avif", false}, {"jxl", false},  {"hdr", false},  {"dng", false},
};

// The outputs the damaged pictures go to, taken in turn.
constexpr const char* k_outs[] = {"png", "webp", "jpg", "tiff", "gif", "bmp", "ico", "tga"};

class HostileDamaged : public testing::TestWithParam<route_case> {};

// One damaged file: converted once, probed once.
std::string damaged_case(const temp_dir& dir, const std::string& ext, const bytes& data, int round,
                         const std::string& what)
{
    const std::string in = dir.file("damaged." + ext);
    if (!write_file(in, data)) return "cannot write the fixture";
    file_call call;
    call.in = in;
    call.out = dir.file(std::string("out.") + k_outs[round % std::size(k_outs)]);
    call.watch_dir = dir.path;
    call.limits.wall_seconds = 30;
    const std::string name = current_test_name() + "/" + what;
    std::string faults = file_case(name, call, expectation{});
    unlink(call.out.c_str());
    probe_call probe;
    probe.in = in;
    probe.watch_dir = dir.path;
    probe.limits.wall_seconds = 30;
    const std::string probe_faults = probe_case(name + "/probe", probe, expectation{});
    if (!probe_faults.empty()) faults += (faults.empty() ? "probe: " : "\nprobe: ") + probe_faults;
    return faults;
}

TEST_P(HostileDamaged, CutShort)
{
    const route_case& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    temp_dir dir;
    std::string ext;
    const bytes good = route_fixture(c.route, dir, &ext);
    if (good.empty()) GTEST_SKIP() << "this build cannot make a " << c.route << " fixture";
    const std::string whole = damaged_case(dir, ext, good, 0, "whole");
    ASSERT_EQ(whole, "") << "the undamaged fixture";
    // The first header bytes one by one, then cuts spread over the file.
    const int rounds = hostile_rounds(10);
    std::vector<size_t> cuts;
    for (size_t n = 0; n < good.size() && static_cast<int>(cuts.size()) < rounds; n += 1 + n / 3) cuts.push_back(n);
    for (int i = 1; i <= rounds; ++i) cuts.push_back(good.size() * static_cast<size_t>(i) / static_cast<size_t>(rounds + 1));
    int round = 0;
    for (size_t n : cuts) {
        const std::string what = "cut" + std::to_string(n);
        EXPECT_EQ(damaged_case(dir, ext, bytes(good.begin(), good.begin() + static_cast<long>(n)), ++round, what), "")
            << what;
    }
}

TEST_P(HostileDamaged, Mutated)
{
    const route_case& c = GetParam();
    HOSTILE_PENDING_GUARD(c.pending);
    temp_dir dir;
    std::string ext;
    const bytes good = route_fixture(c.route, dir, &ext);
    if (good.empty()) GTEST_SKIP() << "this build cannot make a " << c.route << " fixture";
    const int rounds = hostile_rounds(12);
    for (int seed = 1; seed <= rounds; ++seed) {
        const std::string what = "seed" + std::to_string(seed);
        EXPECT_EQ(damaged_case(dir, ext, mutate(good, static_cast<uint32_t>(seed)), seed, what), "") << what;
    }
}

auto route_name = [](const testing::TestParamInfo<route_case>& i) { return std::string(i.param.route); };
INSTANTIATE_TEST_SUITE_P(Hostile, HostileDamaged, testing::ValuesIn(cases_where_pending(k_routes, false)), route_name);
INSTANTIATE_TEST_SUITE_P(HostilePending, HostileDamaged, testing::ValuesIn(cases_where_pending(k_routes, true)), route_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileDamaged);

}  // namespace
