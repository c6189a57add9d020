// The sidebar's monitor card: what each state shows (a table over the view), and the card itself
// over the real controllers and inside the shell: its two buttons, its hidden lines, and that a
// change redraws only the lines it touches.
#include "app/features/host/monitor_card.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/host/host_shell.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/decor.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_print.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

// The expected strings in these tests are English literals, so the texts are looked up for "en" by
// name and the results don't depend on the machine's locale.
const AppLocalizations& englishTexts() {
    return lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

// Inputs not named here keep the defaults of MonitorInputs: image service stopped, LAN off,
// nothing paired. A test then sets just the part it is about.
MonitorInputs runningWith(PerfState perf, GateStatus gate = {}) {
    return {
        .engine = EngineStatus::running, .model = QStringLiteral("Qwen3 4B"), .perf = std::move(perf), .gate = gate};
}

// Each row goes through monitorView and is compared as a whole Memory, so a wrong label, size text
// or flag fails as well as a wrong share. The fraction is compared exactly, not within a
// tolerance: 900 / 1000 in one division gives the same double as the literal 0.9, but a sum with
// further rounding steps might not.
TEST(MonitorView, MemoryLineByTheTighterShare) {
    struct Case {
        const char* name;
        std::optional<ResourceUse> vram, ram;
        std::optional<MonitorView::Memory> memory;
    };
    // 64 bits are needed for the multiples: 4 * gib is already 2^32, which a 32-bit int can't
    // hold.
    const int64_t gib = int64_t{1} << 30;
    // Rows with totals of 1000 bytes are about the share alone, so their sizes round to 0.0 GB.
    // With a total of 0 the fraction stays 0 instead of dividing. In the tie both shares are 0.5
    // (4 / 8 and 8 / 16); in the row after it RAM's 15 / 16 = 0.9375 beats VRAM's 1 / 8 = 0.125.
    // Flags left out of a row are expected to be false.
    const Case cases[] = {
        {"exactly 90 % is tight", std::nullopt, ResourceUse{900, 1000},
         MonitorView::Memory{
             .label = "Memory", .sizes = "0.0 / 0.0 GB", .warning = true, .fraction = 0.9, .tight = true}},
        {"89.9 % is not", std::nullopt, ResourceUse{899, 1000},
         MonitorView::Memory{.label = "Memory", .sizes = "0.0 / 0.0 GB", .fraction = 0.899}},
        {"total 0: no share, no warning", std::nullopt, ResourceUse{5 * gib, 0},
         MonitorView::Memory{.label = "Memory", .sizes = "5.0 / 0.0 GB"}},
        {"VRAM wins a tie", ResourceUse{4 * gib, 8 * gib}, ResourceUse{8 * gib, 16 * gib},
         MonitorView::Memory{.label = "VRAM", .sizes = "4.0 / 8.0 GB", .fraction = 0.5}},
        {"the fuller one", ResourceUse{gib, 8 * gib}, ResourceUse{15 * gib, 16 * gib},
         MonitorView::Memory{
             .label = "Memory", .sizes = "15.0 / 16.0 GB", .warning = true, .fraction = 0.9375, .tight = true}},
        {"neither known", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& each : cases) {
        // The rows share one EXPECT_EQ, so the trace is what tells which of them failed.
        SCOPED_TRACE(each.name);
        PerfState perf;
        perf.vram = each.vram;
        perf.ram = each.ram;
        EXPECT_EQ(monitorView(englishTexts(), runningWith(perf)).memory, each.memory);
    }
}

// The engine is left at its default, stopped, so these rows also show that the image line doesn't
// need a running engine. The dot follows the service and not its work: running is on with 0 jobs
// as with 1, and just the text moves from idle to Running.
TEST(MonitorView, ImageLineFollowsTheServiceAndItsJobs) {
    struct Case {
        ImageServiceStatus status;
        int pending;
        QString text;
        bool on;
    };
    const Case cases[] = {
        {ImageServiceStatus::stopped, 0, "Image Stopped", false},
        {ImageServiceStatus::starting, 0, "Image Starting", false},
        {ImageServiceStatus::running, 0, "Image idle", true},
        {ImageServiceStatus::running, 1, "Image Running", true},
    };
    for (const Case& each : cases) {
        const MonitorView view = monitorView(englishTexts(), {.image = each.status, .imagePending = each.pending});
        EXPECT_EQ(view.image, each.text);
        EXPECT_EQ(view.imageOn, each.on);
    }
}

// The samples, the queue and the model name stay in the inputs throughout and just the engine
// status changes. What is missing while stopped or starting is therefore held back by the status,
// not by a lack of data.
TEST(MonitorView, EngineStoppedShowsNoSpeedQueueOrMemoryEvenWithSamples) {
    PerfState perf;
    perf.recent = {12.0, 40.25};
    perf.ram = ResourceUse{950, 1000};
    MonitorInputs in = runningWith(perf, {.active = 1, .waiting = 2});
    for (EngineStatus status : {EngineStatus::stopped, EngineStatus::starting}) {
        in.engine = status;
        const MonitorView view = monitorView(englishTexts(), in);
        EXPECT_FALSE(view.running);
        EXPECT_FALSE(view.speed.has_value());
        EXPECT_FALSE(view.queue.has_value());
        EXPECT_FALSE(view.memory.has_value());
        // The inputs still carry a model name here; until the engine runs, the line gives the
        // status in its place.
        EXPECT_EQ(view.engine, status == EngineStatus::stopped ? QStringLiteral("Inference \u00b7 Stopped")
                                                               : QStringLiteral("Inference \u00b7 Starting"));
    }
    in.engine = EngineStatus::running;
    const MonitorView view = monitorView(englishTexts(), in);
    EXPECT_EQ(view.engine, QStringLiteral("Qwen3 4B"));
    // The speed shown is the last entry of recent, not the first or a mean. 40.25 is exact in
    // binary, so this is a true tie, and it must go up to 40.3; rounding half to even would give
    // 40.2.
    EXPECT_EQ(view.speed, QStringLiteral("40.3"));
    EXPECT_EQ(view.queue, QStringLiteral("1 generating \u00b7 2 waiting"));
}

TEST(MonitorView, QueueOnlyWithSomethingWaitingAndSpeedOnlyAfterAReply) {
    const MonitorView generating = monitorView(englishTexts(), runningWith({}, {.active = 3, .waiting = 0}));
    EXPECT_FALSE(generating.queue.has_value());
    EXPECT_FALSE(generating.speed.has_value());
    EXPECT_TRUE(generating.recent.empty());
    MonitorInputs nameless = runningWith({});
    // A running engine without a model name falls back to the bare word, with no status after it.
    nameless.model.reset();
    EXPECT_EQ(monitorView(englishTexts(), nameless).engine, QStringLiteral("Inference"));
}

TEST(MonitorView, DevicesLineByTheLanService) {
    PerfState perf;
    perf.online = {{QStringLiteral("aa"), 1}};
    MonitorInputs in{.lanRunning = false, .paired = 2, .perf = perf};
    MonitorView view = monitorView(englishTexts(), in);
    EXPECT_EQ(view.devices, QStringLiteral("LAN \u00b7 Off"));
    EXPECT_TRUE(view.devicesOnline);  // the dot follows who is online, whatever the service
    in.lanRunning = true;
    view = monitorView(englishTexts(), in);
    // One device online out of the two paired. The engine is stopped in these inputs, so the line
    // doesn't depend on it.
    EXPECT_EQ(view.devices, QStringLiteral("Devices 1/2"));
    in.perf.online.clear();
    EXPECT_FALSE(monitorView(englishTexts(), in).devicesOnline);
}

class MonitorCardTest : public test::HostScreensTest {
protected:
    // Builds the card in a plain window, without the shell, and records the page index of each
    // open call in order. The callback keeps the pointer, so the vector must outlive any click on
    // the card.
    MonitorCard* card(std::vector<int>* opened) {
        QWidget* parent = root({260, 400});
        auto* layout = new QVBoxLayout(parent);
        auto* built = new MonitorCard(
            *harness.scope, [opened](int page) { opened->push_back(page); }, parent);
        layout->addWidget(built);
        layout->addStretch(1);
        parent->show();
        // Lets the show and the layout take effect, so that the widgets have their places before a
        // test clicks at a point in them.
        QApplication::processEvents();
        return built;
    }
};

TEST_F(MonitorCardTest, CardOpensModelsAndItsDevicesLineOpensDevices) {
    host();
    std::vector<int> opened;
    MonitorCard* built = card(&opened);
    EXPECT_EQ(built->accessibleName(), QStringLiteral("Inference \u00b7 Stopped"));
    auto* devices = built->findChild<QAbstractButton*>(QStringLiteral("monitor-devices"));
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->accessibleName(), QStringLiteral("LAN \u00b7 Off"));
    QTest::mouseClick(devices, Qt::LeftButton);
    // The label doesn't handle the press, so it passes up to its parent and counts as a click on
    // the card.
    QTest::mouseClick(built->findChild<QLabel*>(QStringLiteral("monitor-engine")), Qt::LeftButton, {}, QPoint(4, 4));
    built->setFocus();
    QTest::keyClick(built, Qt::Key_Space);
    // The order and the length both matter: the devices click gives 2 alone, and had it reached
    // the card too there would be an extra 1 behind it. The label click and the Space key give the
    // two 1s.
    EXPECT_EQ(opened, (std::vector<int>{2, 1, 1}));
    // Stopped: only the engine line, the divider and the bottom row.
    EXPECT_FALSE(built->findChild<QWidget*>(QStringLiteral("monitor-speed"))->isVisibleTo(built));
    // isVisibleTo asks whether the widget would show if the card did, so the result doesn't hang
    // on the window's own state.
    EXPECT_FALSE(built->findChild<QWidget*>(QStringLiteral("monitor-queue"))->isVisibleTo(built));
    EXPECT_FALSE(built->findChild<QWidget*>(QStringLiteral("monitor-memory"))->isVisibleTo(built));
    EXPECT_TRUE(built->findChild<QWidget*>(QStringLiteral("monitor-image"))->isVisibleTo(built));
}

TEST_F(MonitorCardTest, AChangeRedrawsOnlyTheLinesItTouches) {
    host();
    std::vector<int> opened;
    MonitorCard* built = card(&opened);
    PerfState perf;
    perf.recent = {10.0, 20.0};
    perf.ram = ResourceUse{900, 1000};
    MonitorInputs in = runningWith(perf);
    built->renderView(monitorView(englishTexts(), in));
    // Lines drawn up to now, among them those from before this view was handed in, are in the
    // count, so the checks below compare against it and not against fixed numbers. Nothing after
    // this spins the event loop.
    const int first = built->lineRendersForTesting();
    EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("monitor-speed"))->text(), QStringLiteral("20.0"));
    EXPECT_TRUE(built->findChild<Sparkline*>(QStringLiteral("monitor-sparkline"))->isVisibleTo(built));
    EXPECT_TRUE(built->findChild<UsageBar*>(QStringLiteral("monitor-memory-bar"))->tight());

    // The same view again: nothing redrawn; a generating count without waiting: nothing shown changes.
    built->renderView(monitorView(englishTexts(), in));
    in.gate.active = 2;
    built->renderView(monitorView(englishTexts(), in));
    EXPECT_EQ(built->lineRendersForTesting(), first);

    // One waiting: the queue line alone.
    in.gate.waiting = 1;
    built->renderView(monitorView(englishTexts(), in));
    // The counter goes up by lines and not by calls: speed and memory are unchanged in this view,
    // so a full redraw would add more than 1.
    EXPECT_EQ(built->lineRendersForTesting(), first + 1);
    auto* queue = built->findChild<QLabel*>(QStringLiteral("monitor-queue"));
    EXPECT_TRUE(queue->isVisibleTo(built));
    // The 2 was set in the step before, where it stayed out of sight because nothing was waiting.
    EXPECT_EQ(queue->text(), QStringLiteral("2 generating \u00b7 1 waiting"));
    // Drawn in the warning colour (the label's own role, not the card button's text role).
    EXPECT_EQ(queue->palette().color(queue->foregroundRole()), appThemeOf(built).colors.warning);
    auto* sizes = built->findChild<QLabel*>(QStringLiteral("monitor-memory-sizes"));
    // The sizes take the warning colour because 900 / 1000 reaches the 90 % limit.
    EXPECT_EQ(sizes->palette().color(sizes->foregroundRole()), appThemeOf(built).colors.warning);

    // Running without a reply yet: the waiting text, no sparkline.
    in.perf.recent.clear();
    built->renderView(monitorView(englishTexts(), in));
    EXPECT_TRUE(built->findChild<QLabel*>(QStringLiteral("monitor-waiting"))->isVisibleTo(built));
    EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("monitor-waiting"))->text(),
              QStringLiteral("Waiting for the first reply"));
    // It was visible above with two speeds, so this shows that it is hidden again, not that it
    // never appeared.
    EXPECT_FALSE(built->findChild<Sparkline*>(QStringLiteral("monitor-sparkline"))->isVisibleTo(built));
}

TEST_F(MonitorCardTest, ShellPutsTheCardInTheSidebar) {
    host();
    // The qualified name is needed: the new variable is already in scope in its own initializer
    // and hides the fixture's method of the same name.
    HostShell* shell = HostScreensTest::shell({1280, 800});
    // Starts on a page that neither button opens, so both clicks below have to move the shell.
    shell->selectPage(4);
    auto* built = shell->findChild<MonitorCard*>(QStringLiteral("monitor-card"));
    ASSERT_NE(built, nullptr);
    ASSERT_TRUE(shell->monitorShown());
    QTest::mouseClick(built->findChild<QAbstractButton*>(QStringLiteral("monitor-devices")), Qt::LeftButton);
    EXPECT_EQ(shell->pageIndex(), 2);
    // A point by the card's corner, away from the devices button; without one QTest would click
    // the centre.
    QTest::mouseClick(built, Qt::LeftButton, {}, QPoint(6, 6));
    EXPECT_EQ(shell->pageIndex(), 1);
}

TEST_F(MonitorCardTest, APairedDeviceConnectedShowsOnTheDevicesLineAndTheSidebarTag) {
    test::TestDevice phone;
    storeDevices({paired(phone, 1)});
    startLan();
    HostShell* shell = HostScreensTest::shell({1280, 800});
    auto* built = shell->findChild<MonitorCard*>(QStringLiteral("monitor-card"));
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->view().devices, QStringLiteral("Devices 0/1"));
    EXPECT_FALSE(built->view().devicesOnline);

    // Held for the rest of the test, because the line has to show a device that is still
    // connected.
    auto connection = connect(phone);
    ASSERT_NE(connection, nullptr);
    PerfMonitor& perf = harness.scope->read(perfMonitorProvider);
    ASSERT_TRUE(test::spinUntil([&] {
        // Samples by hand on each pass instead of waiting for the monitor's own interval, until a
        // sample finds the phone online.
        perf.sample();
        return !perf.state().online.isEmpty();
    }));
    // Delivers what the last sample may have left pending before the card and the tag are read.
    QApplication::processEvents();
    EXPECT_EQ(built->view().devices, QStringLiteral("Devices 1/1"));
    EXPECT_TRUE(built->view().devicesOnline);
    auto* tag = shell->findChild<QLabel*>(QStringLiteral("sidebar-online"));
    ASSERT_NE(tag, nullptr);
    EXPECT_TRUE(tag->isVisibleTo(shell));
    EXPECT_EQ(tag->text(), QStringLiteral("1 online"));
}

}  // namespace
}  // namespace vorblen
