// The skill library on real folders in a temporary directory: SKILL.md's forms, loading one skill
// and the library, the switches of "skills.json", the shared form and the host's source.
#include "app/chat/tools/skill_library.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/core/errors.h"
#include "app/core/json_value.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

// ASSERT_* needs a void function and returns only from this helper, so a failure here is recorded
// while the calling test runs on. Missing parent folders are made first, so "docs/guide.md" needs
// no setup, and a file already there is replaced.
void putLibraryFile(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // `file` closes when the helper returns, which flushes the bytes before the caller reads the
    // path.
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The values go in unescaped, so padding given by a test reaches the parser as it stands. An empty
// description leaves the whole key out rather than writing an empty one.
QByteArray skillMarkdown(const QString& name, const QString& description = {}, const QString& body = {}) {
    QString text = QStringLiteral("---\nname: ") + name + u'\n';
    if (!description.isEmpty()) text += QStringLiteral("description: ") + description + u'\n';
    return (text + QStringLiteral("---\n") + body).toUtf8();
}

// Keeps the order of the vector, so one comparison checks both which skills were loaded and how
// they were sorted.
QStringList idsOf(const std::vector<Skill>& skills) {
    QStringList ids;
    for (const Skill& skill : skills) ids << skill.id;
    return ids;
}

// Every test gets its own temporary directory, deleted with the fixture. The skills folder in it
// is not made up front: it appears with the first file put there, or with the first switch
// written.
class SkillFolder : public ::testing::Test {
protected:
    QString path(const QString& relative) const { return m_root.filePath(relative); }
    QString skills() const { return path(QStringLiteral("skills")); }
    // `id` is the folder's name and so the skill's id; the displayed name comes from the markdown
    // and may differ, as with the folder "zeta" whose skill is named "alpha".
    void addSkill(const QString& id, const QByteArray& markdown) {
        putLibraryFile(skills() + u'/' + id + "/SKILL.md", markdown);
    }

    QTemporaryDir m_root;
};

// ---- SKILL.md ----

struct MarkdownCase {
    const char* name;
    QString text;
    std::optional<QString> skillName;  // none: no front matter at all
    // Empty stands both for a key that is absent and for one with an empty value.
    QString description;
    QString body;
};

TEST(SkillMarkdown, ReadsTheFrontMatterForms) {
    // Shared by the plain case and both byte order mark cases, so those differ in nothing but the
    // marks in front.
    const QString report = QStringLiteral("---\nname: Report writer\n---\nWrite reports.");
    const MarkdownCase cases[] = {
        {"plain", report, QStringLiteral("Report writer"), {}, QStringLiteral("Write reports.")},
        {"crlf",
         QStringLiteral("---\r\nname: Report writer\r\n---\r\nWrite reports.\r\n"),
         QStringLiteral("Report writer"),
         {},
         QStringLiteral("Write reports.")},
        {"byte order mark",
         QChar(0xFEFF) + report,
         QStringLiteral("Report writer"),
         {},
         QStringLiteral("Write reports.")},
        {"only one mark goes", QString(2, QChar(0xFEFF)) + report, std::nullopt, {}, {}},
        {"blank after the dashes", QStringLiteral("--- \nname: A\n---\nBody"), std::nullopt, {}, {}},
        {"never closed", QStringLiteral("---\nname: A\nBody"), std::nullopt, {}, {}},
        {"nothing before the closing line", QStringLiteral("---\n---\nBody"), std::nullopt, {}, {}},
        {"closing line's rest ignored",
         QStringLiteral("---\nname: A\n--- trailing\n  Body  \n"),
         QStringLiteral("A"),
         {},
         QStringLiteral("Body")},
        {"no line after the closing one", QStringLiteral("---\nname: A\n---"), QStringLiteral("A"), {}, {}},
        {"folded block",
         QStringLiteral("---\nname: A\ndescription: >\n  first part\n\n  second part\nx: 1\n---\n"),
         QStringLiteral("A"),
         QStringLiteral("first part second part"),
         {}},
        {"literal block",
         QStringLiteral("---\nname: A\ndescription: |\n  first part\n    second part\n---\n"),
         QStringLiteral("A"),
         QStringLiteral("first part\nsecond part"),
         {}},
        {"chomping makes no difference",
         QStringLiteral("---\nname: A\ndescription: >-\n\tone\n\ttwo\n---\n"),
         QStringLiteral("A"),
         QStringLiteral("one two"),
         {}},
        {"the line ending a block is a key",
         QStringLiteral("---\ndescription: |\n  text\nname: After\n---\n"),
         QStringLiteral("After"),
         QStringLiteral("text"),
         {}},
        {"single quotes", QStringLiteral("---\nname: 'Quoted'\n---\n"), QStringLiteral("Quoted"), {}, {}},
        {"double quotes, no escapes", QStringLiteral("---\nname: \"a\\nb\"\n---\n"), QStringLiteral("a\\nb"), {}, {}},
        {"two quotes give an empty name", QStringLiteral("---\nname: \"\"\n---\n"), QString(), {}, {}},
        {"one quote stays", QStringLiteral("---\nname: 'x\n---\n"), QStringLiteral("'x"), {}, {}},
        {"one-character quote stays", QStringLiteral("---\nname: '\n---\n"), QStringLiteral("'"), {}, {}},
        {"indented key ignored", QStringLiteral("---\n  name: Indented\n---\n"), QString(), {}, {}},
        {"later key wins, keys case-sensitive",
         QStringLiteral("---\nname: A\nName: B\nname: C\n---\n"),
         QStringLiteral("C"),
         {},
         {}},
        {"comments and list items ignored",
         QStringLiteral("---\n# name: no\n- name: no\nname:   Spaced   \n---\n"),
         QStringLiteral("Spaced"),
         {},
         {}},
    };
    for (const MarkdownCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseSkillMd(c.text);
        // Must stop the test on a mismatch: `*c.skillName` below is read only because a parsed
        // text implies an expected name.
        ASSERT_EQ(parsed.has_value(), c.skillName.has_value());
        if (!parsed) continue;
        // For an absent key value() gives a null QString, which Qt compares equal to an empty one.
        // The "indented key ignored" case therefore expects QString() although no "name" was
        // stored.
        EXPECT_EQ(parsed->first.value(QStringLiteral("name")), *c.skillName);
        EXPECT_EQ(parsed->first.value(QStringLiteral("description")), c.description);
        // The body is expected trimmed at both ends: "  Body  \n" after the closing line comes
        // back as "Body".
        EXPECT_EQ(parsed->second, c.body);
    }
}

// ---- one skill and the library ----

TEST_F(SkillFolder, LoadsASkillWithItsReferenceFilesAndScripts) {
    const QString folder = path(QStringLiteral("report"));
    // The padding around name, description and body is there to be trimmed; the expectations below
    // hold the bare texts.
    putLibraryFile(folder + "/SKILL.md", skillMarkdown(QStringLiteral(" Report Writer "), QStringLiteral(" Writes. "),
                                                       QStringLiteral("\n  Write reports.  \n")));
    // Twelve files, of which ten are expected in the list: "scripts/setup.exe" and "image.png" are
    // left out. "b.md" and "B.md" are two files only on a case-sensitive file system; elsewhere
    // the second would overwrite the first.
    for (const char* file : {"b.md", "B.md", "docs/guide.md", "docs/SKILL.md", "data.csv", "notes.pdf", "slides.pptx",
                             "book.ipynb", "tools/run.ps1", "scripts/setup.exe", "image.png", "Makefile"}) {
        putLibraryFile(folder + u'/' + QString::fromLatin1(file), "x");
    }
    const auto skill = loadSkill(folder);
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->id, QStringLiteral("report"));
    EXPECT_EQ(skill->name, QStringLiteral("Report Writer"));
    EXPECT_EQ(skill->description, QStringLiteral("Writes."));
    EXPECT_EQ(skill->instructions, QStringLiteral("Write reports."));
    // Code-unit order; a SKILL.md below the top is a file like any other; no images, no binaries.
    EXPECT_EQ(skill->files, (QStringList{"B.md", "Makefile", "b.md", "book.ipynb", "data.csv", "docs/SKILL.md",
                                         "docs/guide.md", "notes.pdf", "slides.pptx", "tools/run.ps1"}));
    // Two files here could each set this, "scripts/setup.exe" by its folder and "tools/run.ps1" by
    // its kind; the next test takes them one at a time.
    EXPECT_TRUE(skill->hasScripts);
    EXPECT_TRUE(skill->enabled);
    EXPECT_FALSE(skill->fromHost);
    // Without an installed path argument the folder that was read is also the installed path.
    EXPECT_EQ(skill->installedPath, folder);
    // An installed skill carries only the paths of its files. Their texts stay on disk until they
    // are read or shared.
    EXPECT_TRUE(skill->fileTexts.isEmpty());
}

// Being a script and being a reference file are separate answers: a file can be both, either or
// neither, so each case states the two.
TEST_F(SkillFolder, ScriptsAreFoundByFolderOrKind) {
    struct Case {
        const char* file;
        bool scripts;
        bool reference;
    };
    // The folder rule holds for "scripts" at the top of the skill only: neither "my-scripts" nor
    // "docs/scripts" counts. The kind rule is case-sensitive, so "a.PY" is no script, yet it is
    // still listed as a reference file.
    const Case cases[] = {
        {"scripts/setup.exe", true, false},
        {"tools/run.ps1", true, true},
        {"a.py", true, true},
        {"lib/a.rb", true, true},
        {"a.PY", false, true},
        {"a.txt", false, true},
        {"my-scripts/a.exe", false, false},
        {"docs/scripts/a.exe", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new directory for each case, because a script left over from an earlier one would keep
        // hasScripts true for those after it.
        QTemporaryDir root;
        putLibraryFile(root.filePath("s/SKILL.md"), skillMarkdown(QStringLiteral("S")));
        putLibraryFile(root.filePath("s/") + QString::fromLatin1(c.file), "x");
        const auto skill = loadSkill(root.filePath("s"));
        ASSERT_TRUE(skill);
        EXPECT_EQ(skill->hasScripts, c.scripts);
        EXPECT_EQ(skill->files.contains(QString::fromLatin1(c.file)), c.reference);
    }
}

TEST_F(SkillFolder, TheInstalledPathNamesTheSkill) {
    putLibraryFile(path("temp/SKILL.md"), skillMarkdown(QStringLiteral("A")));
    // The skill is read from "temp" but identified by where it will live. "skills/final" does not
    // exist here, so the installed path is used for its name alone and need not be on disk yet.
    const auto skill = loadSkill(path("temp"), false, path("skills/final"));
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->id, QStringLiteral("final"));
    EXPECT_EQ(skill->installedPath, path("skills/final"));
    EXPECT_FALSE(skill->enabled);
}

TEST_F(SkillFolder, WhatIsNoSkillAndWhatFails) {
    putLibraryFile(path("none/README.md"), "no skill here");
    EXPECT_EQ(loadSkill(path("none")), std::nullopt);
    // A folder that does not exist counts as no skill and does not throw, just like a folder
    // without SKILL.md.
    EXPECT_EQ(loadSkill(path("missing")), std::nullopt);
    putLibraryFile(path("nameless/SKILL.md"), "---\ndescription: d\n---\nBody");
    EXPECT_EQ(loadSkill(path("nameless")), std::nullopt);
    // Putting a file below "SKILL.md" makes that name a folder, which must not be taken for the
    // skill's text.
    putLibraryFile(path("folder-named/SKILL.md/x"), "a folder, not a file");
    EXPECT_EQ(loadSkill(path("folder-named")), std::nullopt);
    // The byte E9 opens a three-byte sequence in UTF-8, but a newline follows, so the text cannot
    // be decoded. That is a FormatError, unlike the cases above, which give none.
    putLibraryFile(path("latin1/SKILL.md"), "---\nname: Caf\xe9\n---\n");
    EXPECT_TRUE(test::errorAs<FormatError>(test::failureOf([&] { (void)loadSkill(path("latin1")); })));
}

TEST_F(SkillFolder, ALinkCycleIsListedOnce) {
    addSkill(QStringLiteral("loop"), skillMarkdown(QStringLiteral("Loop")));
    putLibraryFile(skills() + "/loop/docs/a.md", "a");
    // A relative link target is resolved from the folder holding the link, so "docs/up" leads back
    // to "loop" and a walk that follows links would go round for ever.
    ASSERT_EQ(symlink("..", QFile::encodeName(skills() + "/loop/docs/up").constData()), 0);
    // A second way to the real folder "docs", this time without a cycle.
    ASSERT_EQ(symlink("docs", QFile::encodeName(skills() + "/loop/again").constData()), 0);
    // The target does not exist. The link's name would pass for a reference file, but it must not
    // show up in the list.
    ASSERT_EQ(symlink("missing.md", QFile::encodeName(skills() + "/loop/dangling.md").constData()), 0);
    putLibraryFile(path("outside/b.md"), "b");
    ASSERT_EQ(
        symlink(QFile::encodeName(path("outside")).constData(), QFile::encodeName(skills() + "/loop/out").constData()),
        0);
    const auto skill = loadSkill(skills() + "/loop");
    ASSERT_TRUE(skill);
    // "docs" is one real folder however many ways lead to it; a link out of the skill is followed.
    ASSERT_EQ(skill->files.size(), 2);
    // Which of the two ways is listed depends on the order in which the walk meets them, so both
    // are accepted. Either one sorts before "out/b.md", which keeps the index of the second file
    // fixed.
    EXPECT_TRUE(skill->files[0] == "again/a.md" || skill->files[0] == "docs/a.md") << skill->files[0].toStdString();
    EXPECT_EQ(skill->files[1], QStringLiteral("out/b.md"));
}

// The names mix upper and lower case on purpose: sorted by plain code units, "alpha" and "charlie"
// would come after "Linked". "Alpha" and "alpha" are equal once lower-cased, so their ids decide
// and "a" comes before "zeta".
TEST_F(SkillFolder, TheLibraryIsSortedByNameAndSkipsWhatDoesNotLoad) {
    addSkill(QStringLiteral("zeta"), skillMarkdown(QStringLiteral("alpha")));
    addSkill(QStringLiteral("b"), skillMarkdown(QStringLiteral("Beta")));
    addSkill(QStringLiteral("a"), skillMarkdown(QStringLiteral("Alpha")));
    addSkill(QStringLiteral("c"), skillMarkdown(QStringLiteral("charlie")));
    // Both dotted folders hold a well-formed SKILL.md, so it is the leading dot of the name that
    // keeps them out.
    addSkill(QStringLiteral(".draft-skill"), skillMarkdown(QStringLiteral("Draft")));
    addSkill(QStringLiteral(".import-x1"), skillMarkdown(QStringLiteral("Half imported")));
    // The byte FF occurs nowhere in valid UTF-8, so loading this folder fails; the library must
    // skip it and still return the others.
    putLibraryFile(skills() + "/bad/SKILL.md", "---\nname: \xff\xfe\n---\n");
    putLibraryFile(skills() + "/nameless/SKILL.md", "no front matter");
    putLibraryFile(skills() + "/empty/.keep", "");
    // A complete skill text, but lying directly in the skills folder: only folders are looked at
    // as skills.
    putLibraryFile(skills() + "/loose.md", skillMarkdown(QStringLiteral("Loose")));
    putLibraryFile(path("elsewhere/SKILL.md"), skillMarkdown(QStringLiteral("Linked")));
    ASSERT_EQ(
        symlink(QFile::encodeName(path("elsewhere")).constData(), QFile::encodeName(skills() + "/linked").constData()),
        0);
    putLibraryFile(skills() + "/skills.json", R"({"version":1,"enabled":{"b":false,"a":"no","c":true}})");

    const std::vector<Skill> library = loadSkillLibrary(skills());
    EXPECT_EQ(idsOf(library), (QStringList{"a", "zeta", "b", "c", "linked"}));
    ASSERT_EQ(library.size(), 5u);
    EXPECT_TRUE(library[0].enabled);  // "no" is no switch
    // Index 2 is "b". A skill switched off stays in the library and keeps its place; only its flag
    // changes.
    EXPECT_FALSE(library[2].enabled);
    // The path of the link itself is kept, not that of the folder it points to, and the id
    // "linked" comes from it as well.
    EXPECT_EQ(library[4].installedPath, skills() + "/linked");
    EXPECT_TRUE(loadSkillLibrary(path("nowhere")).empty());
}

// ---- the switches ----

TEST_F(SkillFolder, DamagedSwitchesCountAsNone) {
    struct Case {
        const char* name;
        // None means that no file is written for the case.
        std::optional<QByteArray> file;
        QMap<QString, bool> switches;
    };
    const Case cases[] = {
        {"missing", std::nullopt, {}},
        {"not JSON", QByteArray("{\"enabled\":"), {}},
        {"a list", QByteArray("[1]"), {}},
        {"enabled not an object", QByteArray(R"({"version":1,"enabled":[true]})"), {}},
        {"only true and false count",
         QByteArray(R"({"enabled":{"a":"no","b":false,"c":1,"d":true,"e":null}})"),
         {{"b", false}, {"d", true}}},
        {"no version needed", QByteArray(R"({"enabled":{"x":false}})"), {{"x", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so the file of the previous case has to go first. Its result
        // is not checked, because for the first case there is nothing to remove.
        QFile::remove(skills() + "/skills.json");
        if (c.file) putLibraryFile(skills() + "/skills.json", *c.file);
        // Bad entries are dropped one by one without losing their neighbours: of "a" to "e" only
        // "b" and "d" remain, and the number 1 is not read as true.
        EXPECT_EQ(readEnabled(skills()), c.switches);
    }
}

TEST_F(SkillFolder, ASwitchRewritesTheFileWithWhatWasReadable) {
    // "odd" holds no boolean, so it is not read as a switch and is gone after the rewrite, while
    // "keep" survives.
    putLibraryFile(skills() + "/skills.json", R"({"version":1,"enabled":{"keep":false,"odd":"no"}})");
    test::runTask(setSkillEnabled(skills(), QStringLiteral("new"), false));
    QFile file(skills() + "/skills.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compares the exact text, so the compact form, the version and the order of the keys are
    // fixed too.
    EXPECT_EQ(file.readAll().toStdString(), R"({"version":1,"enabled":{"keep":false,"new":false}})");
    // The lock file stays behind after the write; only the temporary file must be gone.
    EXPECT_TRUE(QFileInfo::exists(skills() + "/.settings.lock"));
    EXPECT_FALSE(QFileInfo::exists(skills() + "/skills.json.tmp"));
}

TEST_F(SkillFolder, SwitchesAreWrittenInCallOrderAndAFailureStaysWithItsCaller) {
    // A folder that cannot be made: a file stands where it would be.
    putLibraryFile(path("blocked"), "a file");
    // All the tasks are created before the first is waited for, so the writes queue up behind one
    // another instead of each finding an idle chain.
    std::vector<QCoro::Task<>> writes;
    for (int i = 0; i < 40; ++i) {
        writes.push_back(setSkillEnabled(skills(), QStringLiteral("s%1").arg(i % 4), i % 3 == 0));
        // The failing write is queued after the one for i = 20, leaving the 19 writes for 21 to 39
        // behind it. They must still reach the disk.
        if (i == 20) writes.push_back(setSkillEnabled(path("blocked/skills"), QStringLiteral("x"), true));
    }
    int failures = 0;
    for (auto& write : writes) {
        // Every task is waited for, the failed one included, so no write is still running when the
        // switches are read below. A task can only be moved, hence the loop by reference.
        if (test::failureAs<FileSystemError>(std::move(write))) ++failures;
    }
    // Exactly one: the error reaches the caller of the blocked write and is not passed on to those
    // queued after it.
    EXPECT_EQ(failures, 1);
    // The last write of each id wins: i = 36..39.
    EXPECT_EQ(readEnabled(skills()), (QMap<QString, bool>{{"s0", true}, {"s1", false}, {"s2", false}, {"s3", true}}));
}

// ---- sharing ----

TEST_F(SkillFolder, SharedFormKeepsItsLimits) {
    struct Case {
        const char* name;
        qsizetype instructions;
        std::vector<std::pair<const char*, qsizetype>> files;  // reference files of "x" characters
        qsizetype sharedInstructions;
        QStringList shared;  // paths shared
    };
    // Instructions count first towards a total of 262,144 characters. In "files up to the total",
    // 200,000 + 50,000 fits, but another 20,000 makes 270,000, so "b.md" ends the list and "c.md"
    // is not tried although its one character would fit. In the next case "a.md" is first cut to
    // 65,536, and 265,536 is still too much. In the last, 196,608 + 65,536 is exactly the total
    // and passes.
    const Case cases[] = {
        {"300,000 characters of instructions share no files", 300'000, {{"a.md", 10}}, 262'144, {}},
        {"each file cut to 65,536",
         100'000,
         {{"a.md", 100'000}, {"b.md", 100'000}, {"c.md", 1}},
         100'000,
         {"a.md", "b.md", "c.md"}},
        {"files up to the total", 200'000, {{"a.md", 50'000}, {"b.md", 20'000}, {"c.md", 1}}, 200'000, {"a.md"}},
        {"a file that would pass the total ends the list", 200'000, {{"a.md", 70'000}, {"b.md", 10}}, 200'000, {}},
        {"exactly the total", 196'608, {{"a.md", 65'536}, {"b.md", 1}}, 196'608, {"a.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sharing takes whatever files the skill's folder holds, so each case starts with an empty
        // one. It must also outlive toShared(), which reads the files from disk.
        QTemporaryDir root;
        putLibraryFile(root.filePath("s/SKILL.md"),
                       skillMarkdown(QStringLiteral("S"), {}, QString(c.instructions, u'i')));
        for (const auto& [file, chars] : c.files) putLibraryFile(root.filePath("s/") + file, QByteArray(chars, 'x'));
        const auto skill = loadSkill(root.filePath("s"));
        ASSERT_TRUE(skill);
        const Json shared = skill->toShared();
        EXPECT_EQ(jsonText(shared["instructions"])->size(), c.sharedInstructions);
        QStringList paths;
        // Collected in the order of the shared array, so the comparison covers order as well as
        // choice.
        for (const Json& file : shared["files"]) paths << *jsonText(file["path"]);
        EXPECT_EQ(paths, c.shared);
    }
}

TEST_F(SkillFolder, SharedFilesAreTheirTextCutAndWhatHasNoneIsLeftOut) {
    const QString folder = path("s");
    putLibraryFile(folder + "/SKILL.md",
                   skillMarkdown(QStringLiteral("Shared"), QStringLiteral("Shares."), QStringLiteral("Do.")));
    // A pair of surrogates at the cut goes whole.
    putLibraryFile(folder + "/a.md", (QString(65'535, u'a') + QStringLiteral("\U0001F600") + u'z').toUtf8());
    // Listed as a reference file, but no text can be had from it here, so sharing passes over it
    // and goes on to the next.
    putLibraryFile(folder + "/b.pdf", "%PDF-1.4 needs the PDF service");
    putLibraryFile(folder + "/c.md", "gone");
    putLibraryFile(folder + "/d.html", "<p>Para</p>");
    putLibraryFile(folder + "/scripts/x.exe", "MZ");
    const auto skill = loadSkill(folder);
    ASSERT_TRUE(skill);
    // Has to happen after loadSkill: "c.md" is then still in the skill's list while its file is
    // gone, and toShared must leave it out rather than fail.
    ASSERT_TRUE(QFile::remove(folder + "/c.md"));
    const Json shared = skill->toShared();
    EXPECT_EQ(shared["id"], "s");
    EXPECT_EQ(shared["name"], "Shared");
    EXPECT_EQ(shared["description"], "Shares.");
    EXPECT_EQ(shared["instructions"], "Do.");
    EXPECT_EQ(shared["scripts"], true);
    ASSERT_EQ(shared["files"].size(), 2u);
    EXPECT_EQ(shared["files"][0]["path"], "a.md");
    // The cut at 65,536 would fall between the two halves of the emoji, so the whole pair is
    // dropped and one character less remains.
    EXPECT_EQ(*jsonText(shared["files"][0]["text"]), QString(65'535, u'a'));
    EXPECT_EQ(shared["files"][1], (Json{{"path", "d.html"}, {"text", "Para"}}));

    // Goes through text and back, as a receiver would get it, so nothing depends on the JSON
    // object built in memory.
    const auto received = Skill::fromShared(Json::parse(shared.dump()));
    ASSERT_TRUE(received);
    // The "host:" prefix keeps a received skill apart from an installed one with the same id.
    EXPECT_EQ(received->key(), QStringLiteral("host:s"));
    EXPECT_EQ(received->files, (QStringList{"a.md", "d.html"}));
    EXPECT_TRUE(received->hasScripts);

    Skill hostSkill = *received;
    EXPECT_EQ(hostSkill.toShared()["files"], Json::array());  // only installed skills read files
    Skill plain = *skill;
    plain.hasScripts = false;
    // Without scripts the key is left out altogether, not sent as false.
    EXPECT_FALSE(plain.toShared().contains("scripts"));
}

TEST_F(SkillFolder, TheHostSharesItsEnabledSkillsInLibraryOrder) {
    addSkill(QStringLiteral("b"), skillMarkdown(QStringLiteral("Beta")));
    addSkill(QStringLiteral("a"), skillMarkdown(QStringLiteral("Alpha")));
    // "Aardvark" would sort first, so a switch that was ignored would show up at index 0.
    addSkill(QStringLiteral("off"), skillMarkdown(QStringLiteral("Aardvark")));
    putLibraryFile(skills() + "/a/ref.md", "reference");
    test::runTask(setSkillEnabled(skills(), QStringLiteral("off"), false));
    AppScope scope;
    // Points the source at the temporary folder instead of the application data folder.
    scope.overrideWithValue(skillsDirectoryProvider, std::make_shared<QString>(skills()));
    const SharedSkillSource source = librarySharedSkillSource(scope);
    const std::vector<Json> shared = test::runTask(source());
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[0]["id"], "a");
    EXPECT_EQ(shared[0]["files"], Json::parse(R"([{"path":"ref.md","text":"reference"}])"));
    EXPECT_EQ(shared[1]["id"], "b");
}

}  // namespace
}  // namespace vorblen
