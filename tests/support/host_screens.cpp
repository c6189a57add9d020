#include "tests/support/host_screens.h"

#include <QVBoxLayout>
#include <QWidget>

#include "app/core/pickers.h"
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
    scope.overrideWithValue(wallClockProvider, std::make_shared<WallClock>([this] { return now; }));
    // No timer-driven samples: a test publishes what it needs.
    scope.overrideWithValue(perfIntervalProvider, std::make_shared<std::optional<std::chrono::milliseconds>>());
    // The image section over the host controller itself, with no image server found until a test
    // chooses one (the fake's temporary folder would show in pictures).
    scope.overrideWith(imageHostProvider, imageHostProvider.factory());
    scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>());
}

HostScreensTest::~HostScreensTest() {
    m_root.reset();
}

QWidget* HostScreensTest::root(QSize size, Brightness brightness, const QString& locale) {
    installAppStyle();
    m_root = std::make_unique<QWidget>();
    m_root->setObjectName(QStringLiteral("test-root"));
    AppTheme theme = buildAppTheme(brightness, false);
    theme.fontFamilies = fontFamiliesFor(locale);
    setThemeScope(m_root.get(), std::move(theme));
    setMotionScope(m_root.get(), true);
    setLocalizationScope(m_root.get(), AppLocale::fromTag(locale));
    setOverlayHost(m_root.get());
    m_root->resize(size);
    return m_root.get();
}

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
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    parent->move(0, 0);
    parent->show();
}

HostController& HostScreensTest::host() {
    HostController& controller = harness.loaded();
    return controller;
}

}  // namespace vorblen::test
