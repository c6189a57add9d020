// How fast a session shows a program's output: `cat` of a 256 MiB text file in a real bash until
// its last line is on the screen, against `cat` of the same file to /dev/null in the same shell.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/host/terminal/code_block_run.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/host/terminal/testing/terminal_testing.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// An upper bound that the file stays just under: the test writes 256 whole blocks of a little less
// than 1 MiB each, then the last line.
constexpr qint64 kFileBytes = 256LL << 20;
const QString kLastLine = QStringLiteral("the last line of the bench file");

// The process's highest resident memory since it started, so it covers the file writing as well as
// both runs. It is -1 where /proc does not exist or the field is missing.
long peakResidentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The field reads like "VmHWM:   204800 kB": the label is six characters, the first word
        // after it is the number, and 204800 / 1024 gives 200 MiB.
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').front().toLong() / 1024;
    }
    return -1;
}

// Seconds from typing the command until the row shows.
double secondsUntilShown(TerminalSession& session, const QString& command, const QString& row) {
    QElapsedTimer timer;
    timer.start();
    session.write(command + QLatin1Char('\r'));
    // The match is against a whole screen row, so the typed command behind its prompt does not
    // count. A timeout marks the test failed but still returns the time spent.
    EXPECT_TRUE(test::spinUntil([&] { return session.screen().screenLines().contains(row); }, 1200s));
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

TEST(TerminalBench, CatToTheScreenAgainstCatToNothing) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("text.txt"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block;
        // Lines here are at most 62 bytes, so stopping 80 short keeps the block below 1 MiB.
        for (int i = 0; block.size() < (1 << 20) - 80; ++i) {
            block += "line " + QByteArray::number(i) + " of ordinary text that a build or a log would print\n";
        }
        for (qint64 written = 0; written + block.size() < kFileBytes; written += block.size()) file.write(block);
        file.write(kLastLine.toUtf8() + '\n');
    }
    const double mib = static_cast<double>(QFileInfo(path).size()) / (1 << 20);
    SidePaneController pane(test::bashFactory());
    auto session = pane.newTerminal();
    ASSERT_TRUE(test::waitForPrompt(session->screen()));
    const QString quoted = bashQuoted(path);
    // The shell computes 42 itself, so base-42 can only come from the finished command, not from
    // the echo of its typed text.
    const double nothing = secondsUntilShown(
        *session, QStringLiteral("cat -- %1 >/dev/null; echo base-$((40+2))").arg(quoted), QStringLiteral("base-42"));
    const double shown = secondsUntilShown(*session, QStringLiteral("cat -- %1").arg(quoted), kLastLine);
    const double screenRate = mib / shown;
    const double baseRate = mib / nothing;
    // The file size cancels out: 2 s to nothing and 8 s to the screen give 0.25.
    const double ratio = screenRate / baseRate;
    const long peak = peakResidentMiB();
    std::printf("terminal: cat to the screen %.1f MiB/s, to /dev/null %.1f MiB/s\n", screenRate, baseRate);
    std::printf("figure terminal_mibps %.1f\nfigure terminal_ratio %.4f\nfigure terminal_peak_rss_mib %ld\n",
                screenRate, ratio, peak);
    std::printf("terminal MiB/s %.1f ratio %.4f peak-rss %ld MiB\n", screenRate, ratio, peak);
}

}  // namespace
}  // namespace vorblen
