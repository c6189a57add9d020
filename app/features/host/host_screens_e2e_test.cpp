// The host screens on Xvfb, light and dark, against the committed references: the Models page
// empty, with three models, starting, running and failed; the Devices page off, pairing and with
// two devices; the local API card on; the narrow layout at 800.
#include <QApplication>
#include <QCursor>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/host/devices_page.h"
#include "app/features/host/host_shell.h"
#include "app/features/host/models_page.h"
#include "app/features/host/settings_page.h"
#include "app/host/terminal/side_pane_controller.h"
#include "tests/support/before_application.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

// A namespace-scope initializer runs before main, and so before a QApplication is created there,
// which is when the display must be chosen. The result is kept for RunsOnItsOwnServer to assert.
const bool kOnXvfb = test::runBeforeApplication(&test::useXvfb);

// The path is made from the id, so "qwen" gives /models/qwen.gguf, and no file is created there.
// The metadata is filled with defaults so that callers can write through meta-> without checking
// the optional.
LocalModel listed(const QString& id, const QString& name, qint64 size, std::optional<QString> arch = std::nullopt) {
    LocalModel m;
    m.id = id;
    m.name = name;
    m.path = QStringLiteral("/models/") + id + QStringLiteral(".gguf");
    m.size = size;
    m.architecture = arch;
    m.meta = ModelMeta{};
    return m;
}

// One model of each look: a vision model with a projector file, a mixture with 8 experts and an
// embedding model. The ids "qwen", "mix" and "nomic" are what the selected and running ids in the
// cases refer to.
HostState threeModels(std::optional<QString> selected) {
    HostState state;
    state.loaded = true;
    LocalModel vision = listed(QStringLiteral("qwen"), QStringLiteral("Qwen2.5-VL-7B-Instruct-Q4_K_M"), 4'680'000'000LL,
                               QStringLiteral("qwen2vl"));
    vision.projectorPath = QStringLiteral("/models/mmproj-qwen.gguf");
    vision.source = ModelSource::lmStudio;
    LocalModel moe = listed(QStringLiteral("mix"), QStringLiteral("Mixtral-8x7B-Instruct-Q3_K_M"), 20'360'000'000LL,
                            QStringLiteral("llama"));
    moe.meta->experts = 8;
    moe.source = ModelSource::ollama;
    LocalModel embed = listed(QStringLiteral("nomic"), QStringLiteral("nomic-embed-text-v1.5"), 146'000'000LL);
    embed.meta->kind = ModelKind::embedding;
    state.models = {vision, moe, embed};
    HostSettings settings;
    settings.selectedModelId = selected;
    state.settings = settings;
    return state;
}

class HostScreenshots : public test::HostScreensTest {
protected:
    HostShell* shell(Brightness brightness, QSize size = {1100, 760}) {
        host();
        // The LAN controller finishes its start first, so that a late state of its own does not
        // draw over the one a case renders.
        test::runTask(lan().initializedForTesting());
        auto* built = shownFilling<HostShell>(size, brightness);
        // Parks the pointer far to the lower right, so that no control is drawn as hovered.
        QCursor::setPos(1990, 1390);
        QApplication::processEvents();
        return built;
    }

    // Each picture in both brightnesses; the arrange step puts the shell into the case's state.
    void expectPictures(const QString& name, const std::function<void(HostShell*)>& arrange, QSize size = {1100, 760}) {
        // Each brightness gets a shell of its own, so the arrange step runs twice per picture. It
        // must set a state outright; a step that toggles something shared would undo itself on the
        // second pass.
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const QString full =
                name + (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(full.toStdString());
            HostShell* built = shell(brightness, size);
            arrange(built);
            // Three steps in order: the arranged changes are handled, the widgets they replaced
            // are deleted, and what that deletion set off is handled before the picture is taken.
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
            test::expectLooksLike(built->window(), full);
        }
    }

    static ModelsPage* models(HostShell* shell) { return shell->findChild<ModelsPage*>(); }
    static DevicesPage* devices(HostShell* shell) { return shell->findChild<DevicesPage*>(); }
};

// Devices differ by index: the first has a key of 32 times 'a', the name "Pixel 8" and slot 1, the
// second 'b', "Work laptop" and slot 2. Names repeat from the third on. The day of the month is 14
// + i, which stays valid up to 18 devices.
LanState lanRunning(int count) {
    LanState state;
    state.loaded = true;
    state.running = true;
    state.port = 18251;
    state.addresses = {QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.7")};
    const char* names[] = {"Pixel 8", "Work laptop"};
    for (int i = 0; i < count; ++i) {
        PairedDevice device;
        device.key = std::string(32, static_cast<char>('a' + i));
        device.name = QString::fromLatin1(names[i % 2]);
        device.pairedAt = QDateTime(QDate(2026, 3, 14 + i), QTime(9, 30), Qt::UTC);
        device.slot = i + 1;
        state.devices.push_back(device);
    }
    return state;
}

// Fails on its own if the start of the display before main did not succeed, which names the cause
// more plainly than a row of differing pictures.
TEST(HostScreensOnXvfb, RunsOnItsOwnServer) {
    ASSERT_TRUE(kOnXvfb);
}

TEST_F(HostScreenshots, Models) {
    expectPictures(QStringLiteral("host-models-empty"), [](HostShell* shell) {
        HostState state;
        state.loaded = true;
        state.settings = HostSettings{};
        // The state is handed straight to the page, so no engine or model file is needed for any
        // of these pictures.
        models(shell)->render(state, {});
    });
    expectPictures(QStringLiteral("host-models-three"),
                   [](HostShell* shell) { models(shell)->render(threeModels(QStringLiteral("qwen")), {}); });
    expectPictures(QStringLiteral("host-models-starting"), [](HostShell* shell) {
        HostState state = threeModels(QStringLiteral("qwen"));
        state.status = EngineStatus::starting;
        state.runningModelId = QStringLiteral("qwen");
        state.measuringDevice = true;
        models(shell)->render(state, {});
    });
    expectPictures(QStringLiteral("host-models-running"), [this](HostShell* shell) {
        HostState state = threeModels(QStringLiteral("qwen"));
        state.status = EngineStatus::running;
        state.runningModelId = QStringLiteral("qwen");
        state.sleep = SleepGuardState::preventing;
        PerfState perf;
        // The start is set back from the test's clock by 7500 seconds, which reads as 2 h 5 min.
        // Taking it from the test's clock keeps the text in the picture the same on each run.
        perf.since = now.addSecs(-(2 * 3600 + 5 * 60));
        perf.online.insert(QStringLiteral("a"), 1);
        perf.replies = 12;
        perf.modelSpeeds[QStringLiteral("qwen")] = 18.46;
        models(shell)->render(state, perf);
    });
    expectPictures(QStringLiteral("host-models-error"), [](HostShell* shell) {
        HostState state = threeModels(QStringLiteral("qwen"));
        state.error = HostError::portInUse;
        // The settings are an optional; threeModels() has filled it, so writing through it is
        // allowed here.
        state.settings->localApiPort = 18181;
        models(shell)->render(state, {});
    });
}

TEST_F(HostScreenshots, KeyedControlsAreNamedAndTabbedInOrder) {
    HostShell* built = shell(Brightness::light);
    models(built)->render(threeModels(QStringLiteral("qwen")), {});
    QApplication::processEvents();
    // Tab reads each column top to bottom: the sidebar, then the page.
    test::expectAccessible(built->findChild<QWidget*>(QStringLiteral("sidebar")));
    // The sidebar and the page are checked one after the other, each as a column with its own
    // order.
    test::expectAccessible(built->currentPage());
}

TEST_F(HostScreenshots, Devices) {
    expectPictures(QStringLiteral("host-devices-off"), [](HostShell* shell) {
        // The shell opens on the Models page, so the Devices page has to be selected for the
        // picture to show it.
        shell->selectPage(2);
        LanState state;
        state.loaded = true;
        devices(shell)->render(state);
    });
    expectPictures(QStringLiteral("host-devices-pairing"), [this](HostShell* shell) {
        shell->selectPage(2);
        LanState state = lanRunning(0);
        // 263 seconds from the test's clock leave 4:23 on the countdown.
        state.pairing = PairingSession{QStringLiteral("42-river-lantern-07-maple"), now.addSecs(263)};
        devices(shell)->render(state);
    });
    expectPictures(QStringLiteral("host-devices-two"), [](HostShell* shell) {
        shell->selectPage(2);
        devices(shell)->render(lanRunning(2));
    });
}

TEST_F(HostScreenshots, LocalApiAndNarrow) {
    HostSettings settings;
    settings.localApiEnabled = true;
    settings.localApiKey = QStringLiteral("vb-Fj0sLMYiJPNqX4ClIF9vxL01HE5viXm");
    // Stored before the first shell is built, so that the host finds the local API already on,
    // with a fixed key.
    harness.storeSettings(settings);
    expectPictures(QStringLiteral("host-local-api-on"), [](HostShell* shell) {
        shell->selectPage(4);
        shell->findChild<SettingsPage*>()->selectTab(SettingsTab::connections);
        // The LAN and concurrency cards come first: the page scrolls down to the local API card.
        QApplication::processEvents();
        auto* card = shell->findChild<QWidget*>(QStringLiteral("local-api-card"));
        // Climbs from the card to the nearest scroll area around it and scrolls until the card
        // shows with 24 pixels to spare above or below. Without a card the loop ends at once and
        // nothing scrolls.
        for (QWidget* up = card; up; up = up->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
                scroll->ensureWidgetVisible(card, 0, 24);
                break;
            }
        }
    });
    // 800 is below the 1000 at which the shell turns wide, so this picture has the narrow layout.
    expectPictures(QStringLiteral("host-narrow"),
                   [](HostShell* shell) { models(shell)->render(threeModels(QStringLiteral("mix")), {}); }, {800, 700});
}

TEST_F(HostScreenshots, SidePaneBesideTheChat) {
    // The toggles in the top bar and the browser pane (this build has no page engine) beside the chat.
    expectPictures(QStringLiteral("host-chat-side-pane"),
                   [this](HostShell* shell) {
                       // Page 0 is the chat, which the side pane opens beside.
                       shell->selectPage(0);
                       // Shown, not toggled: both pictures share the controller.
                       harness.scope->read(sidePaneProvider).show(SidePane::browser);
                   },
                   {1300, 760});
}

}  // namespace
}  // namespace vorblen
