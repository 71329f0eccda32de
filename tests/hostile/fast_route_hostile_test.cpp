// Damaged JPEGs on the fast route (option "fast"), which reads the frame
// header itself and decodes at a reduced DCT scale: cut short or with bytes
// changed by seeded mutations, each conversion must give a message or an
// output another decoder reads, within the limits, as on the usual route.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "hostile/hostile_case.h"
#include "support/fixtures.h"
#include "support/hostile_fixtures.h"

namespace {

// The route's fixture is 24x16: 5 wide takes the quarter-scale decode.
constexpr const char* k_options = R"({"width":5,"fast":1})";
// The writers the fast route hands YUV to, and one that takes its RGB picture.
constexpr const char* k_outs[] = {"jpg", "webp", "png"};

std::string fast_case(const temp_dir& dir, const bytes& data, int round, const std::string& what)
{
    const std::string in = dir.file("damaged.jpg");
    if (!write_file(in, data)) return "cannot write the fixture";
    file_call call;
    call.in = in;
    call.out = dir.file(std::string("out.") + k_outs[round % std::size(k_outs)]);
    call.options = k_options;
    call.watch_dir = dir.path;
    call.limits.wall_seconds = 30;
    const std::string faults = file_case(current_test_name() + "/" + what, call, expectation{});
    unlink(call.out.c_str());
    return faults;
}

TEST(HostileFastRoute, CutShort)
{
    temp_dir dir;
    std::string ext;
    const bytes good = route_fixture("jpeg", dir, &ext);
    ASSERT_FALSE(good.empty());
    ASSERT_EQ(fast_case(dir, good, 0, "whole"), "") << "the undamaged fixture";
    const int rounds = hostile_rounds(10);
    std::vector<size_t> cuts;
    for (size_t n = 0; n < good.size() && static_cast<int>(cuts.size()) < rounds; n += 1 + n / 3) cuts.push_back(n);
    for (int i = 1; i <= rounds; ++i) cuts.push_back(good.size() * static_cast<size_t>(i) / static_cast<size_t>(rounds + 1));
    int round = 0;
    for (size_t n : cuts) {
        const std::string what = "cut" + std::to_string(n);
        EXPECT_EQ(fast_case(dir, bytes(good.begin(), good.begin() + static_cast<long>(n)), ++round, what), "") << what;
    }
}

TEST(HostileFastRoute, Mutated)
{
    temp_dir dir;
    std::string ext;
    const bytes good = route_fixture("jpeg", dir, &ext);
    ASSERT_FALSE(good.empty());
    const int rounds = hostile_rounds(12);
    for (int seed = 1; seed <= rounds; ++seed) {
        const std::string what = "seed" + std::to_string(seed);
        EXPECT_EQ(fast_case(dir, mutate(good, static_cast<uint32_t>(seed)), seed, what), "") << what;
    }
}

}  // namespace
