#include "app/host/terminal/command_runner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>

#include <gtest/gtest.h>

#include "app/engine/model_process_ownership.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// An absolute path, so the bash tests do not depend on what defaultShell() picks on the machine.
const TerminalShell kBash{QStringLiteral("/bin/bash"), {}, ShellKind::bash};

// Drives the coroutine to its end through runTask, so the tests can read the result like that of a
// plain call.
CommandResult runBash(const QString& command, std::chrono::milliseconds limit = kCommandTimeout,
                      std::optional<QString> folder = std::nullopt) {
    return runTask(runPowerShell(command, std::move(folder), limit, kBash), 60s);
}

// The a, b, c row goes to stdout, stderr and stdout again and would come out in another order if
// the streams had separate pipes. The read row expects an empty answer at once, not a wait for
// input. The last row has the shell end itself by a signal, which must show as 128 + 15 = 143 and
// not as 15.
TEST(CommandRunner, BashGivesExitCodeAndOutputInOrder) {
    QTemporaryDir dir;
    const struct {
        const char* command;
        int exitCode;
        const char* output;
    } cases[] = {
        {"true", 0, ""},
        {"exit 3", 3, ""},
        {"echo a; echo b >&2; echo c", 0, "a\nb\nc\n"},
        {"printf 'grüße ✓'; echo; echo \"$COLUMNS\"", 0, "grüße ✓\n220\n"},
        {"read x; echo \"[$x]\"", 0, "[]\n"},
        {"echo '$HOME' \"a  b\"", 0, "$HOME a  b\n"},
        {"kill -TERM $$", 128 + SIGTERM, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const CommandResult result = runBash(QString::fromUtf8(c.command));
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, QString::fromUtf8(c.output));
    }
    EXPECT_EQ(runBash(QStringLiteral("pwd"), kCommandTimeout, dir.path()).output, dir.path() + u'\n');
}

// The background sleep is a child of the shell, so killing only the shell would leave it running.
// Its pid goes to a file because the output is compared as a whole.
TEST(CommandRunner, OverTheLimitEndsTheWholeGroupAndKeepsThePartialOutput) {
    QTemporaryDir dir;
    const QString pids = QDir(dir.path()).filePath(QStringLiteral("pids"));
    const CommandResult result =
        runBash(QStringLiteral("sleep 300 & echo $! > '%1'; echo partial; sleep 300").arg(pids), 1500ms);
    EXPECT_EQ(result.exitCode, -1);
    // The first line break belongs to echo and the second to the time limit message. The limit of
    // 1500 ms is shown as 1 s because whole seconds are cut, not rounded.
    EXPECT_EQ(result.output, QStringLiteral("partial\n\n[timed out after 1 s]"));
    QFile file(pids);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t background = file.readAll().trimmed().toInt();
    // A pid that could not be read gives 0, and kill with 0 would ask about the test's own process
    // group.
    ASSERT_GT(background, 0);
    // Signal 0 sends nothing and only asks whether the pid exists. A killed process keeps its pid
    // until it is reaped, so the check is repeated for up to 10 s.
    EXPECT_TRUE(spinUntil([&] { return ::kill(background, 0) != 0; }, 10s));
}

// The sleep inherits the output pipe and holds it open after the shell has ended. A runner that
// waited for the pipe to close would reach the 30 s limit and give -1 instead of 0.
TEST(CommandRunner, ProgramsLeftRunningDoNotHoldTheResult) {
    const CommandResult result = runBash(QStringLiteral("sleep 600 & echo $!"), 30s);
    EXPECT_EQ(result.exitCode, 0);
    const pid_t left = result.output.trimmed().toInt();
    // Must stop the test here on a bad pid: SIGKILL to pid 0 would end the test's own process
    // group.
    ASSERT_GT(left, 0);
    EXPECT_EQ(::kill(left, 0), 0);  // it lives on, as the user's own programs may
    ::kill(left, SIGKILL);
}

// The command writes 3,000,000 letters and the 4 bytes of "END\n". Both ends together keep
// 1,048,576 bytes, so the line between them must say 1,951,428. All of it is ASCII, so no byte is
// skipped to reach the start of a character.
TEST(CommandRunner, AFloodKeepsOnlyBothEnds) {
    const CommandResult result = runBash(QStringLiteral("head -c 3000000 /dev/zero | tr '\\0' x; echo END"));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.output.startsWith(QString(kCommandOutputKept, u'x') + QStringLiteral("\n[… ")));
    EXPECT_TRUE(result.output.endsWith(QStringLiteral("xxxEND\n")));
    EXPECT_TRUE(
        result.output.contains(QStringLiteral("\n[… %1 bytes left out …]\n").arg(3000004 - 2 * kCommandOutputKept)));
    // The 100 leaves room for the line that tells how much was left out.
    EXPECT_LT(result.output.size(), 2 * kCommandOutputKept + 100);
}

// Here the buffer is cut again and again while the command still writes, and the partial output of
// a timed-out run has to keep the same bound.
TEST(CommandRunner, YesForTheWholeLimitStaysBounded) {
    const CommandResult result = runBash(QStringLiteral("yes"), 2000ms);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_LT(result.output.size(), 2 * kCommandOutputKept + 100);
    EXPECT_TRUE(result.output.endsWith(QStringLiteral("y\n\n[timed out after 2 s]")));
}

// The error is thrown inside the coroutine and has to come out through the task, not as a result
// with some exit code.
TEST(CommandRunner, AShellThatCannotStartFails) {
    const TerminalShell missing{QStringLiteral("/nonexistent/pwsh"), {}, ShellKind::powerShell};
    EXPECT_THROW(runTask(runPowerShell(QStringLiteral("x"), std::nullopt, 5s, missing), 30s), ProcessStartError);
}

TEST(CommandRunner, PowerShellGetsTheEncodedWrapperScript) {
    QTemporaryDir dir;
    const QString record = QDir(dir.path()).filePath(QStringLiteral("record"));
    qputenv("VORBLEN_PWSH_RECORD", QFile::encodeName(record));
    const TerminalShell pwsh{
        qEnvironmentVariable("VORBLEN_FAKES_DIR") + QStringLiteral("/pwsh/pwsh"), {}, ShellKind::powerShell};
    // The letters outside ASCII test both bytes of a unit: ü has a high byte of 0, while ✓ is
    // U+2713 and needs both.
    const QString command = QStringLiteral("Write-Output 'grüße ✓'");
    const CommandResult result = runTask(runPowerShell(command, dir.path(), 30s, pwsh), 30s);
    EXPECT_EQ(result.exitCode, 0);
    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString args = QString::fromUtf8(file.readAll()).section(u'\n', 0, 0);
    const QString prefix =
        QStringLiteral("args:-NoLogo -NoProfile -NonInteractive -OutputFormat Text -EncodedCommand ");
    // Must hold before the next step, which takes everything after the prefix as base64.
    ASSERT_TRUE(args.startsWith(prefix)) << args.toStdString();
    const QByteArray utf16 = QByteArray::fromBase64(args.mid(prefix.size()).toLatin1());
    // Two bytes make one unit, hence the halved size. Reading the bytes in place as char16_t
    // expects a little-endian machine, the same order the arguments are written in.
    const QString script = QString::fromUtf16(reinterpret_cast<const char16_t*>(utf16.constData()), utf16.size() / 2);
    EXPECT_EQ(script, QStringLiteral("[Console]::OutputEncoding=[Text.Encoding]::UTF8; "
                                     "$OutputEncoding=[Text.Encoding]::UTF8; $ProgressPreference='SilentlyContinue'; "
                                     "& {\nWrite-Output 'grüße ✓'\n} *>&1 | Out-String -Stream -Width 220; "
                                     "if ($LASTEXITCODE) { exit $LASTEXITCODE }"));
}

// In the second row the escapes become a line break, the element of blanks is dropped and
// "&amp;amp;" is decoded once, to "&amp;". The third row leaves out the I32 and joins x and y with
// nothing between them. The last row has no closing Objs tag, so it must come back unchanged.
TEST(CommandRunner, StripClixmlTurnsErrorRecordsBackIntoText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"x\"><S S=\"Error\">boom_x000D__x000A_</S>"
         "<S S=\"Error\">  </S><S S=\"Error\">a &lt;b&gt; &amp;amp; &quot;q&quot; &apos;</S></Objs>",
         "boom\r\na <b> &amp; \"q\" '"},
        {"before <Objs v=\"1\"><ToString>x</ToString><AV>y</AV><I32>5</I32></Objs> after", "before xy after"},
        {"<Objs v=\"1\"><S>one</S></Objs>\n<Objs v=\"1\"><S>two</S></Objs>", "one\ntwo"},
        {"#< CLIXML", ""},
        {"<Objs unclosed><S>x</S>", "<Objs unclosed><S>x</S>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(stripClixml(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
    }
}

}  // namespace
}  // namespace vorblen
