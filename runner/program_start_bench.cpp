// The built program against a Qt program that shows an empty window, 5 starts each on this test's
// display, with a private home and keyring: the time from the start to the first painted frame
// (each writes a marker then, when asked), and the resident memory 10 s after it. Medians.
// Prints "figure NAME VALUE" lines only.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/before_application.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// Evaluated during static initialisation, before the test runs; the test asserts the result, and
// the fixture passes on the DISPLAY it then finds.
const bool kStartsOnXvfb = test::runBeforeApplication(&test::useXvfb);

// An odd number, so that the median is one of the measured values.
constexpr int kStarts = 5;

struct StartFigures {
    double firstPaintMs = 0;
    double residentMiB = 0;
};

// The kernel gives the figure in kB, as in "VmRSS: 204800 kB": the label is cut off, the first
// field is read and divided by 1024, here giving 200 MiB. A process that is gone, or has no such
// line, gives 0.
double residentMiB(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Takes a copy, so sorting leaves the caller's order alone. Of five values it returns index 2, the
// third smallest; the list must not be empty.
double middleOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One fixture serves the whole test, so all starts share the same folders and keyring: the first
// finds them fresh, later ones find what earlier ones left.
class ProgramStartBench : public ::testing::Test {
protected:
    ProgramStartBench() {
        for (const char* sub : {"home", "config", "data", "cache", "tmp", "runtime"}) QDir().mkpath(at(sub));
        // The XDG rules require the runtime folder to be open to its owner alone.
        QFile::setPermissions(at("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_options.environment = {"HOME=" + at("home").toStdString(),
                                 "XDG_RUNTIME_DIR=" + at("runtime").toStdString(),
                                 "XDG_CONFIG_HOME=" + at("config").toStdString(),
                                 "XDG_DATA_HOME=" + at("data").toStdString(),
                                 "XDG_CACHE_HOME=" + at("cache").toStdString(),
                                 "TMPDIR=" + at("tmp").toStdString(),
                                 "DISPLAY=" + qEnvironmentVariable("DISPLAY").toStdString(),
                                 "QT_QPA_PLATFORM=xcb",
                                 "DBUS_SESSION_BUS_ADDRESS=" + m_keyring.busAddress(),
                                 "VORBLEN_FIRST_PAINT_MARKER=1"};
        // With no Wayland display to find and the xcb platform set above, both programs draw on
        // the same X display.
        m_options.unset = {"VORBLEN_TEST_HARNESS", "VORBLEN_FFI_DIR", "WAYLAND_DISPLAY"};
    }

    QString at(const char* sub) const { return m_root.filePath(QString::fromLatin1(sub)); }

    std::optional<StartFigures> start(const char* program) {
        // Taken before the child exists, so creating the process counts towards the first paint.
        const auto began = std::chrono::steady_clock::now();
        test::ChildProcess child({program}, m_options);
        if (!child.waitForLine("first paint", 60s)) {
            // ASSERT macros need a function returning void; this one records the failure and
            // returns an empty result for the test to stop on.
            ADD_FAILURE() << program << " painted nothing: " << child.transcript();
            return std::nullopt;
        }
        StartFigures figures;
        figures.firstPaintMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        std::this_thread::sleep_for(10s);
        figures.residentMiB = residentMiB(child.pid());
        child.kill(SIGTERM);
        // The next start must not overlap this one: the program ends without a window when it
        // finds a running instance.
        child.wait(30s);
        return figures;
    }

    test::KeyringSession m_keyring;
    QTemporaryDir m_root;
    test::ChildOptions m_options;
};

TEST_F(ProgramStartBench, FirstPaintAndIdleMemoryAgainstAnEmptyWindow) {
    ASSERT_TRUE(kStartsOnXvfb);
    std::vector<double> paint, emptyPaint, memory, emptyMemory;
    for (int i = 0; i < kStarts; ++i) {
        // The two programs take turns, so a slow change in the machine's load touches both sets of
        // figures alike.
        const auto program = start(VORBLEN_PROGRAM);
        const auto empty = start(VORBLEN_EMPTY_WINDOW);
        ASSERT_TRUE(program && empty);
        paint.push_back(program->firstPaintMs);
        memory.push_back(program->residentMiB);
        emptyPaint.push_back(empty->firstPaintMs);
        emptyMemory.push_back(empty->residentMiB);
    }
    // Each median is taken on its own, so the time and the memory may come from different starts.
    // With medians of 300 ms and 150 ms the ratio is 2.00.
    const double s = middleOf(paint), e = middleOf(emptyPaint);
    const double m = middleOf(memory), em = middleOf(emptyMemory);
    std::printf("cold-start ms %.1f empty ms %.1f ratio %.2f\n", s, e, s / e);
    std::printf("idle-rss MiB %.1f empty MiB %.1f ratio %.2f\n", m, em, m / em);
    std::printf("figure cold_start_ratio %.3f\n", s / e);
    std::printf("figure idle_rss_ratio %.3f\n", m / em);
}

}  // namespace
}  // namespace vorblen
