// The key vault on a real gnome-keyring-daemon (private session bus) with a security-key slot,
// unlocked the way the program does it: the application's unlock method, the security channel of
// the program, LibFido2Device and libfido2 over the HID reports of the soft authenticator.
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "app/bridge/native_lib.h"
#include "app/core/app_scope.h"
#include "app/core/secret_store.h"
#include "app/features/host/settings_page.h"
#include "app/features/security/security_gate.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "runner/libfido2_device.h"
#include "runner/security_channel.h"
#include "tests/support/child_process.h"
#include "tests/support/host_screens.h"
#include "tests/support/keyring_session.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/soft_fido2/soft_fido2.h"
#include "tests/support/temp_dir.h"

namespace vorblen::runner {
namespace {

using vorblen::test::KeyringSession;
using vorblen::test::runTask;
using vorblen::test::spinUntil;

bool contentKeyStored() {
    const auto result = vorblen::test::run_process(
        {"secret-tool", "lookup", "user", vault_entry::kContentKey.toStdString(), "server", "Vorblen"});
    return result.exit_code == 0;
}

std::string decoded(const QString& base64) {
    return QByteArray::fromBase64(base64.toLatin1()).toStdString();
}

std::vector<QString>& logLines() {
    static std::vector<QString> lines;
    return lines;
}

void keepLogLine(QtMsgType, const QMessageLogContext&, const QString& message) {
    logLines().push_back(message);
}

// The native library, the soft authenticator and the program's security channel driving it
// through libfido2, on a registry of its own.
struct ProgramSecurityKey {
    ProgramSecurityKey() {
        if (!NativeLib::instance().isInitialized()) {
            runTask(NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}),
                    std::chrono::minutes(1));
        }
    }

    vorblen::test::SoftFido2 key;
    std::shared_ptr<MethodChannels> registry = std::make_shared<MethodChannels>();
    SecurityChannel channel{*registry, [this] {
                                LibFido2Device::Options options;
                                options.open = [this] { return key.open(); };
                                return std::make_shared<LibFido2Device>(options);
                            }};
};

TEST(SecurityKeyVault, AFidoSlotOnTheRealKeyringOpensTheVaultAgainAfterARestart) {
    KeyringSession session;
    ProgramSecurityKey program;
    vorblen::test::SoftFido2& key = program.key;
    const std::shared_ptr<MethodChannels>& registry = program.registry;
    const QString folder = QString::fromStdString((session.home() / "support").string());
    const UnlockPrompt prompt{QStringLiteral("Vorblen"), QStringLiteral("Touch your security key")};
    const QtMessageHandler previous = qInstallMessageHandler(keepLogLine);

    std::string contentKey;
    KeySlot slot;
    {
        AppScope scope;
        scope.overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(folder));
        scope.overrideWithValue(methodChannelsProvider, registry);
        KeyVault& vault = scope.read(keyVaultProvider);  // the system store and the default unlock methods
        ASSERT_TRUE(spinUntil([&] { return vault.state().loaded || vault.state().loadError; }));
        ASSERT_TRUE(vault.state().loaded);
        contentKey = runTask(vault.contentKey());
        slot = runTask(vault.addSlot(slot_kind::kFido, QStringLiteral("Blue key"), prompt, std::nullopt));
        EXPECT_EQ(slot.kind, slot_kind::kFido);
        runTask(vault.setLockEnabled(true));
        EXPECT_FALSE(contentKeyStored()) << "with the lock on the key lives only in its slots";
        vault.lock();
        EXPECT_FALSE(vault.state().sessionUnlocked);
        runTask(vault.unlock(slot, prompt));
        EXPECT_TRUE(vault.state().sessionUnlocked);
        EXPECT_EQ(runTask(vault.contentKey()), contentKey);
        scope.dispose();
    }

    // Started again: nothing in memory, the content key only wrapped in the slot.
    AppScope scope;
    scope.overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(folder));
    scope.overrideWithValue(methodChannelsProvider, registry);
    KeyVault& vault = scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded || vault.state().loadError; }));
    ASSERT_TRUE(vault.state().loaded);
    EXPECT_FALSE(vault.state().sessionUnlocked);
    ASSERT_NE(vault.state().config.slot(slot.id), nullptr);
    const KeySlot stored = *vault.state().config.slot(slot.id);
    runTask(vault.unlock(stored, prompt));
    EXPECT_TRUE(vault.state().sessionUnlocked);
    EXPECT_EQ(runTask(vault.contentKey()), contentKey);
    scope.dispose();
    qInstallMessageHandler(previous);

    // The secret the key gave, worked out apart, appears in no log line.
    const std::string random = key.credentialRandom(decoded(stored.param(QStringLiteral("credential"))));
    ASSERT_EQ(random.size(), 32u);
    const std::string salt = decoded(stored.param(QStringLiteral("hsalt")));
    unsigned char secret[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), random.data(), static_cast<int>(random.size()),
         reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), secret, &length);
    const QByteArray bytes(reinterpret_cast<const char*>(secret), 32);
    for (const QString& line : logLines()) {
        EXPECT_FALSE(line.contains(QString::fromLatin1(bytes.toHex()), Qt::CaseInsensitive)) << line.toStdString();
        EXPECT_FALSE(line.contains(QString::fromLatin1(bytes.toBase64()))) << line.toStdString();
    }
    EXPECT_EQ(key.openHandles(), 0);
}

// The lock screen's security-key button over the program's security channel and libfido2 on the
// soft authenticator: the waiting form until the touch, Cancel back to the normal form without an
// error, the touch opening the interface, and a key that no longer gives hmac-secret refused.
TEST(SecurityKeyLockScreen, WaitsCancelsOpensAndRefusesAKeyWithoutHmacSecret) {
    ProgramSecurityKey program;
    vorblen::test::SoftFido2& key = program.key;
    const std::shared_ptr<MethodChannels>& registry = program.registry;
    vorblen::test::TempDir dir;
    AppScope scope;
    scope.overrideWithValue(securityDirectoryProvider,
                            std::make_shared<QString>(QString::fromStdString(dir.file("support").string())));
    scope.overrideWithValue<SecretStore>(secretStoreProvider, std::make_shared<vorblen::test::MemorySecretStore>());
    scope.overrideWithValue(passwordIterationsProvider, std::make_shared<int>(2));
    scope.overrideWithValue(methodChannelsProvider, registry);
    KeyVault& vault = scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    const KeySlot slot = runTask(vault.addSlot(slot_kind::kFido, QStringLiteral("Blue key"),
                                               {QStringLiteral("Vorblen"), QStringLiteral("Touch")}, std::nullopt));
    runTask(vault.setLockEnabled(true));

    installAppStyle();
    QWidget window;
    window.resize(900, 640);
    setThemeScope(&window, Brightness::light);
    setLocalizationScope(&window, AppLocale{QStringLiteral("en")});
    setMotionScope(&window, true);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget;
    layout->addWidget(new SecurityGate(scope, page, true, &window));
    window.show();
    vault.lock();
    // Only what is shown: a replaced form lingers hidden until it is deleted.
    const auto shown = [&window](const QString& name) -> QWidget* {
        for (QWidget* widget : window.findChildren<QWidget*>(name)) {
            if (widget->isVisibleTo(&window)) return widget;
        }
        return nullptr;
    };
    const auto click = [&shown](const QString& name) {
        auto* pressed = qobject_cast<QPushButton*>(shown(name));
        if (pressed) pressed->click();
        return pressed != nullptr;
    };
    const QString button = QStringLiteral("unlock-") + slot.id;
    ASSERT_TRUE(spinUntil([&] { return shown(button) != nullptr; }));

    // Waiting for a touch that Cancel ends: the normal form, no error.
    key.setWaitUntilCancelled(true);
    ASSERT_TRUE(click(button));
    ASSERT_TRUE(
        spinUntil([&] { return shown(QStringLiteral("unlock-waiting")) && shown(QStringLiteral("unlock-cancel")); }));
    ASSERT_TRUE(key.waitForPendingTouch(std::chrono::seconds(20)));
    ASSERT_TRUE(click(QStringLiteral("unlock-cancel")));
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("unlock-password")) != nullptr; }));
    EXPECT_EQ(shown(QStringLiteral("unlock-error")), nullptr);
    EXPECT_FALSE(vault.state().sessionUnlocked);

    // The touch opens the interface.
    key.setWaitUntilCancelled(false);
    ASSERT_TRUE(click(button));
    ASSERT_TRUE(spinUntil([&] { return page->isVisible(); }));
    EXPECT_TRUE(vault.state().sessionUnlocked);

    // A key that no longer gives hmac-secret.
    key.setHmacSecret(false);
    vault.lock();
    ASSERT_TRUE(spinUntil([&] { return shown(button) != nullptr; }));
    ASSERT_TRUE(click(button));
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("unlock-error")) != nullptr; }));
    EXPECT_EQ(shown(QStringLiteral("unlock-error"))->property("text").toString(),
              QStringLiteral("This key cannot be used right now."));
    EXPECT_FALSE(vault.state().sessionUnlocked);
    EXPECT_FALSE(page->isVisible());
    scope.dispose();
}

// The settings page's local API key copied under the security gate, through the program's security
// channel: above privacy level 0 the clipboard carries the hint that keeps it out of clipboard
// histories, at level 0 it is an ordinary copy.
class PrivateCopies : public vorblen::test::HostScreensTest {};

TEST_F(PrivateCopies, TheLocalApiKeyCarriesTheSecretHintOnlyAboveLevelZero) {
    auto registry = std::make_shared<MethodChannels>();
    harness.scope->overrideWithValue(methodChannelsProvider, registry);
    SecurityChannel channel(*registry, [] { return std::shared_ptr<Fido2Device>(); });
    runTask(host().setLocalApiEnabled(true));
    QWidget* parent = root({1100, 900});
    auto* layout = new QVBoxLayout(parent);
    auto* page = new SettingsPage(*harness.scope, parent);  // the gate takes it
    layout->addWidget(new SecurityGate(*harness.scope, page, true, parent));
    parent->show();
    page->selectTab(SettingsTab::connections);
    KeyVault& vault = harness.scope->read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    const QString key = host().state().settings->localApiKey;
    for (const int level : {1, 0}) {
        SCOPED_TRACE(level);
        runTask(vault.setPrivacyLevel(level));
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        auto* copy = page->findChild<QPushButton*>(QStringLiteral("local-api-key-copy"));
        ASSERT_NE(copy, nullptr);
        copy->click();
        ASSERT_TRUE(spinUntil([&] { return QGuiApplication::clipboard()->text() == key; }));
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->hasFormat(QStringLiteral("x-kde-passwordManagerHint")), level > 0);
        if (level > 0) {
            EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
        }
    }
}

}  // namespace
}  // namespace vorblen::runner
