// Skills with outside producers and a second process: archives that Debian's zip and Python's
// zipfile write (stored, deflated, and streamed with data descriptors; hostile names), switches
// written by this process and by a tools_driver child at once, and tools_driver's skill commands.
#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/skill_import.h"
#include "app/chat/tools/skill_library.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Drives the skill importer and its settings from outside: archives come from real zip programs,
// and a tools_driver child works on the same folder as this process. Each test has its own
// temporary root with the sources under "src" and the installed skills under "skills". The child
// takes one JSON command per line and answers with one JSON line that carries the same id, so
// commands can be sent in bulk and their replies matched later. Tests then compare both the
// replies and what lies on disk.
void writeSkillSource(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened gives empty bytes, so a comparison with the expected content fails
// without a check of its own.
QByteArray bytesAt(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything under the folder, links as their targets, not followed.
QStringList everythingUnder(const QString& folder) {
    QStringList lines;
    // Hidden and system entries are listed too, so a leftover temporary file or a dangling link
    // shows up in the comparison.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        lines << QDir(folder).relativeFilePath(info.filePath()) +
                     (info.isSymLink() ? QStringLiteral(" -> ") + info.symLinkTarget() : QString());
    }
    // The iterator promises no order; sorted, two listings of the same tree are equal.
    lines.sort();
    return lines;
}

// tools_driver as a child: commands may be sent ahead of their replies.
class SkillToolsDriver {
public:
    SkillToolsDriver() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // In a build with AddressSanitizer, a leak report at exit would otherwise change the
        // child's exit code and add to the output.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_process.setProcessEnvironment(environment);
        // Error output goes to the test's own, which leaves standard output to the replies.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QString::fromUtf8(qgetenv("VORBLEN_TOOLS_DRIVER")), {});
    }
    ~SkillToolsDriver() {
        // The end of its input tells the child to finish; it is killed if it has not done so
        // within 10 seconds.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    std::string send(Json command) {
        const std::string id = std::to_string(++m_next);
        command["id"] = id;
        // The dump has no line breaks of its own, as those inside strings are escaped, so the
        // added one ends the command.
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        return id;
    }
    // The replies by id once all of them came (turning the event loop meanwhile), or what came.
    std::map<std::string, Json> replies(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = Clock::now() + limit;
        // The count is of all replies since the child started, as m_replies is not cleared between
        // calls. The wait also ends when the child exits or time runs out, so the result can be
        // smaller.
        while (m_replies.size() < count && Clock::now() < deadline && m_process.state() != QProcess::NotRunning) {
            test::spinUntil([&] { return m_process.canReadLine(); }, std::chrono::milliseconds(200));
            while (m_process.canReadLine()) {
                // Parsed without exceptions: a line that is not JSON gives a discarded value,
                // which is no object and is skipped.
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                if (line.is_object() && line.contains("id")) m_replies[line["id"].get<std::string>()] = line;
            }
        }
        return m_replies;
    }
    Json command(Json command) {
        const std::string id = send(std::move(command));
        // Waits for one more reply than there are, so no earlier command may still be unanswered:
        // its reply would end the wait too soon. Without a reply the result is null.
        return replies(m_replies.size() + 1)[id];
    }

private:
    QProcess m_process;
    int m_next = 0;
    std::map<std::string, Json> m_replies;
};

class SkillProducers : public ::testing::Test {
protected:
    QString under(const QString& relative) const { return m_root.filePath(relative); }
    QString skills() const { return under(QStringLiteral("skills")); }

    // A skill source folder "src/Report Skill" with a reference file of 20,000 letters.
    void writeSource() {
        // The folder's name and the skill's name differ on purpose: the ID report-writer has to
        // come from the front matter.
        writeSkillSource(under("src/Report Skill/SKILL.md"),
                         "---\nname: Report Writer\ndescription: Writes reports.\n---\nWrite reports.\n");
        writeSkillSource(under("src/Report Skill/ref/a.md"), QByteArray(20'000, 'r'));
    }
    // Debian's zip run in `src` on "Report Skill": into a file, or with `streamed` into a pipe,
    // where it cannot seek back and writes each entry's sizes in a data descriptor after it.
    QByteArray zipped(const std::string& options, bool streamed = false) {
        const std::string src = under("src").toStdString();
        // The old archive is removed first because zip adds to an existing file instead of
        // replacing it.
        const std::string command = streamed ? "cd '" + src + "' && zip -q -r " + options + " - 'Report Skill' | cat"
                                             : "cd '" + src + "' && rm -f ../out.zip && zip -q -r " + options +
                                                   " ../out.zip 'Report Skill' && cat ../out.zip";
        const test::ProcessResult result = test::run_process({"/bin/sh", "-c", command});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return QByteArray::fromStdString(result.out);
    }
    QByteArray python(const std::string& script) {
        const test::ProcessResult result = test::run_process({"/usr/bin/python3", "-c", script});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return QByteArray::fromStdString(result.out);
    }

    QTemporaryDir m_root;
};

TEST_F(SkillProducers, ImportsWhatDebiansZipWrites) {
    writeSource();
    struct Case {
        const char* name;
        std::string options;
        bool streamed;
    };
    const Case cases[] = {{"stored", "-0", false}, {"deflated", "-9", false}, {"streamed", "-fz-", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray zip = zipped(c.options, c.streamed);
        // The streamed command ends in cat, whose exit code is the one the shell reports, so a
        // failing zip would show here as an empty archive.
        ASSERT_FALSE(zip.isEmpty());
        const Skill skill = importSkillZip(skills(), zip);
        // The same skill is imported three times into one folder, so the second and third get the
        // IDs report-writer-2 and report-writer-3.
        EXPECT_EQ(skill.id, ++n == 1 ? QStringLiteral("report-writer") : QStringLiteral("report-writer-%1").arg(n));
        EXPECT_EQ(skill.files, QStringList{"ref/a.md"});
        EXPECT_EQ(bytesAt(*skill.installedPath + "/ref/a.md"), QByteArray(20'000, 'r'));
    }
}

TEST_F(SkillProducers, ImportsWhatPythonsZipfileWritesAndRefusesItsHostileNames) {
    const char* const prologue =
        "import io, sys, zipfile\n"
        "out = io.BytesIO()\n"
        "z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n"
        "z.writestr('Report Skill/SKILL.md', '---\\nname: Report Writer!\\n---\\nWrite.\\n')\n"
        "z.writestr('Report Skill/ref/a.md', 'A' * 5000)\n";
    const char* const epilogue = "z.close()\nsys.stdout.buffer.write(out.getvalue())\n";
    // Imported without an added line first, which shows that the refusals below are due to that
    // line and not to the rest of the archive.
    const QByteArray good = python(std::string(prologue) + epilogue);
    const Skill skill = importSkillZip(skills(), good);
    EXPECT_EQ(skill.id, QStringLiteral("report-writer"));
    EXPECT_EQ(bytesAt(skills() + "/report-writer/ref/a.md"), QByteArray(5000, 'A'));

    // In order: a parent step, an absolute path, a drive letter, backslashes as separators, a
    // folder name that ends in a dot, a zero byte, a control character, and a symbolic link (Unix
    // mode 0120777) followed by a parent step. Python cuts the name at the zero byte, so that
    // archive holds "Report Skill/..".
    const std::string hostile[] = {
        "z.writestr('Report Skill/../x.md', 'out')\n",
        "z.writestr('/x.md', 'out')\n",
        "z.writestr('Report Skill/c:/x.md', 'out')\n",
        "z.writestr('Report Skill/a\\\\..\\\\..\\\\b.md', 'out')\n",
        "z.writestr('Report Skill/a./b.md', 'out')\n",
        "z.writestr('Report Skill/..\\x00x/a.md', 'out')\n",
        "z.writestr('Report Skill/bell\\x07.md', 'out')\n",
        "i = zipfile.ZipInfo('Report Skill/link.md')\ni.create_system = 3\ni.external_attr = 0o120777 << 16\n"
        "z.writestr(i, '../../../outside.md')\nz.writestr('Report Skill/../y.md', 'out')\n",
    };
    // Taken for the whole root, not just the skills folder, so a file written beside it would be
    // noticed as well. The good skill is already in it.
    const QStringList before = everythingUnder(m_root.path());
    for (const std::string& line : hostile) {
        SCOPED_TRACE(line);
        const QByteArray zip = python(prologue + line + epilogue);
        EXPECT_EQ(test::failureText([&] { (void)importSkillZip(skills(), zip); }), "unsafe path");
        EXPECT_EQ(everythingUnder(m_root.path()), before);
    }
}

TEST_F(SkillProducers, SwitchesFromTwoProcessesAtOnceAreAllKept) {
    constexpr int kSwitches = 200;
    ASSERT_TRUE(QDir().mkpath(skills()));
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::atomic<int> partial{0};
    // Reads the settings file over and over while both processes write it. A half-written file
    // does not parse, gives no object and is counted as partial; a file that is not there yet is
    // passed over.
    std::thread reader([&] {
        const QString file = skills() + "/skills.json";
        while (reading) {
            QFile settings(file);
            if (!settings.open(QIODevice::ReadOnly)) continue;
            const Json value = Json::parse(settings.readAll().toStdString(), nullptr, false);
            ++reads;
            std::this_thread::yield();
            if (!value.is_object() || value.value("version", 0) != 1) ++partial;
        }
    });

    SkillToolsDriver child;
    for (int i = 0; i < kSwitches; ++i) {
        child.send({{"cmd", "skillSwitch"},
                    {"dir", skills().toStdString()},
                    {"skill", "child-" + std::to_string(i)},
                    {"on", i % 2 == 0}});
    }
    std::vector<QCoro::Task<>> ours;
    for (int i = 0; i < kSwitches; ++i) {
        // QCoro tasks start when they are called, so all 200 writes are under way before the first
        // is waited for. The pattern differs from the child's (every third on, not every second),
        // so mixed-up values would show.
        ours.push_back(setSkillEnabled(skills(), QStringLiteral("ours-%1").arg(i), i % 3 == 0));
    }
    for (auto& write : ours) test::runTask(std::move(write));
    const auto replies = child.replies(kSwitches);
    // The reader is stopped and joined before the first ASSERT below: a failing one returns at
    // once, and destroying a thread that is still joinable ends the program.
    reading = false;
    reader.join();

    ASSERT_EQ(replies.size(), std::size_t(kSwitches));
    for (const auto& [id, reply] : replies) EXPECT_EQ(reply["ok"], true) << reply;
    const QMap<QString, bool> switches = readEnabled(skills());
    EXPECT_EQ(switches.size(), 2 * kSwitches);
    for (int i = 0; i < kSwitches; ++i) {
        // The default is the opposite of the expected value, so a lost switch fails here and
        // cannot pass for one that is off.
        EXPECT_EQ(switches.value(QStringLiteral("child-%1").arg(i), i % 2 != 0), i % 2 == 0) << i;
        EXPECT_EQ(switches.value(QStringLiteral("ours-%1").arg(i), i % 3 != 0), i % 3 == 0) << i;
    }
    // Without a single read, a count of no partial files would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(partial.load(), 0);
}

TEST_F(SkillProducers, TheDriversSkillCommands) {
    writeSource();
    writeSkillSource(under("src/Report Skill/scripts/run.sh"), "echo hi");
    const QByteArray zip = zipped("-9");
    writeSkillSource(under("report.zip"), zip);
    writeSkillSource(under("bad.zip"), "not a zip");
    SkillToolsDriver driver;
    const std::string dir = skills().toStdString();

    const Json imported =
        driver.command({{"cmd", "skillImport"}, {"dir", dir}, {"zip", under("report.zip").toStdString()}});
    EXPECT_EQ(imported["ok"], true) << imported;
    EXPECT_EQ(imported["skill"]["id"], "report-writer");
    EXPECT_EQ(imported["skill"]["files"], Json::parse(R"(["ref/a.md","scripts/run.sh"])"));
    EXPECT_EQ(imported["skill"]["hasScripts"], true);
    EXPECT_EQ(imported["skill"]["installedPath"], dir + "/report-writer");
    const Json refused =
        driver.command({{"cmd", "skillImport"}, {"dir", dir}, {"zip", under("bad.zip").toStdString()}});
    // Bytes that are no archive at all are refused for the missing SKILL.md, not with a message of
    // their own.
    EXPECT_EQ(refused["failure"], "no SKILL.md") << refused;
    // The folder given is the parent of "Report Skill", so the import has to find the skill one
    // level down.
    const Json fromFolder =
        driver.command({{"cmd", "skillImport"}, {"dir", dir}, {"folder", under("src").toStdString()}});
    EXPECT_EQ(fromFolder["skill"]["id"], "report-writer-2") << fromFolder;

    const Json listed = driver.command({{"cmd", "skills"}, {"dir", dir}});
    ASSERT_EQ(listed["skills"].size(), 2u) << listed;
    EXPECT_EQ(listed["skills"][0]["instructions"], "Write reports.");
    EXPECT_EQ(listed["skills"][0]["enabled"], true);

    const Json load = driver.command(
        {{"cmd", "skillTool"}, {"dir", dir}, {"tool", "load_skill"}, {"args", {{"name", "report-writer"}}}});
    EXPECT_EQ(
        load["text"],
        "Write reports.\n\nReference files (read with read_skill_file): ref/a.md, scripts/run.sh\n\nNote: scripts "
        "in this skill cannot be run in Vorblen; follow the instructions without them.")
        << load;
    // Both installed skills have this name, so it is refused with the IDs to choose from.
    const Json ambiguous = driver.command(
        {{"cmd", "skillTool"}, {"dir", dir}, {"tool", "load_skill"}, {"args", {{"name", "Report Writer"}}}});
    EXPECT_EQ(ambiguous["failure"], "Choose a skill by its ID: report-writer, report-writer-2");

    EXPECT_EQ(driver.command({{"cmd", "skillSwitch"}, {"dir", dir}, {"skill", "report-writer-2"}, {"on", false}})["ok"],
              true);
    // With the second skill off, the name that was ambiguous before means the first one. The path
    // has a backslash, which is taken as a separator.
    const Json read = driver.command({{"cmd", "skillTool"},
                                      {"dir", dir},
                                      {"tool", "read_skill_file"},
                                      {"args", {{"skill", "Report Writer"}, {"path", "ref\\a.md"}}}});
    EXPECT_EQ(read["text"], std::string(20'000, 'r')) << read.dump().substr(0, 200);
    // A skill that is off stays in the list.
    const Json off = driver.command({{"cmd", "skills"}, {"dir", dir}});
    EXPECT_EQ(off["skills"][1]["enabled"], false);
}

}  // namespace
}  // namespace vorblen
