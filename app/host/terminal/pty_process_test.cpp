/*
 * Drives PtyProcess with a real bash and checks what a caller relies on: sizes, exit codes, the
 * order of output and exit, killing, queued input and a failed start. startBash wires the process
 * to an emulator, and the tests type commands and then spin the event loop until the screen or the
 * exit code shows the result. That spinning is required, as chunks and exit reports reach the
 * listeners through the main loop.
 */
#include "app/host/terminal/pty_process.h"

#include <QDir>
#include <optional>

#include <gtest/gtest.h>

#include "app/host/terminal/testing/terminal_testing.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// What one shell did, filled in by the listeners set in startBash.
struct Run {
    std::unique_ptr<PtyProcess> process;
    TerminalEmulator screen;
    std::optional<int> exitCode;
    // Counts the reports, so that a second one is noticed.
    int exits = 0;
    QByteArray afterExit;  // output that came after the exit report
};

std::unique_ptr<Run> startBash(int columns = 80, int rows = 24) {
    test::useTestShellEnvironment();
    // On the heap because the listeners keep its address; returning a Run by value could move it
    // from under them.
    auto run = std::make_unique<Run>();
    run->process =
        PtyProcess::start(QStringLiteral("/bin/bash"), {QStringLiteral("--norc"), QStringLiteral("--noprofile")},
                          columns, rows, QDir::tempPath());
    Run* self = run.get();
    run->process->listen(
        [self](const QByteArray& chunk) {
            // The exit code is already set when a chunk comes too late, which is what sorts it
            // into afterExit.
            if (self->exitCode) self->afterExit += chunk;
            self->screen.feed(chunk);
        },
        [self](int code) {
            self->exitCode = code;
            ++self->exits;
        });
    return run;
}

// The limit is far above the one second that kill() waits before SIGKILL, so a shell that has to
// be forced still ends in time.
bool waitForExit(Run& run) {
    return test::spinUntil([&] { return run.exitCode.has_value(); }, 20s);
}

int openDescriptors() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

TEST(PtyProcess, ClampsTheSizeOnBothSides) {
    EXPECT_EQ(PtyProcess::clampedSize(0, 100'000), QSize(1, 32767));
    EXPECT_EQ(PtyProcess::clampedSize(-5, 24), QSize(1, 24));
    auto run = startBash(0, 100'000);
    // Read back from the kernel, so this also shows that start() applied the clamped size and not
    // the one it was given.
    EXPECT_EQ(run->process->size(), QSize(1, 32767));
    run->process->resize(100, 30);
    EXPECT_EQ(run->process->size(), QSize(100, 30));
}

TEST(PtyProcess, RunsAShellThatSeesATerminal) {
    auto run = startBash();
    ASSERT_TRUE(test::waitForPrompt(run->screen));
    // Compares the shell's session id with its own pid. The echoed command line holds the
    // unexpanded text, so it cannot pass for the expected row.
    run->process->write("tty -s && echo \"term=$TERM leader=$(ps -o sid= -p $$ | tr -d ' ')/$$\"\r");
    const QString expected = QStringLiteral("term=xterm-256color leader=%1/%1").arg(run->process->processId());
    EXPECT_TRUE(test::waitForRow(run->screen, expected)) << test::shownRows(run->screen).join('\n').toStdString();
}

TEST(PtyProcess, ReportsTheExitCodeAfterTheLastOutput) {
    struct Case {
        const char* name;
        QByteArray typed;
        int code;
    };
    const Case cases[] = {
        {"zero", "exit\r", 0},
        {"three", "echo bye; exit 3\r", 3},
        {"255", "exit 255\r", 255},
        {"by a signal", "kill -KILL $$\r", 128 + 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = startBash();
        ASSERT_TRUE(test::waitForPrompt(run->screen));
        run->process->write(c.typed);
        ASSERT_TRUE(waitForExit(*run));
        EXPECT_EQ(*run->exitCode, c.code);
        EXPECT_TRUE(run->process->exited());
        // Gives a late chunk or a second report time to show up before the checks.
        test::spinFor(50ms);
        EXPECT_EQ(run->exits, 1);
        EXPECT_TRUE(run->afterExit.isEmpty()) << run->afterExit.toStdString();
    }
}

TEST(PtyProcess, KillHangsTheShellUp) {
    auto run = startBash();
    ASSERT_TRUE(test::waitForPrompt(run->screen));
    run->process->kill();
    ASSERT_TRUE(waitForExit(*run));
    // 128 + 1: the shell died of SIGHUP, before SIGKILL was due.
    EXPECT_EQ(*run->exitCode, 129);
}

TEST(PtyProcess, KillEndsAShellThatIgnoresTheHangUp) {
    auto run = startBash();
    ASSERT_TRUE(test::waitForPrompt(run->screen));
    run->process->write("trap '' HUP; echo trapped\r");
    // The trap has to be in place before the kill, or the shell would still die of SIGHUP with
    // 129.
    ASSERT_TRUE(test::waitForRow(run->screen, QStringLiteral("trapped")));
    run->process->kill();
    ASSERT_TRUE(waitForExit(*run));
    // SIGHUP is ignored, so the end comes from the SIGKILL one second later.
    EXPECT_EQ(*run->exitCode, 128 + 9);
}

TEST(PtyProcess, DoesNothingAfterTheExit) {
    auto run = startBash();
    ASSERT_TRUE(test::waitForPrompt(run->screen));
    run->process->write("exit 4\r");
    ASSERT_TRUE(waitForExit(*run));
    // Taken after the exit report, which follows the last chunk, so a difference later on can only
    // come from the calls below.
    const QStringList before = run->screen.screenLines();
    run->process->write("echo again\r");
    run->process->resize(10, 10);
    run->process->kill();
    test::spinFor(100ms);
    EXPECT_EQ(run->exits, 1);
    EXPECT_EQ(*run->exitCode, 4);
    EXPECT_EQ(run->screen.screenLines(), before);
    // The descriptor is closed by now, so size() gives the default QSize instead of asking the
    // kernel.
    EXPECT_EQ(run->process->size(), QSize());
}

TEST(PtyProcess, AnEmptyWriteSendsNothing) {
    auto run = startBash();
    ASSERT_TRUE(test::waitForPrompt(run->screen));
    run->process->write(QByteArray());
    // The arithmetic makes the result differ from the typed text: done-2 is only ever printed,
    // never echoed.
    run->process->write("echo done-$((1+1))\r");
    EXPECT_TRUE(test::waitForRow(run->screen, QStringLiteral("done-2")));
}

TEST(PtyProcess, AMissingProgramFailsAndLeavesNothingOpen) {
    const int before = openDescriptors();
    const QString program = QStringLiteral("/no/such/shell");
    try {
        PtyProcess::start(program, {}, 80, 24, QDir::tempPath());
        FAIL() << "started";
    } catch (const PtyError& error) {
        // The number comes from the child's failed execve, sent over the error pipe.
        EXPECT_EQ(error.message(), QStringLiteral("Cannot start: /no/such/shell, errno = 2"));
        EXPECT_TRUE(error.text().contains(QStringLiteral("Cannot start: ") + program));
        EXPECT_EQ(error.code(), ENOENT);
    }
    EXPECT_EQ(openDescriptors(), before);
}

// The shell is never held up by us reading: a write larger than the terminal takes while the
// shell does not read waits in our queue, and the main loop goes on.
TEST(PtyProcess, AWriteTheShellDoesNotReadDoesNotBlock) {
    auto run = startBash();
    ASSERT_TRUE(test::waitForPrompt(run->screen));
    run->process->write("sleep 100\r");
    ASSERT_TRUE(test::waitForRow(run->screen, QStringLiteral("vb$ sleep 100")));
    run->process->write(QByteArray(256 * 1024, 'x'));
    // The kill does not depend on the queue being empty; what is still waiting is dropped when the
    // master closes.
    run->process->kill();
    ASSERT_TRUE(waitForExit(*run));
    EXPECT_EQ(*run->exitCode, 129);
}

// What the pty cannot take yet waits with us and goes once the program reads.
TEST(PtyProcess, QueuedInputReachesAProgramThatReadsLater) {
    auto run = startBash();
    ASSERT_TRUE(test::waitForPrompt(run->screen));
    // Raw mode without echo passes the bytes on as they are: no line buffering holds them back and
    // no echo fills the screen.
    run->process->write("stty raw -echo; echo ready; head -c 1048576 | wc -c; stty sane\r");
    ASSERT_TRUE(test::waitForRow(run->screen, QStringLiteral("ready")));
    QByteArray input(1 << 20, 'x');
    run->process->write(input.left(1000));
    // Appended behind whatever is left of the first 1000 bytes: 1000 + 1047576 = 1048576, the
    // count that wc must print.
    run->process->write(input.mid(1000));
    EXPECT_TRUE(test::waitForMatch(run->screen, QRegularExpression(QStringLiteral("^ *1048576$"))))
        << test::screenDump(run->screen);
}

TEST(PtyProcess, DestroyingItEndsTheShell) {
    auto run = startBash();
    ASSERT_TRUE(test::waitForPrompt(run->screen));
    // Kept beforehand, as the object that knows it is destroyed on the next line.
    const pid_t pid = run->process->processId();
    run->process.reset();
    // No exit report can come after the destruction, so the process itself is looked for.
    EXPECT_TRUE(test::spinUntil([&] { return test::processGone(pid); }, 20s));
}

TEST(PtyProcess, ReportsItCanOpenPseudoTerminals) {
    EXPECT_TRUE(ptySupported());
}

}  // namespace
}  // namespace vorblen
