// The kit's costs against plain Qt in the same run: balanced descriptions against plain wrapped
// labels, a settings page of kit rows against plain label and check box rows, and the longest
// main-loop stall while a dialog (its blurred backdrop) or a popover opens against an idle loop's.
// Prints "figure NAME VALUE" lines only.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/balanced_text.h"
#include "app/ui/motion.h"
#include "app/ui/popover.h"
#include "app/ui/setting_rows.h"
#include "tests/support/loop_stall_probe.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

constexpr int kDescriptions = 200;
constexpr int kRows = 100;
// An odd number, so the middle element is the true median.
constexpr int kKitRounds = 7;

// Takes a copy, so the caller's order is kept. Needs at least one value; of 7 sorted values it
// returns the fourth, so a single slow round does not move the figure.
double middleOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(const QElapsedTimer& clock) {
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Two to four lines at the widths used: a sentence repeated one to three times, varied per index
// so that no two layouts are the same text.
QString description(int index) {
    QString text =
        QStringLiteral("Keeps the model %1 in memory between chats so that the next answer starts at once").arg(index);
    // Index 0 gets the plain sentence, index 1 one addition, index 2 two, and index 3 starts over,
    // so the three lengths are spread evenly.
    for (int more = 0; more < index % 3; ++more) text += QStringLiteral(", and loads it again after a restart");
    return text;
}

// Laid out at three widths each, as a window being resized would.
template <typename Make>
double layOut(Make make) {
    // The page is the parent of the texts and destroys them when the function returns, after the
    // time has been read.
    QWidget page;
    setThemeScope(&page, Brightness::light);
    std::vector<QWidget*> texts;
    for (int i = 0; i < kDescriptions; ++i) texts.push_back(make(description(i), &page));
    // Started after the widgets exist, so only the height computations are timed, not
    // construction, and nothing is painted.
    QElapsedTimer clock;
    clock.start();
    int total = 0;
    for (QWidget* text : texts) {
        for (const int width : {260, 320, 400}) total += text->heightForWidth(width);
    }
    const double ms = msSince(clock);
    // Uses the summed heights, so the measured calls have a visible result, and fails if they all
    // came back as zero.
    EXPECT_GT(total, 0);
    return ms;
}

TEST(KitUiBench, BalancedTextAgainstPlainWrappedLabels) {
    installAppStyle();
    std::vector<double> balanced, plain;
    for (int round = 0; round < kKitRounds; ++round) {
        // Kit and plain take turns within each round, so a slow spell of the machine tends to
        // touch both sides and not just one.
        balanced.push_back(layOut([](const QString& text, QWidget* parent) { return new BalancedText(text, parent); }));
        plain.push_back(layOut([](const QString& text, QWidget* parent) {
            auto* label = new QLabel(text, parent);
            label->setWordWrap(true);
            return label;
        }));
    }
    const double kit = middleOf(balanced), qt = middleOf(plain);
    std::printf("%d descriptions at 3 widths: balanced %.2f ms, plain %.2f ms\n", kDescriptions, kit, qt);
    // A ratio and not a time, which makes runs on machines of different speed easier to compare.
    // Above 1 the kit is the slower one.
    std::printf("figure ui_balanced_text_ratio %.3f\n", kit / qt);
}

// A page of kit rows: switches, options as segments and as drop-downs, and fields.
std::unique_ptr<QWidget> kitPage() {
    auto page = std::make_unique<QWidget>();
    setThemeScope(page.get(), Brightness::light);
    // True turns motion off for this page, so the timings are not mixed with animations.
    setMotionScope(page.get(), true);
    auto* column = new QVBoxLayout(page.get());
    for (int i = 0; i < kRows; ++i) {
        const QString title = QStringLiteral("Setting %1").arg(i);
        // The 100 rows split into 25 of each kind.
        switch (i % 4) {
            case 0:
                // Only multiples of 4 arrive here, so the test on 8 alternates the switches: row 0
                // is on, row 4 off, row 8 on.
                column->addWidget(new SwitchRow({.title = title,
                                                 .description = QStringLiteral("Opens in the background"),
                                                 .value = i % 8 == 0,
                                                 .onChanged = [](bool) {}},
                                                page.get()));
                break;
            case 1:
                column->addWidget(new OptionRow({.title = title,
                                                 .value = 1,
                                                 .options = {{0, QStringLiteral("System")},
                                                             {1, QStringLiteral("Light")},
                                                             {2, QStringLiteral("Dark")}},
                                                 .onChanged = [](const QVariant&) {},
                                                 .inlineChoice = true},
                                                page.get()));
                break;
            case 2:
                column->addWidget(new OptionRow({.title = title,
                                                 .value = 2,
                                                 .options = {{0, QStringLiteral("Deutsch")},
                                                             {1, QStringLiteral("English")},
                                                             {2, QStringLiteral("Français")},
                                                             {3, QStringLiteral("한국어")},
                                                             {4, QStringLiteral("日本語")}},
                                                 .onChanged = [](const QVariant&) {}},
                                                page.get()));
                break;
            default: {
                // The field goes into its face and the face into the row as the trailing widget,
                // so these rows cost a text field and its frame besides the row itself.
                auto* field = new QLineEdit(QStringLiteral("11434"));
                auto* face = new FieldFace(field, page.get());
                fieldFaceDecoration(field, title);
                column->addWidget(new SettingRow({.title = title, .trailing = face}, page.get()));
            }
        }
    }
    return page;
}

// Every row is a label and a check box, whatever the kit page has at that place. The ratio is thus
// against a fixed simple baseline, not against the same controls built plainly.
std::unique_ptr<QWidget> plainPage() {
    auto page = std::make_unique<QWidget>();
    setThemeScope(page.get(), Brightness::light);
    auto* column = new QVBoxLayout(page.get());
    for (int i = 0; i < kRows; ++i) {
        auto* row = new QWidget(page.get());
        auto* line = new QHBoxLayout(row);
        // The stretch of 1 gives the label the spare width, which pushes the check box to the
        // right end.
        line->addWidget(new QLabel(QStringLiteral("Setting %1").arg(i), row), 1);
        line->addWidget(new QCheckBox(row));
        column->addWidget(row);
    }
    return page;
}

// Built, laid out and drawn once.
template <typename Build>
double buildAndLayOut(Build build) {
    QElapsedTimer clock;
    // Runs from before the build until after the repaint. The page is destroyed only after the
    // return value is computed, so teardown is not counted.
    clock.start();
    std::unique_ptr<QWidget> page = build();
    // Over 100 rows, 6000 pixels is about 60 per row with spacing.
    page->resize(760, 6000);
    page->show();
    // Delivers the queued layout requests now, so that the repaint, which draws at once instead of
    // waiting for the event loop, shows the final geometry.
    QCoreApplication::sendPostedEvents();
    page->repaint();
    return msSince(clock);
}

TEST(KitUiBench, SettingsPageOfKitRowsAgainstPlainRows) {
    installAppStyle();
    buildAndLayOut(kitPage);  // warms the fonts, the icons and the style's caches
    // The plain page is warmed as well, otherwise its first measured round would pay for one-time
    // work. Both results are dropped.
    buildAndLayOut(plainPage);
    std::vector<double> kit, plain;
    for (int round = 0; round < kKitRounds; ++round) {
        kit.push_back(buildAndLayOut(kitPage));
        plain.push_back(buildAndLayOut(plainPage));
    }
    const double rows = middleOf(kit), qt = middleOf(plain);
    std::printf("%d rows: kit %.2f ms, plain %.2f ms\n", kRows, rows, qt);
    std::printf("figure ui_setting_rows_ratio %.3f\n", rows / qt);
}

// The page in a window of its own, scrolled as a screen shows it.
std::unique_ptr<QWidget> kitWindow(QSize size) {
    auto window = std::make_unique<QWidget>();
    setThemeScope(window.get(), Brightness::light);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(window.get());
    // Lets the page follow the viewport's width and keep its full height for scrolling.
    scroll->setWidgetResizable(true);
    // The scroll area takes ownership of the page, hence the release.
    scroll->setWidget(kitPage().release());
    layout->addWidget(scroll);
    window->resize(size);
    window->show();
    window->activateWindow();
    EXPECT_TRUE(test::spinUntil([&] { return window->isVisible(); }));
    // Lets the window's first layout and painting finish here, so they do not show up as a stall
    // when the overlay opens.
    test::spinFor(100ms);
    // A minimum size in the content could have enlarged the window, and the stall depends on the
    // area that is drawn and blurred.
    EXPECT_EQ(window->size(), size);
    return window;
}

// Escape to the focus widget and up its parents while ignored, as Qt delivers it.
void pressEscape() {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget()) {
        // The same event object is sent up the chain, so the ignored flag left by the previous
        // widget has to be cleared before each delivery.
        press.setAccepted(true);
        QCoreApplication::sendEvent(widget, &press);
        if (press.isAccepted()) return;
    }
}

// The longest stall while the overlay opens and settles, then the idle loop's over as long.
template <typename Open>
std::pair<double, double> stallsOpening(QWidget* window, Open open) {
    std::vector<double> opening, idle;
    for (int round = 0; round < kKitRounds; ++round) {
        // Optional because the task only comes into being inside the timer callback, once the loop
        // is already running.
        std::optional<QCoro::Task<std::optional<QVariant>>> shown;
        opening.push_back(test::LoopStallProbe::during([&] {
            // Opened from a timer so that the work happens inside the event loop, where the probe
            // sees it as a stall.
            QTimer::singleShot(0, window, [&] { shown.emplace(open()); });
            EXPECT_TRUE(test::spinUntil([&] { return shown.has_value(); }));
            test::spinFor(300ms);  // the opening animation and its frames
        }));
        pressEscape();
        // Escape has to answer with no value; a value would mean that the overlay was picked from
        // and not dismissed.
        EXPECT_FALSE(test::runTask(std::move(*shown)).has_value());
        test::spinFor(250ms);  // the closing fade
        // Measured after every opening and over the same 300 ms, so both maxima come from similar
        // spans under similar load. The pause before it keeps the closing animation out of the
        // idle figure.
        idle.push_back(test::LoopStallProbe::during([] { test::spinFor(300ms); }));
    }
    return {middleOf(opening), middleOf(idle)};
}

TEST(KitUiBench, DialogOverAFullHdWindowStallsAgainstIdle) {
    installAppStyle();
    std::unique_ptr<QWidget> window = kitWindow(QSize(1920, 1080));
    // This sets the window's own scope, under which the overlay opens; the page inside keeps the
    // scope that kitPage gave it.
    setMotionScope(window.get(), false);  // the opening animation runs, as it does by default
    // The stall covers everything up to the settled dialog: building it, preparing the backdrop
    // and drawing the animation's frames.
    const auto [stall, idle] = stallsOpening(window.get(), [&] {
        return showAppDialog(window.get(), [](DialogRoute& route) {
            return new AppDialog(
                {.title = QStringLiteral("Remove the model?"),
                 .body = QStringLiteral("Its file is deleted from this computer."),
                 .actions = {{.label = QStringLiteral("Cancel"), .onPressed = [&route] { route.dismiss(); }}}});
        });
    });
    std::printf("dialog over 1920 x 1080: longest stall %.2f ms, idle %.2f ms\n", stall, idle);
    std::printf("figure ui_dialog_open_stall_ratio %.3f\n", stall / idle);
}

TEST(KitUiBench, PopoverOnTheSettingsPageStallsAgainstIdle) {
    installAppStyle();
    std::unique_ptr<QWidget> window = kitWindow(QSize(760, 1080));
    setMotionScope(window.get(), false);
    std::vector<PopoverItem> items;
    for (int i = 0; i < 6; ++i) items.push_back({.value = i, .label = QStringLiteral("Action %1").arg(i)});
    // The items outlive the rounds and are reused by each opening. The point is given in global
    // coordinates, so it is mapped from the window first.
    const auto [stall, idle] = stallsOpening(
        window.get(), [&] { return showPopoverMenuAt(window.get(), items, window->mapToGlobal(QPoint(200, 200))); });
    std::printf("popover on %d rows: longest stall %.2f ms, idle %.2f ms\n", kRows, stall, idle);
    std::printf("figure ui_popover_open_stall_ratio %.3f\n", stall / idle);
}

}  // namespace
}  // namespace vorblen
