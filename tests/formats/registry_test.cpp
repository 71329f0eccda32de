/*
 * Checks the tables that choose a reader or writer by file extension, without decoding or writing
 * a picture. Lookups are first compared with literal expectations, then both tables are walked and
 * each extension is looked up again to prove that it leads back to its own row. The last test
 * compares the writer table with the tests' own list in both directions, so an extension added to
 * only one of them fails.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "formats/registry.h"
#include "support/writer_table.h"

namespace {

struct route_case {
    const char* ext;
    const char* engine;
};

// Unknown extensions and the empty one fall back to ffmpeg, so this lookup has an answer for them
// too. "heics" shows that a known extension at the start of a longer one does not count.
TEST(ReaderForExt, RoutesEveryExtension)
{
    const route_case cases[] = {
        {"", "ffmpeg"},      {"jpg", "ffmpeg"},    {"tif", "ffmpeg"},  {"png", "ffmpeg"},
        {"heic", "libheif"}, {"heif", "libheif"},  {"avif", "libheif"}, {"hdr", "rgbe"},
        {"dng", "libraw"},   {"cr3", "libraw"},    {"3fr", "libraw"},   {"dcs", "libraw"},
        {"targa", "ffmpeg"}, {"pcx", "ffmpeg"},    {"xyz", "ffmpeg"},
        {"HEIC", "ffmpeg"},  // comparisons are exact: callers lower-case first
        {"heics", "ffmpeg"},
    };
    for (const auto& c : cases) EXPECT_STREQ(reader_for_ext(c.ext).engine, c.engine) << c.ext;
    for (const char* raw : {"3fr", "fff", "cr2", "cr3", "iiq", "nef", "arw", "raf", "dng", "rwl",
                            "orf", "sr2", "x3f", "rw2", "pef", "srw", "kdc", "dc2", "dcs"})
        EXPECT_STREQ(reader_for_ext(raw).engine, "libraw") << raw;
}

// Unlike the reader lookup, this one has no fallback: an unknown extension gives null, which
// callers must check. "hdr" can be read but has no writer.
TEST(WriterForExt, ComparesExactly)
{
    ASSERT_NE(writer_for_ext("targa"), nullptr);
    EXPECT_STREQ(writer_for_ext("targa")->ext, "targa");
    EXPECT_EQ(writer_for_ext("PNG"), nullptr);
    EXPECT_EQ(writer_for_ext("jpe"), nullptr);
    EXPECT_EQ(writer_for_ext(""), nullptr);
    EXPECT_EQ(writer_for_ext("hdr"), nullptr);
}

// Each extension is claimed once, in lower case, and every record is whole:
// a duplicated row would make routing depend on table order.
TEST(Registry, RecordsAreWholeAndExtensionsUnique)
{
    std::set<std::string> seen;
    const reader_list readers = readers_all();
    // Without this an empty table would skip the loop and pass.
    ASSERT_GT(readers.count, 0u);
    for (size_t i = 0; i < readers.count; ++i) {
        const reader& r = readers.rows[i];
        ASSERT_NE(r.load, nullptr);
        ASSERT_NE(r.exts, nullptr);
        // The extension list has no count; a null pointer ends it.
        for (const char* const* e = r.exts; *e; ++e) {
            EXPECT_TRUE(seen.insert(*e).second) << "read twice: " << *e;
            for (const char* p = *e; *p; ++p) EXPECT_FALSE(isupper(static_cast<unsigned char>(*p))) << *e;
            // Compares addresses, so the lookup must return this very row and not an equal one
            // elsewhere.
            EXPECT_EQ(&reader_for_ext(*e), &r) << *e;
        }
    }
    // Uniqueness holds within each table only; a reader and a writer may share an extension.
    seen.clear();
    const writer_list writers = writers_all();
    ASSERT_GT(writers.count, 0u);
    for (size_t i = 0; i < writers.count; ++i) {
        const writer& w = writers.rows[i];
        ASSERT_NE(w.save, nullptr) << w.ext;
        EXPECT_TRUE(seen.insert(w.ext).second) << "written twice: " << w.ext;
        EXPECT_EQ(writer_for_ext(w.ext), &w) << w.ext;
        // Rows are recognised as FFmpeg's by sharing the save function of row 0, so the first row
        // must remain an FFmpeg writer for the checks below to reach the right rows.
        if (w.save != writers.rows[0].save) continue;
        // Rows of the FFmpeg writer name their muxer and encoder.
        EXPECT_NE(w.muxer, nullptr) << w.ext;
        EXPECT_NE(w.encoder, nullptr) << w.ext;
    }
}

// The tests' writer table and the registry name the same writers, and agree
// on which keep transparency.
TEST(WriterTable, CoversExactlyTheRegistrysWriters)
{
    std::set<std::string> table;
    for (const writer_case& c : writer_cases()) {
        EXPECT_TRUE(table.insert(c.ext).second) << c.ext;
        const writer* row = writer_for_ext(c.ext);
        ASSERT_NE(row, nullptr) << c.ext << " is in the test table but not in the registry";
        EXPECT_EQ(row->alpha, c.keeps_alpha) << c.ext;
    }
    // The loop above finds test cases without a registry row; this one finds registry rows without
    // a test case.
    const writer_list writers = writers_all();
    for (size_t i = 0; i < writers.count; ++i)
        EXPECT_EQ(table.count(writers.rows[i].ext), 1u) << writers.rows[i].ext << " has no row in the test table";
}

}  // namespace
