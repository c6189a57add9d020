/*
 * Checks both functions on plain values, without touching the disk: names that pass, names that
 * are refused, and paths below, at, beside and above a root.
 */
#include "app/core/archive_entry_name.h"

#include <gtest/gtest.h>

namespace vorblen {
namespace {

TEST(ArchiveEntryName, KeepsNamesInsideTheFolderAndRefusesTheRest) {
    struct Case {
        const char* name;
        // A std::string, so that the NUL case can carry its explicit length of 3. Taken as a plain
        // literal, it would end at "a" and pass as a valid name.
        std::string raw;
        std::optional<std::string> clean;
    };
    const Case cases[] = {
        {"plain", "llama-server", "llama-server"},
        {"nested with backslashes", "bin\\lib\\a.so", "bin/lib/a.so"},
        {"folder entry keeps its slash", "bin/", "bin/"},
        {"dots inside names", "..a/b..", "..a/b.."},
        {"three dots", "a/.../b", "a/.../b"},
        {"non-ASCII bytes", "mod\xc3\xa8le", "mod\xc3\xa8le"},
        {"empty", "", std::nullopt},
        {"absolute", "/etc/passwd", std::nullopt},
        {"absolute with a backslash", "\\etc\\passwd", std::nullopt},
        {"parent", "../x", std::nullopt},
        {"parent at the end", "a/..", std::nullopt},
        {"current", "./a", std::nullopt},
        {"drive colon", "C:x", std::nullopt},
        {"control character", "a\tb", std::nullopt},
        {"NUL", std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cleanArchiveEntryName(c.raw), c.clean);
    }
}

TEST(ArchiveEntryName, InsideMeansStrictlyBelowTheRoot) {
    const std::filesystem::path root("/tmp/dest");
    EXPECT_TRUE(isInsideFolder(root, "/tmp/dest/a"));
    EXPECT_TRUE(isInsideFolder(root, "/tmp/dest/a/b"));
    EXPECT_FALSE(isInsideFolder(root, "/tmp/dest"));
    // A comparison by characters would accept this path, because "/tmp/dest" is a prefix of it; as
    // components, "destination" and "dest" differ.
    EXPECT_FALSE(isInsideFolder(root, "/tmp/destination/a"));
    EXPECT_FALSE(isInsideFolder(root, "/tmp"));
}

}  // namespace
}  // namespace vorblen
