/*
 * Checks the error text that set_error writes and pixmill_last_error reads: a new text replaces
 * the old one, and each thread has its own. Each test sets the slot before reading it on the main
 * thread, so none depends on what an earlier test left there.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/error.h"
#include "pixmill.h"

namespace {

TEST(ErrorSlot, SetReplacesAndCutsAt1023)
{
    set_error("first %d", 1);
    EXPECT_STREQ(pixmill_last_error(), "first 1");
    set_error("second");
    EXPECT_STREQ(pixmill_last_error(), "second");
    // The 2000 characters come back as their first 1023, with nothing to mark the cut.
    std::string big(2000, 'm');
    set_error("%s", big.c_str());
    EXPECT_EQ(std::string(pixmill_last_error()), big.substr(0, 1023));
    clear_error();
    EXPECT_STREQ(pixmill_last_error(), "");
    EXPECT_TRUE(error_is_empty());
}

TEST(ErrorSlot, EachThreadSeesOnlyItsOwn)
{
    set_error("main thread");
    std::string seen_fresh, seen_after;
    std::thread t([&] {
        seen_fresh = pixmill_last_error();
        set_error("worker thread");
        seen_after = pixmill_last_error();
    });
    t.join();
    EXPECT_EQ(seen_fresh, "");
    EXPECT_EQ(seen_after, "worker thread");
    EXPECT_STREQ(pixmill_last_error(), "main thread");
}

TEST(Version, IsOneZeroZeroAndLeavesSlotAlone)
{
    set_error("kept");
    EXPECT_STREQ(pixmill_version(), "1.0.0");
    EXPECT_STREQ(pixmill_last_error(), "kept");
    // The second read shows that reading does not empty the slot.
    EXPECT_STREQ(pixmill_last_error(), "kept");
}

}  // namespace
