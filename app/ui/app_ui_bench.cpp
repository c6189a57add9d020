// What switching a window of 200 kit controls from light to dark costs against building that
// window once, and how long the main loop stalls during the switch against an idle loop's. Prints
// "figure NAME VALUE" lines only.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "tests/support/loop_stall_probe.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

// 200 controls in 10 columns fill 20 rows. The number of rounds is odd, so the median is a value
// that was really measured.
constexpr int kControls = 200;
constexpr int kColumns = 10;
constexpr int kRounds = 7;

// Works on its own copy, so the caller's order is kept. Needs at least one value; with seven it
// returns the one at index 3, so a single slow round does not move the result.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Cycles through eight kinds, which gives 25 of each for 200 controls. The widget comes back
// without a parent; the caller has to hand it to a layout or a parent that will own it.
QWidget* control(int index) {
    switch (index % 8) {
    case 0: {
        auto* button = new QPushButton(QStringLiteral("Save"));
        setButtonKind(button, ButtonKind::filled);
        return button;
    }
    case 1:
        return new QPushButton(QStringLiteral("Cancel"));
    case 2: {
        auto* button = new QPushButton(QStringLiteral("Details"));
        setButtonKind(button, ButtonKind::text);
        return button;
    }
    case 3: {
        auto* box = new QCheckBox(QStringLiteral("Start at login"));
        // Mixes both states among the boxes: index 3 and 27 are checked, 11 and 19 are not.
        box->setChecked(index % 3 == 0);
        return box;
    }
    case 4:
        return new QRadioButton(QStringLiteral("Dark"));
    case 5: {
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setValue(index % 100);
        return slider;
    }
    case 6: {
        auto* progress = new QProgressBar;
        progress->setValue(index % 100);
        return progress;
    }
    default:
        return new QLineEdit(QStringLiteral("127.0.0.1"));
    }
}

// The window drawn once in light: built, laid out, painted.
std::unique_ptr<QWidget> buildWindow() {
    auto window = std::make_unique<QWidget>();
    auto* grid = new QGridLayout(window.get());
    // The grid already belongs to the window, so adding a control also makes the window its parent
    // and owner.
    for (int i = 0; i < kControls; ++i) grid->addWidget(control(i), i / kColumns, i % kColumns);
    setThemeScope(window.get(), Brightness::light);
    window->resize(1280, 720);
    window->show();
    // Delivers the queued layout and update events now, and repaint then draws at once instead of
    // waiting for the loop. Without these two, the work would fall outside the caller's clock.
    QCoreApplication::sendPostedEvents();
    window->repaint();
    return window;
}

// Ends with the same two steps as buildWindow, so both timings cover the work up to finished
// pixels and can be compared.
void switchTheme(QWidget* window, Brightness brightness) {
    setThemeScope(window, brightness);
    QCoreApplication::sendPostedEvents();
    window->repaint();
}

TEST(AppUiBench, LightToDarkAgainstBuildingTheWindowAndLoopStalls) {
    installAppStyle();
    buildWindow();  // warms the fonts and the style's caches for both measurements
    std::vector<double> builds, switches, switchStalls, idleStalls;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<QWidget> window = buildWindow();
        builds.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);

        clock.restart();
        switchTheme(window.get(), Brightness::dark);
        switches.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        // Checked after the clock has been read, so the check costs the figure nothing.
        ASSERT_EQ(appThemeOf(window.get()).brightness, Brightness::dark);

        // The same switch from the loop, as a preference change comes, while the probe's timer runs.
        switchTheme(window.get(), Brightness::light);
        bool switched = false;
        switchStalls.push_back(test::LoopStallProbe::during([&] {
            // The lambda runs from the event loop, not from here. The references it captures stay
            // valid because spinUntil below waits for it before the round ends.
            QTimer::singleShot(0, window.get(), [&] {
                switchTheme(window.get(), Brightness::dark);
                switched = true;
            });
            ASSERT_TRUE(test::spinUntil([&] { return switched; }));
            // Keeps the loop turning after the switch, so that a probe tick held up by it can
            // still arrive and be counted.
            test::spinFor(std::chrono::milliseconds(20));
        }));
        // The baseline: the same probe over a loop that has nothing to do.
        idleStalls.push_back(test::LoopStallProbe::during([] { test::spinFor(std::chrono::milliseconds(40)); }));
    }
    const double build = median(builds), change = median(switches);
    const double stall = median(switchStalls), idle = median(idleStalls);
    std::printf("%d controls: building the window %.2f ms, light to dark %.2f ms; longest stall %.2f ms, idle %.2f ms\n",
                kControls, build, change, stall, idle);
    // Ratios depend less on the machine's speed than milliseconds do. A build of 40 ms and a
    // switch of 10 ms print 0.250; a value above 1 would mean that switching costs more than
    // building anew.
    std::printf("figure ui_theme_switch_ratio %.3f\nfigure ui_theme_switch_stall_ratio %.3f\n", change / build,
                stall / idle);
}

}  // namespace
}  // namespace vorblen
