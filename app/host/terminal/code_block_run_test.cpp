#include "app/host/terminal/code_block_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/core/content_folders.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/host/terminal/testing/terminal_testing.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// Hidden and system entries are listed too, so a leftover of that kind would show. A folder that
// does not exist gives an empty list.
QStringList runScripts() {
    return QDir(runScriptsFolderPath()).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// The run scripts go to a runtime folder of the test's own.
class RuntimeFolder {
public:
    // The old value is saved in the initialiser, before the body overwrites the variable. The
    // folder gets owner-only rights, as the XDG base directory specification asks of a runtime
    // folder.
    explicit RuntimeFolder(const QString& name = QStringLiteral("runtime")) : m_old(qgetenv("XDG_RUNTIME_DIR")) {
        m_path = QDir(m_dir.path()).filePath(name);
        QDir().mkpath(m_path);
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_path));
    }
    // The variable is put back before m_dir deletes the folder, since members are destroyed after
    // this body.
    ~RuntimeFolder() { qputenv("XDG_RUNTIME_DIR", m_old); }
    const QString& path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    QByteArray m_old;
};

TEST(CodeBlockRun, RunnableLanguagesAreTheShellsOwn) {
    struct Case {
        const char* tag;
        bool bash;
        bool powerShell;
    };
    // The padded and upper-case tags hold the trimming and lower-casing in place; an empty tag
    // fits neither shell.
    const Case cases[] = {
        {"bash", true, false},       {" Bash ", true, false},       {"sh", true, false},   {"SHELL", true, false},
        {"powershell", false, true}, {" PowerShell ", false, true}, {"PS1", false, true},  {"pwsh", false, true},
        {"ps", false, true},         {"cmd", false, false},         {"bat", false, false}, {"Batch", false, false},
        {"dos", false, false},       {"python", false, false},      {"", false, false},    {"zsh", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(isRunnableLanguage(QString::fromUtf8(c.tag), ShellKind::bash), c.bash);
        EXPECT_EQ(isRunnableLanguage(QString::fromUtf8(c.tag), ShellKind::powerShell), c.powerShell);
    }
}

TEST(CodeBlockRun, ScriptFormsOfBothShells) {
    EXPECT_EQ(runScriptName(1, ShellKind::bash), "block-1.sh");
    EXPECT_EQ(runScriptName(12, ShellKind::powerShell), "block-12.ps1");
    EXPECT_EQ(runScriptText(QStringLiteral("a\nb"), ShellKind::bash), QByteArray("a\nb\n"));
    // é becomes the bytes C3 A9 after the mark, and unlike the bash form no line feed is added at
    // the end.
    EXPECT_EQ(runScriptText(QStringLiteral("é\nb"), ShellKind::powerShell), QByteArray("\xEF\xBB\xBF\xC3\xA9\nb"));
    EXPECT_EQ(bashQuoted(QStringLiteral("/run/it's/block-1.sh")), QStringLiteral("'/run/it'\\''s/block-1.sh'"));
    EXPECT_EQ(powerShellQuoted(QStringLiteral("C:\\it's")), QStringLiteral("'C:\\it''s'"));
    EXPECT_EQ(runBlockCommand(QStringLiteral("/r/block-1.sh"), ShellKind::bash),
              QStringLiteral("eval \"$(cat -- '/r/block-1.sh'; rm -f -- '/r/block-1.sh')\""));
    EXPECT_EQ(runBlockCommand(QStringLiteral("/r/it's.ps1"), ShellKind::powerShell),
              QStringLiteral(". ([ScriptBlock]::Create($(Get-Content -LiteralPath '/r/it''s.ps1' -Raw -Encoding UTF8; "
                             "Remove-Item -LiteralPath '/r/it''s.ps1' -Force -ErrorAction SilentlyContinue)))"));
}

// Real bash: what each block form does to the session and the run-scripts folder.
TEST(CodeBlockRun, BashRunsBlocksInTheSession) {
    struct Case {
        const char* name;
        const char* folder;  // the runtime folder's name
        QString code;
        QStringList shown;  // rows that must appear
        bool file;          // whether the block went through a script file
    };
    // The arithmetic makes a block's output differ from its typed text: one-$((1+0)) appears on
    // screen as typed, but the row one-1 can come only from running it.
    const Case cases[] = {
        {"one line typed as is", "runtime", QStringLiteral("echo one-$((1+0))"), {QStringLiteral("one-1")}, false},
        {"two lines through a script",
         "runtime",
         QStringLiteral("echo a-$((1+1))\r\necho b-$((2+2))\n\n"),
         {QStringLiteral("a-2"), QStringLiteral("b-4")},
         true},
        {"a folder with a quote",
         "run'time",
         QStringLiteral("x=$((3*3))\necho \"q-$x\""),
         {QStringLiteral("q-9")},
         true},
        {"the block keeps the session's state",
         "runtime",
         QStringLiteral("cd /tmp\necho here-$PWD"),
         {QStringLiteral("here-/tmp")},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeFolder runtime(QString::fromUtf8(c.folder));
        SidePaneController pane(test::bashFactory());
        test::runTask(pane.run(c.code, QStringLiteral("bash")));
        EXPECT_EQ(pane.state().open, SidePane::terminal);
        ASSERT_EQ(pane.state().sessions.size(), 1);
        const TerminalEmulator& screen = pane.state().sessions[0]->screen();
        for (const QString& row : c.shown) EXPECT_TRUE(test::waitForRow(screen, row)) << test::screenDump(screen);
        // An eval line at the prompt shows that the block went through a script file.
        if (c.file) {
            EXPECT_TRUE(test::waitForMatch(screen, QRegularExpression(QStringLiteral("^vb\\$ eval \"\\$\\(cat -- '"))))
                << test::screenDump(screen);
        }
        // The prompt must be back before the folder is looked at, because the script is deleted by
        // the typed line itself.
        EXPECT_TRUE(test::waitForPrompt(screen)) << test::screenDump(screen);
        EXPECT_TRUE(runScripts().isEmpty()) << runScripts().join(' ').toStdString();
        if (!c.file) {
            // A block of one line must not even create the folder.
            EXPECT_FALSE(QDir(runScriptsFolderPath()).exists());
        }
    }
}

TEST(CodeBlockRun, ABlankBlockOpensThePaneAndTypesNothing) {
    RuntimeFolder runtime;
    test::RecordingFactory recording;
    SidePaneController pane(recording.factory());
    test::runTask(pane.run(QStringLiteral("  \r\n\t\n "), QStringLiteral("sh")));
    EXPECT_EQ(pane.state().open, SidePane::terminal);
    // The terminal is still started, which gives the one log, but nothing is written to it.
    ASSERT_EQ(recording.logs->size(), 1u);
    EXPECT_TRUE(recording.logs->at(0)->writes.empty());
}

TEST(CodeBlockRun, AnEndedSessionIsNeverTypedInto) {
    RuntimeFolder runtime;
    test::RecordingFactory recording;
    SidePaneController pane(recording.factory());
    pane.newTerminal();
    // Reports the first session as ended, so the next run has to open a second one instead of
    // reusing it.
    recording.logs->at(0)->onExit(0);
    test::runTask(pane.run(QStringLiteral("ls"), QStringLiteral("bash")));
    ASSERT_EQ(recording.logs->size(), 2u);
    EXPECT_TRUE(recording.logs->at(0)->writes.empty());
    // The carriage return is the Enter key; a single line is typed without a script file.
    EXPECT_EQ(recording.logs->at(1)->writes, std::vector<QByteArray>{"ls\r"});
    EXPECT_EQ(pane.state().active, 1);
}

TEST(CodeBlockRun, OtherLanguagesAreRefusedBeforeAnythingHappens) {
    RuntimeFolder runtime;
    test::RecordingFactory recording;
    SidePaneController pane(recording.factory());
    // The powershell tag is runnable in a PowerShell session, but not in the bash one used here.
    for (const char* language : {"python", "powershell", "cmd"}) {
        SCOPED_TRACE(language);
        EXPECT_THROW(test::runTask(pane.run(QStringLiteral("echo hi\necho there"), QString::fromUtf8(language))),
                     ArgumentError);
    }
    // No terminal and no open pane: the language must be checked before either is made.
    EXPECT_TRUE(recording.logs->empty());
    EXPECT_EQ(pane.state().open, std::nullopt);
}

TEST(CodeBlockRun, AFolderThatIsNotOursStopsTheRunBeforeTyping) {
    RuntimeFolder runtime;
    // Someone else's link where the folder should be.
    QTemporaryDir elsewhere;
    const QByteArray link = QFile::encodeName(QDir(runtime.path()).filePath(QStringLiteral("vorblen-run")));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(), link.constData()), 0);
    test::RecordingFactory recording;
    SidePaneController pane(recording.factory());
    // The clean-up at start leaves what is not a folder of ours alone.
    ASSERT_TRUE(QFileInfo(QFile::decodeName(link)).isSymLink());
    EXPECT_THROW(test::runTask(pane.run(QStringLiteral("echo a\necho b"), QStringLiteral("bash"))), StateError);
    // The terminal is already open when the folder is refused, but nothing was typed, and nothing
    // was written through the link.
    ASSERT_EQ(recording.logs->size(), 1u);
    EXPECT_TRUE(recording.logs->at(0)->writes.empty());
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

TEST(CodeBlockRun, ScriptFilesArePrivateAndNumbered) {
    RuntimeFolder runtime;
    test::RecordingFactory recording;
    SidePaneController pane(recording.factory());
    test::runTask(pane.run(QStringLiteral("echo 1\necho 2"), QStringLiteral("bash")));
    test::runTask(pane.run(QStringLiteral("echo 3\necho 4"), QStringLiteral("bash")));
    // The recording terminal runs no shell, so the typed deletion never happens and both scripts
    // stay to be examined.
    EXPECT_EQ(runScripts(), (QStringList{"block-1.sh", "block-2.sh"}));
    const QString path = QDir(runScriptsFolderPath()).filePath(QStringLiteral("block-2.sh"));
    // Qt reports the current user's rights beside the owner's, so mode 0600 shows as four flags.
    EXPECT_EQ(QFile::permissions(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("echo 3\necho 4\n"));
    EXPECT_EQ(recording.logs->at(0)->writes.back(), (runBlockCommand(path, ShellKind::bash) + '\r').toUtf8());
    // A new controller clears what is left.
    SidePaneController next(recording.factory());
    EXPECT_FALSE(QDir(runScriptsFolderPath()).exists());
}

// A stand-in pwsh on PATH that records its arguments and each line typed into it.
TEST(CodeBlockRun, PowerShellGetsItsOwnForms) {
    RuntimeFolder runtime;
    QTemporaryDir recordDir;
    const QString record = QDir(recordDir.path()).filePath(QStringLiteral("record.txt"));
    const QByteArray oldPath = qgetenv("PATH");
    const QString fakes = qEnvironmentVariable("VORBLEN_FAKES_DIR") + QStringLiteral("/pwsh");
    // The folder is padded with spaces and followed by an empty entry. The program expected below
    // has no spaces, so the search has to trim the entry.
    qputenv("PATH", QFile::encodeName(QStringLiteral(" ") + fakes + QStringLiteral(" ::")) + oldPath);
    qputenv("VORBLEN_PWSH_RECORD", QFile::encodeName(record));
    // A failed ASSERT returns from the test early, and the guard puts the environment back on that
    // way out too.
    const auto restore = qScopeGuard([&] {
        qputenv("PATH", oldPath);
        qunsetenv("VORBLEN_PWSH_RECORD");
    });
    ASSERT_EQ(defaultShell().kind, ShellKind::powerShell);
    EXPECT_EQ(defaultShell().program, fakes + QStringLiteral("/pwsh"));
    SidePaneController pane(ptyBackendFactory());
    EXPECT_THROW(test::runTask(pane.run(QStringLiteral("echo a"), QStringLiteral("bash"))), ArgumentError);
    test::runTask(pane.run(QStringLiteral("Get-Date"), QStringLiteral(" PowerShell ")));
    test::runTask(pane.run(QStringLiteral("Write-Output 'é'\r\nGet-Date"), QStringLiteral("ps1")));
    ASSERT_EQ(pane.state().sessions.size(), 1);
    EXPECT_EQ(pane.state().sessions[0]->title(), "PowerShell");
    // Get-Date was typed directly and used up no number, so the first script is still block-1.
    const QString script = QDir(runScriptsFolderPath()).filePath(QStringLiteral("block-1.ps1"));
    const QString expected = QStringLiteral("args:-NoLogo\nline:Get-Date\nline:") +
                             runBlockCommand(script, ShellKind::powerShell) + QLatin1Char('\n');
    // Declared outside the lambda so that a timeout can print the last content read. The record is
    // written by another process, hence the polling.
    QString recorded;
    EXPECT_TRUE(test::spinUntil(
        [&] {
            QFile file(record);
            recorded = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
            return recorded == expected;
        },
        20s))
        << recorded.toStdString();
    QFile file(script);  // the stand-in leaves it where it was
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The block's CRLF is stored as a single line feed.
    EXPECT_EQ(file.readAll(), QByteArray("\xEF\xBB\xBFWrite-Output '\xC3\xA9'\nGet-Date"));
    EXPECT_EQ(pane.newTerminal()->title(), "PowerShell 2");
}

}  // namespace
}  // namespace vorblen
