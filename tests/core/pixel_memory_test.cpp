// Pixel blocks: their alignment, and the blocks a batch worker keeps for
// its next pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/picture.h"

namespace {

constexpr size_t k_mib = size_t{1} << 20;

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

TEST(PixelMemory, AlignedForTheConvertersAndForHugePages)
{
    for (size_t n : {size_t{1}, size_t{100}, k_mib, 8 * k_mib - 1, 8 * k_mib, 21 * k_mib + 3}) {
        SCOPED_TRACE(n);
        unsigned char* p = pixel_memory(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(address(p) % 64, 0u);
        if (n >= 8 * k_mib) {
            EXPECT_EQ(address(p) % (2 * k_mib), 0u);
        }
        memset(p, 1, n);
        pixel_free(p);
    }
}

// Inside a scope, a released block serves the next request it fits: at
// least as large, at most twice, aligned as a fresh one would be. A block
// not handed back is still kept, so the fresh one lies elsewhere.
TEST(PixelMemory, ScopeHandsBackAKeptBlockThatFits)
{
    struct reuse_case {
        size_t kept;
        size_t asked;
        bool reused;
    };
    constexpr reuse_case k_cases[] = {
        {4 * k_mib, 4 * k_mib, true},
        {4 * k_mib, 3 * k_mib, true},
        {4 * k_mib, 5 * k_mib, false},       // too small
        {9 * k_mib, 4 * k_mib, false},       // more than twice the request
    };
    for (const reuse_case& c : k_cases) {
        SCOPED_TRACE(std::to_string(c.kept) + " kept, " + std::to_string(c.asked) + " asked");
        pixel_reuse_scope scope;
        unsigned char* first = pixel_memory(c.kept);
        ASSERT_NE(first, nullptr);
        const uintptr_t was = address(first);
        pixel_free(first);
        unsigned char* second = pixel_memory(c.asked);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(address(second) == was, c.reused);
        pixel_free(second);
    }
}

// A kept block from plain malloc is not handed out for a size that wants
// 2 MiB alignment.
TEST(PixelMemory, KeptBlockOfTheWrongAlignmentIsNotReused)
{
    pixel_reuse_scope scope;
    void* p = nullptr;
    ASSERT_EQ(posix_memalign(&p, 4096, 9 * k_mib + 4096), 0);
    // Make sure the block is not by chance on a 2 MiB boundary.
    if (address(p) % (2 * k_mib) == 0) {
        free(p);
        GTEST_SKIP() << "the allocator happened to align the block";
    }
    pixel_free(p);
    unsigned char* q = pixel_memory(9 * k_mib);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(address(q) % (2 * k_mib), 0u);
    pixel_free(q);
}

// Each thread keeps its own blocks: a block another thread keeps is still
// allocated, so a request of the same size elsewhere gets a different one.
// Nested scopes keep blocks until the outer one ends.
TEST(PixelMemory, KeptBlocksBelongToTheirThreadAndOuterScope)
{
    pixel_reuse_scope outer;
    uintptr_t kept = 0;
    {
        pixel_reuse_scope inner;
        unsigned char* p = pixel_memory(3 * k_mib);
        ASSERT_NE(p, nullptr);
        kept = address(p);
        pixel_free(p);
    }
    uintptr_t other = 0;
    std::thread([&] {
        pixel_reuse_scope scope;
        unsigned char* p = pixel_memory(3 * k_mib);
        other = address(p);
        pixel_free(p);
    }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, kept);
    unsigned char* again = pixel_memory(3 * k_mib);
    EXPECT_EQ(address(again), kept);
    pixel_free(again);
}
