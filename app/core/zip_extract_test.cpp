/*
 * Tests extractZipSync() by building small archives in memory with buildZip(), writing them to a
 * temporary folder and checking the returned names, the files on disk or the error. The fixture
 * gives each test its own folder; within one test the extractions share out(), so files from an
 * earlier call are still there for the next. Broken input goes through failureOf(), which turns a
 * FormatError into its message and lets other exceptions reach the test.
 */
#include "app/core/zip_extract.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/core/errors.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

using test::buildZip;
using test::ZipEntrySpec;

// The engine store's rule: top-level files that are libraries, the server, or licence texts.
bool keepEngineLike(const QString& name) {
    // Compared in lower case, so LICENSE-curl and License.txt both match "license". Only '/' marks
    // a nested name, so a name with backslashes counts as top-level unless they were turned into
    // slashes first.
    const QString lower = name.toLower();
    return !name.contains(QLatin1Char('/')) &&
           (lower.endsWith(QLatin1String(".dll")) || lower == QLatin1String("llama-server.exe") ||
            lower.startsWith(QLatin1String("license")));
}

bool keepAll(const QString&) {
    return true;
}

// Counts the entries of /proc/self/fd, so it works on Linux only. The descriptor opened for the
// listing is counted too; it adds one to every result, and only the difference between two calls
// means anything.
int openDescriptors() {
    return int(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

class ZipExtract : public ::testing::Test {
protected:
    QString archive(const std::string& bytes) {
        // A new number per archive, so a test that builds several does not write over the file of
        // an earlier one.
        const QString path = m_dir.filePath(QStringLiteral("archive-%1.zip").arg(++m_archives));
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the path is handed to the extractor.
        std::ofstream(QFile::encodeName(path).toStdString(), std::ios::binary) << bytes;
        return path;
    }
    QString out() const { return m_dir.filePath(QStringLiteral("out")); }
    std::string contents(const QString& name) const {
        // A missing file reads as an empty string, so a check for absence has to use exists().
        std::ifstream in(QFile::encodeName(out() + QLatin1Char('/') + name).toStdString(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool exists(const QString& name) const { return QFile::exists(out() + QLatin1Char('/') + name); }
    QStringList outFiles() const {
        QStringList files;
        // Throws when out() does not exist, so call it only after an extraction that wrote
        // something.
        for (const auto& e : std::filesystem::recursive_directory_iterator(QFile::encodeName(out()).toStdString())) {
            if (e.is_regular_file())
                files << QString::fromStdString(
                    e.path().lexically_relative(QFile::encodeName(out()).toStdString()).string());
        }
        // The iterator gives entries in no particular order; sorting makes the list comparable.
        files.sort();
        return files;
    }
    // The FormatError's message, or "" when the extraction succeeded.
    QString failureOf(const std::string& bytes, const ZipKeepFilter& keep = keepAll, std::uint64_t countedBefore = 0) {
        try {
            extractZipSync(archive(bytes), out(), keep, countedBefore);
            // An accepted archive gives the empty string, so a broken one that slips through fails
            // the comparison with its expected message.
            return {};
        } catch (const FormatError& e) {
            return e.message();
        }
    }

    QTemporaryDir m_dir;
    int m_archives = 0;
};

TEST_F(ZipExtract, ExtractsStoredAndDeflateEntriesInDirectoryOrder) {
    const std::string big(3 << 20, 'x');  // more than one read piece
    const auto names =
        extractZipSync(archive(buildZip({{.name = "ggml.dll", .data = big, .deflate = true},
                                         {.name = "LICENSE-curl", .data = "licence text"},
                                         {.name = "sub/", .data = ""},
                                         {.name = "llama-server.exe", .data = std::string(2 << 20, 'y')}})),
                       out(), keepEngineLike);
    // The order is that of the archive: a case-sensitive sort would put LICENSE-curl first,
    // because 'L' comes before 'g'.
    EXPECT_EQ(names, (QStringList{"ggml.dll", "LICENSE-curl", "llama-server.exe"}));
    EXPECT_EQ(contents("ggml.dll"), big);
    EXPECT_EQ(contents("LICENSE-curl"), "licence text");
    EXPECT_EQ(contents("llama-server.exe"), std::string(2 << 20, 'y'));
}

TEST_F(ZipExtract, KeepsOnlyWhatTheFilterWants) {
    const auto names = extractZipSync(archive(buildZip({{.name = "bin/llama-server.exe", .data = "nested"},
                                                        {.name = "License.txt", .data = "a"},
                                                        {.name = "LICENSE", .data = "b"},
                                                        {.name = "license-zlib.md", .data = "c"},
                                                        {.name = "readme.txt", .data = "skipped"},
                                                        {.name = "bin\\ggml.dll", .data = "nested too"}})),
                                      out(), keepEngineLike);
    // bin\ggml.dll has no '/' and ends in .dll, so keepEngineLike would keep it as written. Its
    // absence shows that the filter is asked about the name with slashes.
    EXPECT_EQ(names, (QStringList{"License.txt", "LICENSE", "license-zlib.md"}));
    // Sorted by character code, capitals come first: LICENSE before License.txt because 'I' is
    // less than 'i', and license-zlib.md last.
    EXPECT_EQ(outFiles(), (QStringList{"LICENSE", "License.txt", "license-zlib.md"}));
}

TEST_F(ZipExtract, WritesNestedEntriesWithBackslashesAsFolders) {
    const auto names = extractZipSync(archive(buildZip({{.name = "a\\b\\c.dll", .data = "deep"}})), out(), keepAll);
    // The returned name uses slashes as well, so callers can join it to the output folder without
    // converting it.
    EXPECT_EQ(names, QStringList{"a/b/c.dll"});
    EXPECT_EQ(contents("a/b/c.dll"), "deep");
}

TEST_F(ZipExtract, KeepsTheExecuteBitOfEntriesMadeOnUnix) {
    // The leading 0100000 in the modes is the Unix type of a regular file; the low nine bits are
    // the permissions. The entry without a mode is expected to come out as 0644.
    extractZipSync(archive(buildZip({{.name = "llama-server", .data = "#!", .unixMode = 0100755},
                                     {.name = "libggml.so", .data = "so", .unixMode = 0100644},
                                     {.name = "plain", .data = "p"}})),
                   out(), keepAll);
    const auto mode = [&](const char* name) {
        // Zeroed first, so a failed stat() yields mode 0 and the comparison fails instead of
        // reading garbage.
        struct stat info {};
        ::stat(QFile::encodeName(out() + QLatin1Char('/') + QLatin1String(name)).constData(), &info);
        return info.st_mode & 0777;
    };
    EXPECT_EQ(mode("llama-server"), 0755u);
    EXPECT_EQ(mode("libggml.so"), 0644u);
    EXPECT_EQ(mode("plain"), 0644u);
}

TEST_F(ZipExtract, RefusesBrokenArchivesWithTheirFormatError) {
    const std::string one = buildZip({{.name = "a.dll", .data = "abc"}});
    // The end record sits in the last 22 bytes of `one`; fields at 10 (count), 12 (size), 16 (offset).
    const auto patched = [&](std::size_t at, std::string bytes) {
        // Replaces bytes one for one, so the length stays the same. With at = 10 the change starts
        // 12 bytes before the end, which holds only because this archive has no comment after its
        // end record.
        std::string copy = one;
        copy.replace(copy.size() - 22 + at, bytes.size(), bytes);
        return copy;
    };
    std::string manyEntries;
    {
        // One more than the 4096 entries that are accepted; the names f0.dll to f4096.dll are all
        // different.
        std::vector<ZipEntrySpec> entries(4097);
        for (std::size_t i = 0; i < entries.size(); ++i)
            entries[i] = {.name = "f" + std::to_string(i) + ".dll", .data = ""};
        manyEntries = buildZip(entries);
    }
    // Exactly at the limit, and every entry has the same name, so the extraction must also accept
    // duplicates.
    std::string tooManyButBounded = buildZip(std::vector<ZipEntrySpec>(4096, {.name = "same.dll", .data = "x"}));
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // Patched numbers are little-endian: 00 00 01 00 is offset 65536, far past this small file,
    // and 02 00 claims two entries where the directory has one. Values with zero bytes need the
    // explicit length, or the string would end at the first zero. Count 0xFFFF is also above 4096,
    // so the zip64 check has to come before the entry limit. Name errors quote the name as stored,
    // backslashes included.
    const Case cases[] = {
        {"21 bytes", std::string(21, '\0'), "zip: too small"},
        {"22 bytes without signature", std::string(22, '\0'), "zip: no directory"},
        {"4097 entries", manyEntries, "zip: too many entries"},
        {"count 0xFFFF", patched(10, "\xFF\xFF"), "zip: zip64 not supported"},
        {"size 0xFFFFFFFF", patched(12, "\xFF\xFF\xFF\xFF"), "zip: zip64 not supported"},
        {"directory beyond the file", patched(16, std::string("\x00\x00\x01\x00", 4)), "zip: bad directory"},
        {"entry count beyond the directory", patched(10, std::string("\x02\x00", 2)), "zip: bad entry"},
        {"encrypted", buildZip({{.name = "a.dll", .data = "abc", .flags = 1}}), "zip: encrypted"},
        {"zip64 entry size", buildZip({{.name = "a.dll", .data = "abc", .declaredSize = 0xFFFFFFFF}}),
         "zip: zip64 not supported"},
        {"dot dot", buildZip({{.name = "../evil.dll", .data = "x"}}), "zip: bad name ../evil.dll"},
        {"dot dot with backslashes", buildZip({{.name = "a\\..\\..\\evil.dll", .data = "x"}}),
         "zip: bad name a\\..\\..\\evil.dll"},
        {"drive colon", buildZip({{.name = "C:evil.dll", .data = "x"}}), "zip: bad name C:evil.dll"},
        {"absolute", buildZip({{.name = "/etc/evil.dll", .data = "x"}}), "zip: bad name /etc/evil.dll"},
        {"control character", buildZip({{.name = "a\nb.dll", .data = "x"}}), "zip: bad name a\nb.dll"},
        {"dot segment", buildZip({{.name = "./a.dll", .data = "x"}}), "zip: bad name ./a.dll"},
        {"empty name", buildZip({{.name = "", .data = "x"}}), "zip: bad name "},
        {"method 12", buildZip({{.name = "a.dll", .data = "abc", .method = 12}}), "zip: method 12"},
        {"stored longer than declared", buildZip({{.name = "a.dll", .data = "abcd", .declaredSize = 3}}),
         "zip: entry too large"},
        {"stored shorter than declared", buildZip({{.name = "a.dll", .data = "ab", .declaredSize = 3}}),
         "zip: size mismatch"},
        {"deflate garbage", buildZip({{.name = "a.dll", .data = "\xFF\xFF\xFF\xFF", .method = 8}}),
         "zip: bad deflate data"},
    };
    const int descriptorsBefore = openDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One extraction per case, all into the same out() folder, so the messages must not depend
        // on what earlier cases left there.
        EXPECT_EQ(failureOf(c.bytes), QString::fromLatin1(c.message));
    }
    EXPECT_EQ(openDescriptors(), descriptorsBefore);  // the archive and the entry file are closed
    // The limit is on entries, not on a directory of exactly 4096.
    EXPECT_EQ(failureOf(tooManyButBounded), QString());
}

TEST_F(ZipExtract, RefusesABadLocalHeaderOrTruncatedData) {
    std::string bytes = buildZip({{.name = "a.dll", .data = "abcdef"}});
    std::string badLocal = bytes;
    // Byte 0 is the 'P' of the first local header's signature. The directory at the end stays
    // intact, so the damage shows only when the entry itself is opened.
    badLocal[0] = 'X';
    EXPECT_EQ(failureOf(badLocal), QStringLiteral("zip: bad local header"));

    // The directory claims more compressed data than the file holds.
    std::string truncated = bytes;
    const std::size_t central = truncated.find("PK\x01\x02");
    // Offset 20 of a central header is the compressed size; 00 00 10 00 is 0x100000, or 1 MiB, for
    // an entry of six bytes. The declared size stays 6, so the missing data is what has to be
    // noticed.
    truncated.replace(central + 20, 4, std::string("\x00\x00\x10\x00", 4));
    EXPECT_EQ(failureOf(truncated), QStringLiteral("zip: truncated entry"));
}

TEST_F(ZipExtract, AnInflateBombFailsAndItsFileIsRemovedButEarlierFilesStay) {
    const std::string bomb(1 << 22, '\0');  // 4 MiB of zeros, a few KiB compressed
    // The declared size of 1024 is the bound: inflating has to stop once the output passes it,
    // without trusting the compressed data to end.
    const QString message =
        failureOf(buildZip({{.name = "first.dll", .data = "kept"},
                            {.name = "bomb.dll", .data = bomb, .deflate = true, .declaredSize = 1024}}));
    EXPECT_EQ(message, QStringLiteral("zip: entry too large"));
    EXPECT_FALSE(exists(QStringLiteral("bomb.dll")));
    // A failed extraction is not rolled back as a whole: only the entry being written is removed,
    // so a caller must expect earlier files in the folder.
    EXPECT_EQ(contents("first.dll"), "kept");
}

// The limit is 6,442,450,944 bytes. Passing 6 GiB minus 10 as the count so far leaves room for ten
// bytes, so the edge is tested without large files. In the last case the skipped entry declares
// 4,026,531,840 bytes, yet the one-byte x.dll still fits, ending exactly at the limit.
TEST_F(ZipExtract, TheSizeLimitPassesAtSixGibAndFailsOneByteLaterBeforeWriting) {
    const std::uint64_t sixGib = 6ull << 30;
    const std::string tenBytes = "0123456789";
    // Kept sizes before this archive's entries take the total to 10 bytes under the limit.
    EXPECT_EQ(failureOf(buildZip({{.name = "a.dll", .data = tenBytes}}), keepAll, sixGib - 10), QString());
    EXPECT_EQ(contents("a.dll"), tenBytes);

    // Eleven bytes make the total 6 GiB plus one.
    EXPECT_EQ(failureOf(buildZip({{.name = "b.dll", .data = tenBytes + "!"}}), keepAll, sixGib - 10),
              QStringLiteral("zip: too large"));
    EXPECT_FALSE(exists(QStringLiteral("b.dll")));

    // Skipped entries do not count.
    EXPECT_EQ(failureOf(buildZip({{.name = "skipped.txt", .data = "", .declaredSize = 0xF0000000},
                                  {.name = "x.dll", .data = "x"}}),
                        keepEngineLike, sixGib - 1),
              QString());
}

// 65535 is the longest comment a 16-bit length can state, so the 22-byte end record starts 65,557
// bytes before the end of the file. A search over a shorter tail would miss it.
TEST_F(ZipExtract, FindsTheDirectoryBehindALongComment) {
    const auto names =
        extractZipSync(archive(buildZip({{.name = "a.dll", .data = "abc"}}, std::string(65535, 'c'))), out(), keepAll);
    EXPECT_EQ(names, QStringList{"a.dll"});
}

TEST_F(ZipExtract, AMissingArchiveIsAFileSystemError) {
    // failureOf() catches FormatError only, so this error is checked directly.
    EXPECT_THROW(extractZipSync(m_dir.filePath(QStringLiteral("absent.zip")), out(), keepAll), FileSystemError);
}

}  // namespace
}  // namespace vorblen
