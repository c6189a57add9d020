/*
 * Prepares the scope for host screens and, on request, a real engine behind them. The constructor
 * swaps in scripted pickers, a hand-set clock and an image section without an engine. Tests then
 * pick a local API or engine setup, which has to happen before host() first builds the controller,
 * and build their widgets under root(). `m_serving` records that an engine may be running, and the
 * destructor stops it on that sign.
 */
#include "tests/support/host_screens.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <exception>
#include <variant>

#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/core/pickers.h"
#include "app/features/host/host_shell.h"
#include "app/features/host/host_texts.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/host/images/image_controller.h"
#include "app/host/perf_monitor.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/motion.h"

namespace vorblen::test {

HostScreensTest::HostScreensTest() {
    AppScope& scope = *harness.scope;
    auto pickers = std::make_shared<Pickers>();
    // The queues are read when a picker opens, not now, so a test can fill them at any time
    // before. An empty queue answers like a cancelled dialog.
    pickers->directory = [this](QString title) -> QCoro::Task<std::optional<QString>> {
        pickerTitles << title;
        std::optional<QString> answer;
        if (!pickedDirectories.empty()) {
            answer = pickedDirectories.front();
            pickedDirectories.pop_front();
        }
        co_return answer;
    };
    pickers->files = [this](QStringList, QString title, bool) -> QCoro::Task<QStringList> {
        pickerTitles << title;
        QStringList answer;
        if (!pickedFiles.empty()) {
            answer = pickedFiles.front();
            pickedFiles.pop_front();
        }
        co_return answer;
    };
    scope.overrideWithValue(pickersProvider, pickers);
    // Reads `now` at each call, so a test moves the time by assigning to it.
    scope.overrideWithValue(wallClockProvider, std::make_shared<WallClock>([this] { return now; }));
    // No timer-driven samples: a test publishes what it needs.
    scope.overrideWithValue(perfIntervalProvider, std::make_shared<std::optional<std::chrono::milliseconds>>());
    // The image section over the host controller itself, with no image server found until a test
    // chooses one (the fake's temporary folder would show in pictures).
    scope.overrideWith(imageHostProvider, imageHostProvider.factory());
    scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>());
}

HostScreensTest::~HostScreensTest() {
    // The widgets go first, so no screen is left to react while the engine stops.
    m_root.reset();
    if (!m_serving) return;
    // An exception that left a destructor would end the whole test program, so it becomes a
    // failure of this test.
    try {
        // The API is switched off before the engine, so no request arrives at an engine that is
        // stopping.
        runTask(host().setLocalApiEnabled(false));
        runTask(host().stopServing(), std::chrono::seconds(60));
    } catch (const std::exception& error) {
        ADD_FAILURE() << "stopping the real engine: " << errorText(error).toStdString();
    }
}

void HostScreensTest::useRealEngine(const RealEngine& engine, const QString& apiKey) {
    m_realEngine = true;
    AppScope& scope = *harness.scope;
    scope.overrideWithValue(engineExecutableProvider,
                            std::make_shared<std::optional<QString>>(QString::fromStdString(engine.server)));
    // The controller gets the same process object that enginePid() asks.
    scope.overrideWithValue<OwnedModelServer>(ownedModelServerProvider, m_server);
    scope.overrideWithValue(localApiServerFactoryProvider,
                            std::make_shared<LocalApiServerFactory>(localApiServerImplFactory()));
    scope.overrideWith(localApiBackendProvider,
                       [](AppScope& scope) { return std::make_shared<LocalApiBackend>(makeHostApiBackend(scope)); });
    HostSettings settings;
    settings.localApiKey = apiKey;
    // Stored on disk because the controller reads its settings from there when it loads.
    harness.storeSettings(settings);
}

void HostScreensTest::serveRealEngine(const RealEngine& engine, const QString& apiKey, int context,
                                      const QString& model) {
    // Skipped when the test has called useRealEngine() itself, so the overrides and settings are
    // not written twice.
    if (!m_realEngine) useRealEngine(engine, apiKey);
    HostController& served = host();
    const ImportResult result =
        runTask(served.importModel(model.isEmpty() ? QString::fromStdString(engine.model) : model));
    // Any outcome other than an import gives null here. The ASSERT leaves only this function, so
    // the caller must check for the failure.
    const auto* imported = std::get_if<Imported>(&result);
    ASSERT_NE(imported, nullptr) << "the tiny model did not import";
    // Starts from the options the import chose and changes only the context and the threads.
    LoadOptions load = imported->model.load;
    load.contextSize = context;
    // One thread each: on a crowded machine many spin against each other.
    load.threads = 1;
    load.batchThreads = 1;
    runTask(served.updateLoadOptions(imported->model.id, load));
    runTask(served.selectModel(imported->model.id));
    // Set before the start, not after: if starting throws or the check below fails, the destructor
    // still stops what has come up.
    m_serving = true;
    runTask(served.startServing(), std::chrono::seconds(120));
    ASSERT_EQ(served.state().status, EngineStatus::running);
    runTask(served.setLocalApiEnabled(true));
    ASSERT_TRUE(served.state().localApiRunning);
}

// Each call replaces the root and deletes the former one with everything under it, so pointers to
// screens from an earlier call are dead afterwards.
QWidget* HostScreensTest::root(QSize size, Brightness brightness, const QString& locale) {
    installAppStyle();
    m_root = std::make_unique<QWidget>();
    m_root->setObjectName(QStringLiteral("test-root"));
    AppTheme theme = buildAppTheme(brightness, false);
    // The fonts depend on the locale and are set before the theme is moved into the scope.
    theme.fontFamilies = fontFamiliesFor(locale);
    setThemeScope(m_root.get(), std::move(theme));
    setMotionScope(m_root.get(), true);
    setLocalizationScope(m_root.get(), AppLocale::fromTag(locale));
    setOverlayHost(m_root.get());
    m_root->resize(size);
    return m_root.get();
}

// Swaps in the real API only and leaves the engine alone. `m_realEngine` stays false, so a later
// serveRealEngine() would still store settings of its own, with its own key.
void HostScreensTest::useLocalApi(const QString& key) {
    AppScope& scope = *harness.scope;
    scope.overrideWithValue(localApiServerFactoryProvider,
                            std::make_shared<LocalApiServerFactory>(localApiServerImplFactory()));
    scope.overrideWith(localApiBackendProvider,
                       [](AppScope& scope) { return std::make_shared<LocalApiBackend>(makeHostApiBackend(scope)); });
    HostSettings settings;
    settings.localApiKey = key;
    harness.storeSettings(settings);
}

void HostScreensTest::fillAndShow(QWidget* parent, QWidget* child) {
    auto* layout = new QVBoxLayout(parent);
    // Without margins the child covers the root exactly, so positions in one are positions in the
    // other.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    parent->move(0, 0);
    parent->show();
}

// The shell belongs to the root: it lives until the next root() or the end of the fixture.
HostShell* HostScreensTest::shell(QSize size) {
    QWidget* parent = root(size);
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* built = new HostShell(*harness.scope, parent);
    layout->addWidget(built);
    parent->show();
    // Handles the events that showing has queued, so the test finds the shell laid out.
    QApplication::processEvents();
    return built;
}

// The first call builds the controller, so every override and stored setting has to be in place by
// then.
HostController& HostScreensTest::host() {
    HostController& controller = harness.loaded();
    return controller;
}

}  // namespace vorblen::test
