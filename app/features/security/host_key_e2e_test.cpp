// The computer-key row of the compact security section against a real host: host_driver in its
// own process of the test's keyring session, QUIC on loopback, and the real device chat controller
// in this process as the device, its secrets in memory. The pictures of the compact section with
// the row, light and dark, on the host screens' fixture, against "device-lock-host-key-…". Each
// case runs in a process (and keyring session) of its own.
#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/core/secret_store.h"
#include "app/features/security/security_screens_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/store/platform_security.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/e2e/device_driver/drivers.h"
#include "tests/support/before_application.h"
#include "tests/support/host_screens.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using namespace drivers;
using namespace std::chrono_literals;
using test::spinUntil;

const bool kHostKeyOnXvfb = test::runBeforeApplication(&test::useXvfb);

const AppLocalizations& english() {
    return lookupAppLocalizations(AppLocale{QStringLiteral("en")});
}

std::string sha256Hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// The keyring's session first: host_driver joins it through the environment. The device in this
// process has a scope of its own; the host screens' fixture gives the window.
class HostKeyScreens : public test::KeyringSessionFirst, public test::HostScreensTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kHostKeyOnXvfb);
        installAppStyle();
        port = unusedUdpPort();
        ASSERT_NE(port, 0);
        host = std::make_unique<Host>(QDir(dir.path()).filePath(QStringLiteral("host")), 0);
        lan = host->startLan(port);
        ASSERT_TRUE(lan.is_object());
        scope = std::make_unique<AppScope>();
        scope->overrideWithValue(keyVaultProvider, vault.vault);
        scope->overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        // A channel registry of its own: no platform answers, as on a desktop without one.
        scope->overrideWithValue<PlatformSecurity>(
            platformSecurityProvider, std::make_shared<ChannelPlatformSecurity>(std::make_shared<MethodChannels>(),
                                                                                QStringLiteral("vorblen.app")));
        ASSERT_TRUE(spinUntil([&] { return chat().state().loaded; }));
        const std::string address = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(
            test::runTask(chat().pair(QString::fromStdString(address), QString::fromStdString(host->openPairing()),
                                      QStringLiteral("Kitchen laptop"))),
            std::nullopt);
        ASSERT_TRUE(spinUntil([&] { return chat().state().status == LinkStatus::connected; }, 60s));
        const Json devices = host->devices(1);
        ASSERT_TRUE(devices.is_array());
        deviceKey = devices[0].value("key", "");
        ASSERT_FALSE(deviceKey.empty());
    }
    void TearDown() override {
        // A fresh root drops the window, whose section reads the device's scope.
        window = nullptr;
        root();
        scope.reset();
        // The dropped link closes in a coroutine of its own; it needs the loop to end.
        test::spinFor(1s);
    }

    // The compact section on a device settings page, as the connect pages show it.
    void show(Brightness brightness) {
        window = root({560, 720}, brightness);
        test::fillWithSection(window, *scope, false);
        ASSERT_TRUE(spinUntil([&] { return find("host-key") != nullptr; }, 30s));
    }
    template <typename W = QWidget>
    W* find(const char* key) {
        return test::visibleChild<W>(window, QString::fromLatin1(key));
    }
    QString toast() { return test::toastText(window); }
    bool toastSays(const QString& text) {
        return spinUntil([&] { return toast() == text; }, 60s);
    }
    // Waits until the host tells the device what it waits for.
    bool hostWaits(const char* purpose) {
        for (int i = 0; i < 100; ++i) {
            const std::optional<HostKeyStatus> status = test::runTask(chat().hostKeyStatus());
            if (status && status->waiting == QLatin1String(purpose)) return true;
            test::spinFor(50ms);
        }
        return false;
    }
    std::string storedSecret() {
        const QString hostKey = QString::fromStdString(lan.value("publicKey", ""));
        return test::runTask(vault.secrets->read(DeviceController::hostKeySecretName(hostKey))).value_or("");
    }
    DeviceController& chat() { return scope->read(deviceControllerProvider); }

    QTemporaryDir dir;
    test::ChatVault vault;
    int port = 0;
    std::unique_ptr<Host> host;
    Json lan;
    std::string deviceKey;
    std::unique_ptr<AppScope> scope;
    QWidget* window = nullptr;  // the fixture's root
};

TEST_F(HostKeyScreens, TheRowEnrolsThisDeviceAndLaterUnlocksTheHostWithTheSameSecret) {
    show(Brightness::dark);
    test::spinFor(30ms);
    test::expectLooksLike(window, QStringLiteral("device-lock-host-key-dark"));
    show(Brightness::light);
    test::spinFor(30ms);
    test::expectLooksLike(window, QStringLiteral("device-lock-host-key-light"));
    test::expectAccessible(window);

    const std::string enrolment =
        host->send({{"cmd", "phoneWait"}, {"key", deviceKey}, {"purpose", "enroll"}, {"timeout_ms", 60000}});
    ASSERT_TRUE(hostWaits("enroll"));
    QTest::mouseClick(find("host-key"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("host-key-enroll") != nullptr; }, 30s));
    // The host is named as it calls itself, or with the fallback.
    const std::optional<HostInfo>& info = chat().state().info;
    const QString name = info && info->hostName ? *info->hostName : english().hostDefaultName();
    bool named = false;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == english().hostKeyEnrollBody(name)) named = true;
    }
    EXPECT_TRUE(named);
    find<QPushButton>("host-key-enroll")->click();
    EXPECT_TRUE(toastSays(english().hostKeyEnrollDone()));
    const Json enrolled = host->replyTo(enrolment);
    ASSERT_TRUE(enrolled.value("ok", false)) << enrolled.dump();
    const std::string stored = storedSecret();
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(enrolled.value("sha256", ""), sha256Hex(stored));

    const std::string unlock =
        host->send({{"cmd", "phoneWait"}, {"key", deviceKey}, {"purpose", "unlock"}, {"timeout_ms", 60000}});
    ASSERT_TRUE(hostWaits("unlock"));
    QTest::mouseClick(find("host-key"), Qt::LeftButton);
    // The host's own window was never locked: once it took the secret it reports itself open.
    EXPECT_TRUE(toastSays(english().hostKeyGrantDone())) << toast().toStdString();
    const Json granted = host->replyTo(unlock);
    ASSERT_TRUE(granted.value("ok", false)) << granted.dump();
    EXPECT_EQ(granted.value("sha256", ""), sha256Hex(stored));
}

TEST_F(HostKeyScreens, AHostThatWaitsForNothingSaysSoAndAStoppedOneIsUnreachable) {
    show(Brightness::light);
    QTest::mouseClick(find("host-key"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("host-key-not-waiting") != nullptr; }, 30s));
    bool told = false;
    for (QLabel* label : find("host-key-not-waiting")->findChildren<QLabel*>()) {
        if (label->text() == english().hostKeyNotWaiting()) told = true;
    }
    EXPECT_TRUE(told);
    find<QPushButton>("host-key-close")->click();
    ASSERT_TRUE(spinUntil([&] { return find("host-key-not-waiting") == nullptr; }));
    EXPECT_EQ(toast(), QString());
    EXPECT_EQ(storedSecret(), "");

    host->kill();
    QTest::mouseClick(find("host-key"), Qt::LeftButton);
    EXPECT_TRUE(toastSays(english().hostKeyUnreachable()));
}

}  // namespace
}  // namespace vorblen
