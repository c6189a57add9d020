// How fast a shown terminal view keeps up with a program's output: `seq 1 300000` in a real bash
// until its last line is painted, with the main loop's longest stall, against the same output
// taken by a session that no view shows, in the same run.
#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/features/host/terminal_pane.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/host/terminal/testing/terminal_testing.h"
#include "app/ui/app_theme.h"
#include "tests/support/before_application.h"
#include "tests/support/loop_stall_probe.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

const bool kBenchOnXvfb = test::runBeforeApplication(&test::useXvfb);

const QString kCommand = QStringLiteral("seq 1 300000");
const QString kLastLine = QStringLiteral("300000");

struct Drain {
    double seconds = 0;
    double stallMs = 0;
};

// From typing the command until `done` holds, the loop running throughout.
Drain drain(TerminalSession& session, const std::function<bool()>& done) {
    Drain out;
    QElapsedTimer timer;
    test::LoopStallProbe probe;
    timer.start();
    session.write(kCommand + QLatin1Char('\r'));
    EXPECT_TRUE(test::spinUntil(done, 600s));
    out.seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    probe.stop();
    out.stallMs = probe.longestMs();
    return out;
}

TEST(TerminalViewBench, ShownSessionAgainstOneNoViewShows) {
    ASSERT_TRUE(kBenchOnXvfb);
    SidePaneController pane(test::bashFactory());

    auto hidden = pane.newTerminal();
    ASSERT_TRUE(test::waitForPrompt(hidden->screen()));
    const Drain base = drain(*hidden, [&] { return test::shownRows(hidden->screen(), 0).contains(kLastLine); });

    QWidget window;
    setThemeScope(&window, Brightness::light);
    window.resize(700, 440);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto shownSession = pane.newTerminal();
    auto* view = new TerminalScreen(shownSession, &window);
    layout->addWidget(view);
    window.show();
    ASSERT_TRUE(test::waitForPrompt(shownSession->screen()));
    ASSERT_TRUE(test::spinUntil([&] { return !view->framePending(); }, 20s));
    // Painted: the last line is on the screen and a paint came after its frame.
    int paintsAtLastLine = -1;
    const Drain shown = drain(*shownSession, [&] {
        if (paintsAtLastLine < 0) {
            if (!test::shownRows(shownSession->screen(), 0).contains(kLastLine)) return false;
            paintsAtLastLine = view->paints();
        }
        return !view->framePending() && view->paints() > paintsAtLastLine;
    });

    const double ratio = shown.seconds / base.seconds;
    std::printf("terminal-view: shown %.3f s (stall %.1f ms), no view %.3f s (stall %.1f ms)\n", shown.seconds,
                shown.stallMs, base.seconds, base.stallMs);
    std::printf("figure terminal_view_drain_ratio %.4f\nfigure terminal_view_stall_ms %.1f\n", ratio, shown.stallMs);
    std::printf("terminal-view drain ratio %.4f stall ms %.1f\n", ratio, shown.stallMs);
}

}  // namespace
}  // namespace vorblen
