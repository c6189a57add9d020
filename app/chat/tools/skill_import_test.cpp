// Skill imports into real folders from archives that tests/support/zip_writer.h builds (every
// header field falsifiable) and from real folders: what is installed where, the refusals and
// their texts, hostile names and bombs, and that a failure leaves the folders as they were.
#include "app/chat/tools/skill_import.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/chat/tools/skill_library.h"
#include "app/core/errors.h"
#include "app/core/raw_inflate.h"
#include "tests/support/qt_print.h"
#include "tests/support/task_failure.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

using test::ZipEntrySpec;

// The smallest SKILL.md that installs. Tests rely on its fixed description "Imported." and its
// body "Do it.".
std::string skillText(const std::string& name) {
    return "---\nname: " + name + "\ndescription: Imported.\n---\nDo it.\n";
}

// The one-byte default serves tests that care only about names. A name ending in "/" makes a
// folder entry.
ZipEntrySpec storedEntry(std::string name, std::string data = "x") {
    return ZipEntrySpec{.name = std::move(name), .data = std::move(data)};
}

// Here the data are really compressed. Specs that set only .method = 8 instead keep their bytes as
// they are and merely claim to be deflated.
ZipEntrySpec deflatedEntry(std::string name, std::string data) {
    return ZipEntrySpec{.name = std::move(name), .data = std::move(data), .deflate = true};
}

// Overwrites in place, low byte first as ZIP stores numbers, so the archive keeps its length and
// all other offsets stay right.
void set16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char(value >> 8);
}

void set32(std::string& bytes, std::size_t at, std::uint32_t value) {
    set16(bytes, at, std::uint16_t(value & 0xFFFF));
    set16(bytes, at + 2, std::uint16_t(value >> 16));
}

std::uint32_t get32(const std::string& bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// The first central record of an archive without a comment.
std::size_t centralAt(const std::string& zip) {
    // Without a comment the end record is the last 22 bytes, and the directory's offset is stored
    // 16 bytes into it.
    return get32(zip, zip.size() - 22 + 16);
}

// A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
void putImportFile(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Every entry under the folder with its kind and, for a link, its target; links not followed.
QStringList treeListing(const QString& folder) {
    QStringList lines;
    // Hidden makes a left-over ".import-" folder visible, and System brings in broken links and
    // special files.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = QDir(folder).relativeFilePath(path);
        // Asked first because isDir() follows links and would list a link to a folder as a folder.
        if (info.isSymLink()) {
            lines << relative + QStringLiteral(" -> ") + info.symLinkTarget();
        } else {
            lines << relative + (info.isDir() ? QStringLiteral("/") : QStringLiteral(" %1").arg(info.size()));
        }
    }
    // Folder iteration has no fixed order, and two listings must compare equal when nothing
    // changed.
    lines.sort();
    return lines;
}

// The files of an installed skill, relative to its folder.
QStringList installedFiles(const QString& folder) {
    QStringList files;
    // Folders are not listed themselves, so an unwanted empty one would not show up here.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Each test gets its own empty root. The "skills" folder is not made in advance, so a first import
// also has to create it.
class SkillImport : public ::testing::Test {
protected:
    QString skills() const { return m_root.filePath("skills"); }

    // The failure's text ("no error" when it installed); on failure the root must be unchanged.
    std::string importFails(const std::string& zip) {
        // Covers the whole root and not just the skills folder, so a file written outside it would
        // show too.
        const QStringList before = treeListing(m_root.path());
        const std::string failure =
            test::failureText([&] { (void)importSkillZip(skills(), QByteArray::fromStdString(zip)); });
        // A successful import is meant to change the root, so the comparison is made only after a
        // failure.
        if (failure != "no error") {
            EXPECT_EQ(treeListing(m_root.path()), before);
        }
        return failure;
    }

    QTemporaryDir m_root;
};

// One row of the table: the archive's entries, the expected folder name and the expected files.
// The files must be in sorted order, because installedFiles sorts its result; capitals come before
// small letters.
struct Installed {
    const char* name;
    std::vector<ZipEntrySpec> entries;
    QString folder;
    QStringList files;
};

// Every row goes through the whole import, so it checks name cleaning, prefix removal and skipping
// together. In the first row "outside.md" lies beside the skill's folder and must vanish; in the
// last one SKILL.md at the top wins, and "a/SKILL.md" is installed as an ordinary file.
TEST_F(SkillImport, InstallsTheSkillFolderOfAnArchive) {
    const std::string report = skillText("Report Writer!");
    const Installed cases[] = {
        {"the one first-level folder",
         {storedEntry("Report Skill/"), storedEntry("Report Skill/SKILL.md", report),
          storedEntry("Report Skill/ref/a.md", "A"), storedEntry("outside.md", "not installed")},
         "report-writer",
         {"SKILL.md", "ref/a.md"}},
        {"ideographs kept", {storedEntry("SKILL.md", skillText("数据 分析"))}, "数据-分析", {"SKILL.md"}},
        {"nothing left of the name", {storedEntry("SKILL.md", skillText("!!!"))}, "skill", {"SKILL.md"}},
        {"leading ./ removed",
         {storedEntry("././SKILL.md", skillText("Dots")), storedEntry("./a.md", "A")},
         "dots",
         {"SKILL.md", "a.md"}},
        {"left out without error",
         {storedEntry("SKILL.md", skillText("Quiet")), storedEntry(".git/config"), storedEntry("node_modules/m/i.js"),
          storedEntry("src/.env"), storedEntry("__pycache__/x.pyc"), storedEntry("venv/bin/python"),
          storedEntry("src/main.py")},
         "quiet",
         {"SKILL.md", "src/main.py"}},
        {"backslashes are separators",
         {storedEntry("SKILL.md", skillText("Win")), storedEntry("docs\\a.md", "A")},
         "win",
         {"SKILL.md", "docs/a.md"}},
        {"deflated entries",
         {deflatedEntry("SKILL.md", skillText("Packed")), deflatedEntry("big.md", std::string(100'000, 'z'))},
         "packed",
         {"SKILL.md", "big.md"}},
        {"top level before a folder's",
         {storedEntry("SKILL.md", skillText("Top")), storedEntry("a/SKILL.md", skillText("Sub"))},
         "top",
         {"SKILL.md", "a/SKILL.md"}},
    };
    for (const Installed& c : cases) {
        SCOPED_TRACE(c.name);
        // A root per row keeps the names free of numbers and lets the check below expect exactly
        // one entry.
        QTemporaryDir root;
        const QString folder = root.filePath("skills");
        const Skill skill = importSkillZip(folder, QByteArray::fromStdString(test::buildZip(c.entries)));
        EXPECT_EQ(skill.id, c.folder);
        EXPECT_EQ(skill.installedPath, folder + u'/' + c.folder);
        // Hidden entries are included, so a temporary folder left behind by a successful import
        // would fail this.
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{c.folder});
        EXPECT_EQ(installedFiles(folder + u'/' + c.folder), c.files);
    }
}

// The returned record was loaded from the temporary folder and the library's from the final place.
// Their equality shows that no trace of the temporary path remains in the result.
TEST_F(SkillImport, TheInstalledSkillIsTheLibrarysRecord) {
    const Skill skill = importSkillZip(
        skills(), QByteArray::fromStdString(
                      test::buildZip({storedEntry("s/SKILL.md", skillText("Report Writer")),
                                      storedEntry("s/ref/a.md", "A"), storedEntry("s/scripts/run.sh", "echo")})));
    EXPECT_EQ(skill.name, QStringLiteral("Report Writer"));
    EXPECT_EQ(skill.description, QStringLiteral("Imported."));
    EXPECT_EQ(skill.instructions, QStringLiteral("Do it."));
    // SKILL.md itself is not among the listed files.
    EXPECT_EQ(skill.files, (QStringList{"ref/a.md", "scripts/run.sh"}));
    EXPECT_TRUE(skill.hasScripts);
    const std::vector<Skill> library = loadSkillLibrary(skills());
    // Has to be an ASSERT, since the next line reads the first element.
    ASSERT_EQ(library.size(), 1u);
    EXPECT_EQ(library[0], skill);
    QFile installed(skills() + "/report-writer/ref/a.md");
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), "A");
}

TEST_F(SkillImport, RefusesWithTheTextOfTheCause) {
    const std::string ok = skillText("Fine");
    std::string many;
    {
        std::vector<ZipEntrySpec> files{storedEntry("SKILL.md", ok), storedEntry("docs/")};
        // SKILL.md and f1.md to f399.md make exactly 400 files; the entry "docs/" is not counted.
        for (int i = 1; i < kSkillMaxFiles; ++i) files.push_back(storedEntry("f" + std::to_string(i) + ".md"));
        many = test::buildZip(files);
        // This import succeeds and leaves a folder "fine" in the root. The cases below are
        // compared with the state just before each of them, so that does no harm.
        EXPECT_EQ(importFails(many), "no error") << "400 files and a folder entry are within the limits";
        files.push_back(storedEntry("one-more.md"));
        many = test::buildZip(files);
    }
    struct Case {
        const char* name;
        std::string zip;
        std::string failure;
    };
    // Each row breaks one rule. For the joint limit, a.md really holds 6 MiB of zeros and b.md
    // only claims 6 MiB, so the sum of 12 MiB is refused before b.md is inflated. The 70,000 "z"
    // are more than the 65,557 bytes in which an end record is sought. Stored sizes of 2 and 3
    // differ, so that entry counts as unsupported.
    const Case cases[] = {
        {"401 files", many, "too large"},
        {"declared over 10 MiB",
         test::buildZip(
             {storedEntry("SKILL.md", ok), ZipEntrySpec{.name = "a.md", .data = "x", .declaredSize = 10'485'761}}),
         "too large"},
        {"declared together over 10 MiB",
         test::buildZip({deflatedEntry("a.md", std::string(6u << 20, '\0')),
                         ZipEntrySpec{.name = "b.md", .data = "x", .declaredSize = 6u << 20, .method = 8}}),
         "too large"},
        {"two first-level skills", test::buildZip({storedEntry("a/SKILL.md", ok), storedEntry("b/SKILL.md", ok)}),
         "no SKILL.md"},
        {"too deep", test::buildZip({storedEntry("a/b/SKILL.md", ok)}), "no SKILL.md"},
        {"names are case-sensitive", test::buildZip({storedEntry("skill.md", ok)}), "no SKILL.md"},
        {"skipped folders hold no skill", test::buildZip({storedEntry(".hidden/SKILL.md", ok)}), "no SKILL.md"},
        {"no archive at all", std::string(70'000, 'z'), "no SKILL.md"},
        {"shorter than an end record", "PK\x05\x06", "no SKILL.md"},
        {"not UTF-8", test::buildZip({storedEntry("SKILL.md", "---\nname: Caf\xe9\n---\n")}), "SKILL.md must be UTF-8"},
        {"no front matter", test::buildZip({storedEntry("SKILL.md", "name: x\n")}), "no name"},
        {"a blank name", test::buildZip({storedEntry("SKILL.md", "---\nname:   \n---\n")}), "no name"},
        {"duplicate", test::buildZip({storedEntry("SKILL.md", ok), storedEntry("a.md"), storedEntry("a.md")}),
         "duplicate ZIP entry"},
        {"stored with two sizes",
         test::buildZip({storedEntry("SKILL.md", ok), ZipEntrySpec{.name = "a.md", .data = "xx", .declaredSize = 3}}),
         "unsupported ZIP entry"},
        {"another method", test::buildZip({ZipEntrySpec{.name = "SKILL.md", .data = ok, .method = 12}}),
         "unsupported ZIP entry"},
        {"inflates past its size",
         test::buildZip({ZipEntrySpec{.name = "SKILL.md", .data = ok, .deflate = true, .declaredSize = 10}}),
         "invalid ZIP size"},
        {"inflates short of its size",
         test::buildZip({ZipEntrySpec{.name = "SKILL.md", .data = ok, .deflate = true, .declaredSize = 1000}}),
         "invalid ZIP size"},
        {"archive over 20 MiB", std::string(kSkillArchiveMaxBytes + 1, '\0'), "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(importFails(c.zip), c.failure);
    }
    // What the decoder itself refuses keeps its own error.
    EXPECT_EQ(importFails(test::buildZip(
                  {ZipEntrySpec{.name = "SKILL.md", .data = "\xff\xff\xff\xff", .declaredSize = 20, .method = 8}})),
              "FormatException: inflate: bad data");
}

// One sound archive is damaged in a single field per case, and each text shows which check caught
// it. With only one entry, the local header is at offset 0 and the directory follows the entry's
// data.
TEST_F(SkillImport, RefusesDamagedArchiveStructures) {
    const std::string zip = test::buildZip({storedEntry("SKILL.md", skillText("Fine"))});
    const std::size_t central = centralAt(zip);
    const std::size_t end = zip.size() - 22;
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        std::string failure;
    };
    // The edges are hit by one byte where possible: a comment length of 1 puts the next record one
    // past the end record, and a local offset of central - 29 makes the 30-byte header end one
    // byte inside the directory. With 65,535 claimed entries the first record is read normally and
    // the second no longer fits.
    const Case cases[] = {
        {"directory past the end record", [&](std::string& z) { set32(z, end + 16, std::uint32_t(end - 10)); },
         "invalid ZIP directory"},
        {"directory signature", [&](std::string& z) { z[central] = 'X'; }, "invalid ZIP directory"},
        {"65,535 entries in a short archive", [&](std::string& z) { set16(z, end + 10, 65'535); },
         "invalid ZIP directory"},
        {"name past the end record", [&](std::string& z) { set16(z, central + 28, 200); }, "invalid ZIP entry"},
        {"comment past the end record", [&](std::string& z) { set16(z, central + 32, 1); }, "invalid ZIP entry"},
        {"local header signature", [&](std::string& z) { z[0] = 'X'; }, "invalid ZIP header"},
        {"local header past the directory",
         [&](std::string& z) { set32(z, central + 42, std::uint32_t(central - 29)); }, "invalid ZIP header"},
        {"data into the directory", [&](std::string& z) { set32(z, central + 20, std::uint32_t(central)); },
         "invalid ZIP contents"},
        {"local name past the directory", [&](std::string& z) { set16(z, 26, std::uint16_t(central)); },
         "invalid ZIP contents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so that damage does not add up.
        std::string damaged = zip;
        c.damage(damaged);
        EXPECT_EQ(importFails(damaged), c.failure);
    }
    // The undamaged archive installs, so the refusals above come from the damage alone.
    EXPECT_EQ(importFails(zip), "no error");
}

// Each name is tried at the top level and inside the skill's folder, and either way it must be
// refused before anything is written.
TEST_F(SkillImport, HostileNamesWriteNothingAnywhere) {
    const std::string ok = skillText("Fine");
    // Covers each rule of the segment check: climbing up, an empty segment, a trailing dot or
    // space, a colon and control characters. Names with a NUL need an explicit length, or the
    // string would end at it. "a\x01" is split from "b.md" because the hex escape would otherwise
    // take in the "b".
    const std::string names[] = {
        "../x.md",
        "/x.md",
        "a//b.md",
        "a./b.md",
        "a /b.md",
        "c:/x.md",
        "a\\..\\b.md",
        "..",
        "a/.",
        "x/../../y.md",
        std::string("..\0x/a.md", 9),
        std::string("a\0.md", 5),
        "a\x01"
        "b.md",
        "tab\t/b.md",
        "a\x7f.md",
    };
    // Something installed before must stay as it was.
    ASSERT_EQ(importFails(test::buildZip({storedEntry("SKILL.md", ok)})), "no error");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(importFails(test::buildZip({storedEntry("SKILL.md", ok), storedEntry(name, "payload")})),
                  "unsafe path");
        // Below "s/" the absolute "/x.md" turns into "s//x.md" and is refused for its empty
        // segment instead of its leading slash.
        EXPECT_EQ(importFails(test::buildZip({storedEntry("s/SKILL.md", ok), storedEntry("s/" + name, "payload")})),
                  "unsafe path");
    }
    // Only the earlier install is left, its SKILL.md still of the same size.
    EXPECT_EQ(treeListing(skills()), (QStringList{"fine/", "fine/SKILL.md " + QString::number(ok.size())}));
}

// The mode 0120777 marks the entry as a symbolic link. The reader never looks at the mode, so the
// link's target text is written as ordinary file contents.
TEST_F(SkillImport, ALinkEntryBecomesAPlainFile) {
    const Skill skill = importSkillZip(
        skills(), QByteArray::fromStdString(test::buildZip(
                      {storedEntry("SKILL.md", skillText("Links")),
                       ZipEntrySpec{.name = "escape.md", .data = "../../../etc/passwd", .unixMode = 0120777}})));
    struct stat info {};
    // lstat looks at the entry itself; stat would follow a link and hide it.
    ASSERT_EQ(lstat(QFile::encodeName(*skill.installedPath + "/escape.md").constData(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

// A file, a dangling link and an empty folder occupy numbers 3, 4 and 5, so the third import has
// to pass all of them and take 6.
TEST_F(SkillImport, ATakenNameMovesOnAndNothingIsReplaced) {
    const QByteArray zip =
        QByteArray::fromStdString(test::buildZip({storedEntry("SKILL.md", skillText("Report Writer"))}));
    EXPECT_EQ(importSkillZip(skills(), zip).id, QStringLiteral("report-writer"));
    EXPECT_EQ(importSkillZip(skills(), zip).id, QStringLiteral("report-writer-2"));
    putImportFile(skills() + "/report-writer-3", "a file");
    // The target does not exist, so a check that follows links would take this name for free.
    ASSERT_EQ(symlink("nowhere", QFile::encodeName(skills() + "/report-writer-4").constData()), 0);
    // A plain rename would replace an empty folder without an error, which makes this the case
    // that needs the no-replace rename.
    ASSERT_TRUE(QDir().mkpath(skills() + "/report-writer-5"));  // an empty folder is taken too
    EXPECT_EQ(importSkillZip(skills(), zip).id, QStringLiteral("report-writer-6"));
    EXPECT_EQ(QFileInfo(skills() + "/report-writer-4").symLinkTarget().endsWith("nowhere"), true);
    EXPECT_TRUE(QDir(skills() + "/report-writer-5").isEmpty());
}

// The threads race for the same names. One that loses a name moves on to the next number, so six
// imports fill "same" to "same-6" without a gap.
TEST_F(SkillImport, ImportsOfOneNameAtOnceEndInSeparateFolders) {
    const QByteArray zip = QByteArray::fromStdString(test::buildZip({storedEntry("SKILL.md", skillText("Same"))}));
    constexpr int kImports = 6;
    // Sized in advance so that each thread writes only its own element and no lock is needed.
    std::vector<std::string> ids(kImports);
    std::vector<std::thread> threads;
    for (int i = 0; i < kImports; ++i) {
        threads.emplace_back([&, i] {
            // An exception that left the thread function would end the whole program; as text it
            // shows up in the comparison instead.
            try {
                ids[i] = importSkillZip(skills(), zip).id.toStdString();
            } catch (const std::exception& error) {
                ids[i] = std::string("failed: ") + error.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Which thread gets which number is open, only the set of names is fixed.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"same", "same-2", "same-3", "same-4", "same-5", "same-6"}));
    // All six must load as skills, so none was left half written.
    EXPECT_EQ(loadSkillLibrary(skills()).size(), std::size_t(kImports));
}

TEST_F(SkillImport, AFailedWriteRemovesTheTemporaryFolder) {
    // "a" is a file and a folder at once: the second write cannot be made.
    const std::string zip =
        test::buildZip({storedEntry("SKILL.md", skillText("Clash")), storedEntry("a", "file"), storedEntry("a/b.md")});
    // An import creates the skills folder before it writes and does not remove it after a failure.
    // Made in advance, it does not disturb the before and after comparison in importFails.
    ASSERT_TRUE(QDir().mkpath(skills()));
    // rfind from position 0 tests for a prefix; the rest of the text depends on the path and on
    // the system's error message. The actual failure is mkdir on "a", which already exists as a
    // file.
    EXPECT_EQ(importFails(zip).rfind("FileSystemException: ", 0), 0u);
    EXPECT_TRUE(QDir(skills()).isEmpty());
}

// Feeds 8 MiB of zeros to sinks that declare far less. The exception thrown in the sink has to
// come out through the decoder, and the sink must never hold more than it declared, not even for a
// moment.
TEST(SkillZip, InflatedOutputNeverPassesTheDeclaredSize) {
    const std::string bomb = test::rawDeflate(std::string(8 << 20, '\0'), 9);
    // 65,537 is one byte more than 64 KiB, the piece size the importer hands to the decoder.
    for (const qsizetype declared : {qsizetype(0), qsizetype(1000), qsizetype(65'537)}) {
        SCOPED_TRACE(declared);
        InflatedSkillFile sink(declared);
        qsizetype largest = 0;
        const std::string failure = test::failureText<SkillImportFailure>([&] {
            rawInflate(
                QByteArrayView(bomb.data(), qsizetype(bomb.size())),
                [&](const unsigned char* data, std::size_t size) {
                    sink.add(data, size);
                    // Reached only when add() returned, so it records the largest size that was
                    // ever accepted.
                    largest = std::max(largest, sink.size());
                },
                1024);
        });
        EXPECT_EQ(failure, "invalid ZIP size");
        EXPECT_LE(largest, declared);
        EXPECT_LE(sink.size(), declared);
    }
    // Declared over the limit: refused before a byte is inflated (the data are not even deflate).
    const std::string huge =
        test::buildZip({ZipEntrySpec{.name = "SKILL.md", .data = "\xff\xff", .declaredSize = 10'485'761, .method = 8}});
    // "too large" and not a decoder error shows that the size check came first.
    EXPECT_EQ(test::failureText([&] { (void)readZip(QByteArray::fromStdString(huge)); }), "too large");
}

// The pointers are compared with the caller's own buffer: passing a QByteArray shares its data, so
// a stored entry must point into it. "dir/" gives no file, hence two and not three.
TEST(SkillZip, StoredEntriesAreViewsOfTheArchive) {
    const QByteArray zip = QByteArray::fromStdString(test::buildZip(
        {storedEntry("a.md", "stored text"), deflatedEntry("b.md", "deflated text"), storedEntry("dir/")}));
    const SkillFiles files = readZip(zip);
    ASSERT_EQ(files.files.size(), 2u);
    EXPECT_EQ(files.files[0].first, QStringLiteral("a.md"));
    EXPECT_EQ(files.files[0].second, "stored text");
    EXPECT_GE(files.files[0].second.constData(), zip.constData());
    EXPECT_LT(files.files[0].second.constData(), zip.constData() + zip.size());
    EXPECT_EQ(files.files[1].second, "deflated text");
    EXPECT_TRUE(skipSkillEntry(QStringLiteral(".env")));
    EXPECT_TRUE(skipSkillEntry(QStringLiteral("node_modules")));
    // Only whole segments match, so a name that is merely part of a skipped one stays in.
    EXPECT_FALSE(skipSkillEntry(QStringLiteral("modules")));
}

// ---- folders ----

TEST_F(SkillImport, ImportsAFolderWithoutItsLinksAndHiddenParts) {
    // SKILL.md lies one level down, so the import must find "inner" by itself. The installed name
    // comes from SKILL.md and not from "My Folder" or "inner".
    const QString source = m_root.filePath("source/My Folder");
    putImportFile(source + "/inner/SKILL.md", QByteArray::fromStdString(skillText("Folder Skill")));
    putImportFile(source + "/inner/docs/a.md", "A");
    putImportFile(source + "/inner/.git/HEAD", "ref");
    putImportFile(source + "/inner/node_modules/m.js", "m");
    putImportFile(m_root.filePath("secret.md"), "outside the folder");
    ASSERT_EQ(symlink(QFile::encodeName(m_root.filePath("secret.md")).constData(),
                      QFile::encodeName(source + "/inner/docs/linked.md").constData()),
              0);
    // Points back to the parent folder; an import that followed it would go round without end.
    ASSERT_EQ(symlink("..", QFile::encodeName(source + "/inner/up").constData()), 0);
    // Opening a pipe for reading waits for a writer, so the import must recognise its kind before
    // opening it.
    ASSERT_EQ(mkfifo(QFile::encodeName(source + "/inner/pipe").constData(), 0600), 0);
    const Skill skill = importSkillFolder(skills(), source);
    EXPECT_EQ(skill.id, QStringLiteral("folder-skill"));
    // The exact list shows that the links, the pipe, ".git" and "node_modules" all stayed out.
    EXPECT_EQ(installedFiles(skills() + "/folder-skill"), (QStringList{"SKILL.md", "docs/a.md"}));
}

TEST_F(SkillImport, AFolderHasTheLimitsOfAnArchive) {
    const QString many = m_root.filePath("many");
    putImportFile(many + "/SKILL.md", QByteArray::fromStdString(skillText("Many")));
    // With SKILL.md this makes exactly 400 files, the most that is allowed; the hidden file added
    // next must not count as number 401.
    for (int i = 1; i < kSkillMaxFiles; ++i) putImportFile(many + QStringLiteral("/f%1.md").arg(i), "x");
    putImportFile(many + "/.hidden.md", "skipped, not counted");
    EXPECT_EQ(importSkillFolder(skills(), many).id, QStringLiteral("many"));
    putImportFile(many + "/one-more.md", "x");
    EXPECT_EQ(test::failureText([&] { (void)importSkillFolder(skills(), many); }), "too large");

    const QString big = m_root.filePath("big");
    putImportFile(big + "/SKILL.md", QByteArray::fromStdString(skillText("Big")));
    // 6 MiB and 5 MiB each fit alone but exceed 10 MiB together, so the refusal comes at the
    // second one, whichever order the folder is listed in.
    putImportFile(big + "/a.bin", QByteArray(6 << 20, 'a'));
    putImportFile(big + "/b.bin", QByteArray(5 << 20, 'b'));
    EXPECT_EQ(test::failureText([&] { (void)importSkillFolder(skills(), big); }), "too large");
    // The refused imports left nothing behind, not even a hidden temporary folder.
    EXPECT_EQ(QDir(skills()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"many"});
}

// ---- the fuzz harnesses' seeds ----

template <typename Read>
void replaySkillSeeds(const char* name, Read read) {
    // The macro must be a string literal set by the build, since it is joined with the path at
    // compile time.
    const QDir seeds(QStringLiteral(VORBLEN_TOOLS_SOURCE_DIR "/fuzz_seeds/") + QLatin1String(name));
    const QStringList files = seeds.entryList(QDir::Files, QDir::Name);
    // Without this check a missing or empty seed folder would let the test pass without reading
    // anything.
    ASSERT_FALSE(files.isEmpty()) << seeds.path().toStdString();
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        QFile input(seeds.filePath(file));
        ASSERT_TRUE(input.open(QIODevice::ReadOnly));
        // The reader must catch the refusals it expects; any other exception fails the test, with
        // the seed's name in the trace.
        read(input.readAll());
    }
}

// A refusal and a decoder error are both valid outcomes for a damaged archive. What matters is
// that reading ends in one of them or in a list of files.
TEST(SkillFuzzSeeds, ArchivesGiveFilesOrARefusal) {
    replaySkillSeeds("skill_zip", [](const QByteArray& bytes) {
        try {
            (void)readZip(bytes);
        } catch (const SkillImportFailure&) {
        } catch (const FormatError&) {
        }
    });
}

TEST(SkillFuzzSeeds, MarkdownParses) {
    // There is no catch here: the parser has to cope with any text without throwing. Bytes that
    // are not UTF-8 reach it as replacement characters, and the result itself is not checked.
    replaySkillSeeds("skill_md", [](const QByteArray& bytes) { (void)parseSkillMd(QString::fromUtf8(bytes)); });
}

}  // namespace
}  // namespace vorblen
