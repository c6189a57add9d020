// The security screens' test window: a real key vault behind a stand-in platform that reports
// Hello and the key API version as told, a held security key, and a window with a navigator;
// rows, dialogs and toasts found by their keys.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/features/security/security_section.h"
#include "app/features/security/security_test_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/store/unlock_method.h"
#include "app/store/unlock_methods.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

inline const AppLocalizations& englishTexts() {
    return lookupAppLocalizations(AppLocale{QStringLiteral("en")});
}

// Reports Hello and a key API version as told.
// Its phone-build answers start as this build's constants; a test may answer as a phone does.
// Records the firewall calls ("prepare", "start a,b", "stop") and the verification prompts.
class StandInPlatform : public test::RecordingPlatform {
public:
    QCoro::Task<bool> helloAvailable() override { co_return hello; }
    QCoro::Task<int> keyApiVersion() override { co_return version; }
    QCoro::Task<bool> setCaptureShield(bool on) override {
        shields.push_back(on);
        co_return on&& capture;
    }
    QCoro::Task<bool> deviceSecure() override { co_return secure; }
    QCoro::Task<QString> systemAuthenticate(QString title, QString subtitle) override {
        prompts.push_back(title + QStringLiteral(" / ") + subtitle);
        if (verification) throw *verification;
        co_return QString();
    }
    // A phone's key store: wrapped data is the data behind a mark.
    QCoro::Task<> systemKeyCreate(QString alias) override {
        systemKeys.push_back(alias);
        co_return;
    }
    QCoro::Task<std::string> systemKeyWrap(QString, std::string data) override { co_return "wrapped:" + data; }
    QCoro::Task<std::string> systemKeyUnwrap(QString, std::string data) override { co_return data.substr(8); }
    QCoro::Task<> systemKeyDelete(QString alias) override {
        systemKeys.removeAll(alias);
        co_return;
    }
    QCoro::Task<std::vector<ScreenReader>> installedApps() override { co_return copyOf(apps); }
    QCoro::Task<std::vector<ScreenReader>> screenReaders() override { co_return copyOf(readers); }
    QCoro::Task<std::vector<QString>> firewallBlocked() override {
        firewall.push_back(QStringLiteral("blocked?"));
        co_return copyOf(blocking);
    }
    QCoro::Task<bool> firewallPrepare() override {
        firewall.push_back(QStringLiteral("prepare"));
        co_return prepared;
    }
    QCoro::Task<> firewallStart(std::vector<QString> blocked) override {
        QStringList names(blocked.begin(), blocked.end());
        firewall.push_back(QStringLiteral("start ") + names.join(QLatin1Char(',')));
        blocking = blocked;
        co_return;
    }
    QCoro::Task<> firewallStop() override {
        firewall.push_back(QStringLiteral("stop"));
        blocking.clear();
        co_return;
    }

    // A co_return of a member may move it away.
    template <typename T>
    static std::vector<T> copyOf(const std::vector<T>& list) {
        return list;
    }

    bool hello = false;
    int version = 0;
    bool capture = true;  // whether the shield can keep the window out of capture
    bool secure = false;
    std::optional<UnlockException> verification;  // how systemAuthenticate fails; none: it succeeds
    std::vector<QString> prompts;
    QStringList systemKeys;
    std::vector<ScreenReader> apps;
    std::vector<ScreenReader> readers;
    bool prepared = false;
    std::vector<QString> blocking;
    QStringList firewall;
};

// A security key whose enrolment waits until the test answers it; cancel ends it as the vault's
// methods do.
class HeldKey : public UnlockMethod {
public:
    QCoro::Task<Enrollment> enroll(QString, UnlockPrompt, std::optional<QString>) override {
        Completer<Enrollment> answer;
        pending.push_back(answer);
        co_return co_await answer.future();
    }
    QCoro::Task<std::string> secret(KeySlot, UnlockPrompt) override { co_return std::string(32, '\x21'); }
    QCoro::Task<> cancel() override {
        fail(UnlockException(UnlockError::canceled, QString()));
        co_return;
    }
    void succeed() {
        auto waiting = std::move(pending);
        pending.clear();
        for (auto& each : waiting) each.complete(Enrollment{std::string(32, '\x21'), {}});
    }
    void fail(const UnlockException& error) {
        auto waiting = std::move(pending);
        pending.clear();
        for (auto& each : waiting) each.completeError(error);
    }
    std::vector<Completer<Enrollment>> pending;
};

class SecurityScreensTest : public ::testing::Test {
protected:
    SecurityScreensTest() {
        auto methods = std::make_shared<UnlockMethods>();
        (*methods)[slot_kind::kFido] = m_key;
        (*methods)[slot_kind::kSystem] = std::make_shared<SystemUnlock>(m_platform);
        m_security.scope.overrideWithValue(unlockMethodsProvider, methods);
        m_security.scope.overrideWithValue(platformSecurityProvider,
                                           std::static_pointer_cast<PlatformSecurity>(m_platform));
        setThemeScope(&m_root, Brightness::light);
        setLocalizationScope(&m_root, AppLocale{QStringLiteral("en")});
        setMotionScope(&m_root, true);
        m_root.resize(900, 900);
        auto* layout = new QVBoxLayout(&m_root);
        m_navigator = new QStackedWidget(&m_root);
        m_navigator->setObjectName(QStringLiteral("navigator"));
        setOverlayHost(&m_root);
        layout->addWidget(m_navigator);
        m_home = new QWidget(m_navigator);
        new QVBoxLayout(m_home);
        m_navigator->addWidget(m_home);
        m_root.show();
    }
    KeyVault& vault() { return m_security.scope.read(keyVaultProvider); }
    AppScope& scope() { return m_security.scope; }
    SecuritySection* section(bool desktop = true) {
        auto* built = new SecuritySection(scope(), desktop, m_home);
        m_home->layout()->addWidget(built);
        EXPECT_TRUE(spinUntil([&] { return vault().state().loaded; }));
        QApplication::processEvents();
        return built;
    }
    template <typename W = QWidget>
    W* find(const QString& key) {
        return visibleChild<W>(&m_root, key);
    }
    template <typename W = QWidget>
    W* find(const char* key) {
        return find<W>(QString::fromLatin1(key));
    }
    void tap(const char* key) {
        QWidget* target = find(key);
        ASSERT_NE(target, nullptr) << key;
        QTest::mouseClick(target, Qt::LeftButton);
    }
    QString toast() { return toastText(&m_root); }
    void typeNewPassword(const QString& text) {
        ASSERT_TRUE(spinUntil([&] { return find("new-password") != nullptr; }));
        QTest::keyClicks(find("new-password"), text);
        QTest::keyClicks(find("new-password-again"), text);
        find<QPushButton>("new-password-save")->click();
    }
    SwitchRow* switchRow(const char* key) { return find<SwitchRow>(key); }
    bool waitForToast(const QString& text) {
        return spinUntil([&] { return toast() == text; });
    }

    test::SecurityScope m_security;
    std::shared_ptr<HeldKey> m_key = std::make_shared<HeldKey>();
    std::shared_ptr<StandInPlatform> m_platform = std::make_shared<StandInPlatform>();
    QWidget m_root;
    QStackedWidget* m_navigator = nullptr;
    QWidget* m_home = nullptr;
};

// The window's page stack, filling the root.
inline QStackedWidget* fillWithNavigator(QWidget* root) {
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* navigator = new QStackedWidget(root);
    navigator->setObjectName(QStringLiteral("navigator"));
    navigator->setAccessibleName(QStringLiteral("Vorblen"));
    layout->addWidget(navigator);
    return navigator;
}

// Fills the root (themed, localized, an overlay host) with the section on a scrolled settings page
// over a navigator, as the window holds it: the desktop one as on the Privacy tab's page, the
// compact one as on a device settings page. Shows the root.
inline void fillWithSection(QWidget* root, AppScope& scope, bool desktop) {
    QStackedWidget* navigator = fillWithNavigator(root);
    auto* home = new QScrollArea(navigator);
    home->setObjectName(QStringLiteral("settings-scroll"));
    home->setAccessibleName(QStringLiteral("Settings"));
    home->setFrameShape(QFrame::NoFrame);
    home->setFocusPolicy(Qt::NoFocus);
    home->setWidgetResizable(true);
    auto* page = new QWidget(home);
    page->setAccessibleName(QStringLiteral("Settings"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(desktop ? 24 : 16, desktop ? 16 : 12, desktop ? 24 : 16, 16);
    column->addWidget(new SecuritySection(scope, desktop, page));
    column->addStretch(1);
    home->setWidget(page);
    navigator->addWidget(home);
    root->move(0, 0);
    root->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(root));
}

}  // namespace vorblen::test
