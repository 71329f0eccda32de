/*
 * Runs nm on the built shared library and compares the dynamic symbols it defines with a fixed
 * list, in both directions: a listed name that is absent fails the test, and so does an extra one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The shared library must export the seven pixmill_ functions and nothing
// else of its own.
TEST(SharedLibrary, ExportsExactlyTheSevenFunctions)
{
    std::string cmd = std::string("nm -D --defined-only '") + PIXMILL_SHARED_LIB + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> defined;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        char addr[64], kind[8], name[900];
        // A defined symbol prints as address, kind and name; a line without all three is skipped.
        if (sscanf(line, "%63s %7s %899s", addr, kind, name) == 3) defined.insert(name);
    }
    ASSERT_EQ(pclose(p), 0);
    const std::set<std::string> want = {"pixmill_file",         "pixmill_probe",      "pixmill_formats",
                                        "pixmill_batch",        "pixmill_batch_status",
                                        "pixmill_last_error",   "pixmill_version"};
    for (const auto& w : want) EXPECT_TRUE(defined.count(w)) << w;
    for (const auto& s : defined) {
        if (want.count(s)) continue;
        ADD_FAILURE() << "unexpected exported symbol: " << s;
    }
}

}  // namespace
