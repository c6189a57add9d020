// "load_skill" and "read_skill_file" over skill records and real reference files: the catalog,
// finding a skill, the lookup at run time, the texts of files by kind, and their failures.
#include "app/chat/tools/skill_tools.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/tools/file_text.h"
#include "app/core/errors.h"
#include "app/core/json_value.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

// Makes the two tools over skill records held in memory and compares the text or refusal of each
// call with an expected string. Tools keeps the tools beside a shared list that their lookup
// reads, so a test can change or empty the list after the tools were made. Arguments go as JSON
// through run, which waits for the task and turns a ToolFailure into text, so one comparison
// covers both outcomes. The fixture near the end adds real files in a temporary folder, among them
// a PDF put together byte by byte.
Skill localSkill(const QString& id, const QString& name, const QString& description = QStringLiteral("d")) {
    Skill skill;
    skill.id = id;
    skill.name = name;
    skill.description = description;
    skill.instructions = name + QStringLiteral(" instructions");
    // The fixture replaces this path with its real folder; the other tests load instructions or
    // are refused before a file is read.
    skill.installedPath = QStringLiteral("/nowhere/") + id;
    return skill;
}

// Without an installed folder a file's text can only come from fileTexts. The key differs from a
// local skill's too: id "notes" gives "host:notes", so both kinds can share an id.
Skill hostSkill(const QString& id, const QString& name) {
    Skill skill = localSkill(id, name);
    skill.fromHost = true;
    skill.installedPath.reset();
    return skill;
}

// Every skill of the list, as it is now.
SkillLookup lookupIn(std::shared_ptr<std::vector<Skill>> current) {
    // The lambda holds the shared pointer, not a copy of the skills, so it sees later changes and
    // keeps the list alive as long as the lookup itself.
    return [current](const QString& key) -> std::optional<Skill> {
        for (const Skill& skill : *current) {
            if (skill.key() == key) return skill;
        }
        // The tools report this as "Skill is no longer enabled".
        return std::nullopt;
    };
}

struct Tools {
    explicit Tools(std::vector<Skill> skills)
        : current(std::make_shared<std::vector<Skill>>(skills)),
          tools(skillTools(std::move(skills), lookupIn(current))) {}

    // The tool's text, or "failure: " and the ToolFailure's text.
    std::string run(int tool, const Json& arguments) {
        // Only ToolFailure becomes text. Another exception, such as FileSystemError, passes
        // through, so a test that expects one must run the tool directly.
        try {
            return test::runTask(tools[tool].run(arguments)).toStdString();
        } catch (const ToolFailure& failure) {
            return "failure: " + failure.text().toStdString();
        }
    }
    std::string load(const Json& arguments) { return run(0, arguments); }
    std::string read(const Json& arguments) { return run(1, arguments); }

    // Must stay declared before tools: members are initialised in this order, so the skills are
    // copied here before they are moved into skillTools, and lookupIn gets a pointer that is
    // already set.
    std::shared_ptr<std::vector<Skill>> current;
    std::vector<ChatTool> tools;
};

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, and
// the caller goes on.
void putToolFile(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A one-page PDF with one line of text in a standard font, its cross-reference table measured.
QByteArray onePagePdf(const std::string& line) {
    // The text starts 72 points from the left and 720 up on a page 792 high. The line goes in
    // unescaped, so it must hold no backslash or unbalanced parenthesis.
    const std::string stream = "BT /F1 12 Tf 72 720 Td (" + line + ") Tj ET";
    // The order fixes the object numbers: index i becomes object i + 1, and references such as "4
    // 0 R" count on it.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> "
        ">>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at the object's first byte; the first
        // is 9, the length of the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // Five objects and the free entry 0 make six entries.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        char entry[32];
        // A reader finds entries by position, so each must be exactly 20 bytes: ten digits, five
        // digits, a letter, two spaces between them, and a space and newline at the end. Offset 9
        // gives "0000000009 00000 n ".
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return QByteArray::fromStdString(pdf);
}

TEST(SkillTools, OffersTwoToolsWithTheirSchemas) {
    Tools t({localSkill(QStringLiteral("notes"), QStringLiteral("notes"), QStringLiteral("Keeps notes.")),
             localSkill(QStringLiteral("report-writer"), QStringLiteral("Report Writer"), QStringLiteral("Writes."))});
    ASSERT_EQ(t.tools.size(), 2u);
    EXPECT_EQ(t.tools[0].name, QStringLiteral("load_skill"));
    // The first skill's name equals its id and is not repeated; the second's differs and follows
    // in parentheses.
    EXPECT_EQ(t.tools[0].description,
              QStringLiteral("Load the full instructions of a skill when the task matches its description. Available "
                             "skills:\n- notes: Keeps notes.\n- report-writer (Report Writer): Writes."));
    // Compared as dumped text, so the order of the keys counts as well.
    EXPECT_EQ(t.tools[0].parameters.dump(),
              R"({"type":"object","properties":{"name":{"type":"string","description":"Skill ID from the catalog, )"
              R"(or a unique name."}},"required":["name"]})");
    EXPECT_EQ(t.tools[1].name, QStringLiteral("read_skill_file"));
    EXPECT_EQ(t.tools[1].description, QStringLiteral("Read a reference file bundled with a skill."));
    EXPECT_EQ(t.tools[1].parameters.dump(),
              R"({"type":"object","properties":{"skill":{"type":"string","description":"Skill ID from the catalog, )"
              R"(or a unique name."},"path":{"type":"string","description":"File path listed by load_skill."}},)"
              R"("required":["skill","path"]})");
    EXPECT_EQ(t.tools[0].detail(Json{{"name", "notes"}}), QStringLiteral("notes"));
    EXPECT_EQ(t.tools[0].detail(Json::object()), QString());
    EXPECT_EQ(t.tools[1].detail(Json{{"skill", "notes"}, {"path", "a.md"}}), QStringLiteral("notes/a.md"));
    // The slash stays when the skill is absent.
    EXPECT_EQ(t.tools[1].detail(Json{{"path", "a.md"}}), QStringLiteral("/a.md"));
}

TEST(SkillTools, TheCatalogListsFortySkillsAndEveryOneIsFound) {
    std::vector<Skill> skills;
    for (int i = 1; i <= 41; ++i) {
        // Padded to two digits, so the ids run from s01 to s41.
        skills.push_back(
            localSkill(QStringLiteral("s%1").arg(i, 2, 10, QChar(u'0')), QStringLiteral("Skill %1").arg(i)));
    }
    Tools t(skills);
    const QStringList lines = t.tools[0].description.split(u'\n');
    EXPECT_EQ(lines.size(), 41);  // the lead line and 40 skills
    EXPECT_EQ(lines.back(), QStringLiteral("- s40 (Skill 40): d"));
    // The 41st skill is cut from the description only; the search still covers it.
    EXPECT_EQ(t.load(Json{{"name", "s41"}}), "Skill 41 instructions");
    EXPECT_EQ(t.load(Json{{"name", "skill 41"}}), "Skill 41 instructions");
}

TEST(SkillTools, FindsASkillByKeyNameCommandOrId) {
    // The run of two spaces becomes one hyphen in the command, "data-analysis".
    Skill spaced = localSkill(QStringLiteral("da"), QStringLiteral("Data  Analysis"));
    Skill nullSkill = localSkill(QStringLiteral("nil"), QStringLiteral("null"));
    Tools t({localSkill(QStringLiteral("report-writer"), QStringLiteral("Report Writer")),
             localSkill(QStringLiteral("notes"), QStringLiteral("Notes")),
             hostSkill(QStringLiteral("notes"), QStringLiteral("Notes")),
             localSkill(QStringLiteral("Upper"), QStringLiteral("Other")), spaced});
    struct Case {
        const char* name;
        Json argument;
        std::string result;
    };
    // "Notes" is no key, and in lower case it equals the names of two skills, so the failure lists
    // their keys. "notes" is itself a key, which settles the choice before names are compared.
    const Case cases[] = {
        {"id", "report-writer", "Report Writer instructions"},
        {"name", "Report Writer", "Report Writer instructions"},
        {"lower-cased name", "report writer", "Report Writer instructions"},
        {"trimmed", "  report-writer \n", "Report Writer instructions"},
        {"command", "data-analysis", "Data  Analysis instructions"},
        {"two names", "Notes", "failure: Choose a skill by its ID: notes, host:notes"},
        {"local by key", "notes", "Notes instructions"},
        {"host by key", "host:notes", "Notes instructions"},
        {"the id is compared unchanged", "upper", "failure: No skill named \"upper\""},
        {"but a key is", "Upper", "Other instructions"},
        {"untrimmed in the failure", " nothing ", "failure: No skill named \" nothing \""},
        {"absent reads as null", nullptr, "failure: No skill named \"null\""},
        {"a number by its text", 7, "failure: No skill named \"7\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json arguments = Json::object();
        // A null in the table means the argument is left out altogether.
        if (!c.argument.is_null()) arguments["name"] = c.argument;
        EXPECT_EQ(t.load(arguments), c.result);
    }
    Tools withNull({nullSkill});
    // An absent name is searched for as the text "null", so a skill of that name is found.
    EXPECT_EQ(withNull.load(Json::object()), "null instructions");
}

TEST(SkillTools, TheLookupDecidesAtEachRun) {
    Tools t({localSkill(QStringLiteral("notes"), QStringLiteral("Notes"))});
    (*t.current)[0].instructions = QStringLiteral("Newer instructions");
    EXPECT_EQ(t.load(Json{{"name", "Notes"}}), "Newer instructions");
    t.current->clear();
    // The search trims the argument but the message quotes it as given, hence two spaces after the
    // colon.
    EXPECT_EQ(t.load(Json{{"name", " Notes"}}), "failure: Skill is no longer enabled:  Notes");
    EXPECT_EQ(t.read(Json{{"skill", "notes"}, {"path", "a.md"}}), "failure: Skill is no longer enabled: notes");
}

TEST(SkillTools, LoadSkillAddsFilesAndTheScriptNote) {
    Skill plain = localSkill(QStringLiteral("plain"), QStringLiteral("Plain"));
    Skill withFiles = localSkill(QStringLiteral("files"), QStringLiteral("Files"));
    withFiles.files = {QStringLiteral("a.md"), QStringLiteral("docs/b.md")};
    // The copy keeps the name "Files", so two skills share it. Loading "files" still works because
    // that is the first one's key.
    Skill withScripts = withFiles;
    withScripts.id = QStringLiteral("scripts");
    withScripts.hasScripts = true;
    Tools t({plain, withFiles, withScripts});
    EXPECT_EQ(t.load(Json{{"name", "plain"}}), "Plain instructions");
    EXPECT_EQ(t.load(Json{{"name", "files"}}),
              "Files instructions\n\nReference files (read with read_skill_file): a.md, docs/b.md");
    EXPECT_EQ(t.load(Json{{"name", "scripts"}}),
              "Files instructions\n\nReference files (read with read_skill_file): a.md, docs/b.md\n\nNote: scripts in "
              "this skill cannot be run in Vorblen; follow the instructions without them.");
}

class SkillReferenceFiles : public ::testing::Test {
protected:
    SkillReferenceFiles() {
        putToolFile(folder() + "/docs/guide.md", "The guide.");
        // This file is exactly at the limit and the next one byte over, to pin down which side is
        // refused.
        putToolFile(folder() + "/exact.txt", QByteArray(kFileTextMaxBytes, 'a'));
        putToolFile(folder() + "/big.txt", QByteArray(kFileTextMaxBytes + 1, 'a'));
        putToolFile(folder() + "/paper.pdf", onePagePdf("Hello from the PDF"));
        putToolFile(folder() + "/broken.docx", "not a zip");
        putToolFile(folder() + "/gone.md", "soon gone");
        m_local = localSkill(QStringLiteral("local"), QStringLiteral("Local"));
        m_local.installedPath = folder();
        // Listed by hand, since the tools go by this list and not by what the folder holds.
        m_local.files = {"big.txt", "broken.docx", "docs/guide.md", "exact.txt", "gone.md", "paper.pdf"};
        m_host = hostSkill(QStringLiteral("local"), QStringLiteral("Shared"));
        // "missing.md" is listed but has no text below; reading it gives an empty text, not a
        // failure.
        m_host.files = {"docs/guide.md", "missing.md"};
        m_host.fileTexts = {{"docs/guide.md", "The host's guide."}};
    }
    QString folder() const { return m_root.filePath("skill"); }

    // Deletes the folder when the fixture is destroyed. GoogleTest makes a new fixture for each
    // test, so a file removed in one is back in the next.
    QTemporaryDir m_root;
    Skill m_local;
    Skill m_host;
};

TEST_F(SkillReferenceFiles, ReadsListedFilesByKind) {
    Tools t({m_local, m_host});
    struct Case {
        const char* name;
        const char* skill;
        Json path;
        std::string result;
    };
    // The folder is itself named "skill", so "../skill/docs/guide.md" leads back to a file that
    // exists and is listed. It is refused because its spelling is not in the list.
    const Case cases[] = {
        {"a listed file", "local", "docs/guide.md", "The guide."},
        {"a backslash path", "local", "docs\\guide.md", "The guide."},
        {"a file not listed", "local", "SKILL.md", "failure: No file \"SKILL.md\" in skill Local"},
        {"no climbing out", "local", "../skill/docs/guide.md",
         "failure: No file \"../skill/docs/guide.md\" in skill Local"},
        {"absent path", "local", nullptr, "failure: No file \"\" in skill Local"},
        {"one byte more than 20 MiB", "local", "big.txt", "failure: File is too large to read: big.txt"},
        {"a document without text", "local", "broken.docx", "failure: Cannot read broken.docx"},
        {"a PDF through the PDF service", "local", "paper.pdf", "Hello from the PDF"},
        {"a host skill's text as sent", "host:local", "docs/guide.md", "The host's guide."},
        {"a host skill's path without text", "host:local", "missing.md", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json arguments{{"skill", c.skill}};
        if (!c.path.is_null()) arguments["path"] = c.path;
        // Trimmed because text taken from a PDF may carry white space around it.
        EXPECT_EQ(QString::fromStdString(t.read(arguments)).trimmed().toStdString(), c.result);
    }
    const std::string exact = t.read(Json{{"skill", "local"}, {"path", "exact.txt"}});
    EXPECT_EQ(exact.size(), std::size_t(kFileTextMaxBytes));  // 20 MiB is read whole, not cut
}

TEST_F(SkillReferenceFiles, AFileGoneSinceLoadingIsAnErrorOfTheRun) {
    Tools t({m_local});
    // The record still lists the file, so the path is accepted and the failure comes from the
    // read.
    ASSERT_TRUE(QFile::remove(folder() + "/gone.md"));
    const auto failure =
        test::failureAs<FileSystemError>(t.tools[1].run(Json{{"skill", "local"}, {"path", "gone.md"}}));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->path(), folder() + "/gone.md");
}

}  // namespace
}  // namespace vorblen
