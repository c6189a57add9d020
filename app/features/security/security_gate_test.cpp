// The gate over a real key vault (real native library, in-memory secret store, files in a
// temporary folder) and a platform that records what it is asked.
#include "app/features/security/security_gate.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/core/app_scope.h"
#include "app/features/security/lock_screen.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/store/platform_security.h"
#include "app/store/unlock_method.h"
#include "app/ui/app_theme.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

const AppLocalizations& english() {
    return lookupAppLocalizations(AppLocale{QStringLiteral("en")});
}

// Over a registry of its own that nobody answers; the shield and the copy are recorded.
class RecordingPlatform : public ChannelPlatformSecurity {
public:
    RecordingPlatform() : ChannelPlatformSecurity(std::make_shared<MethodChannels>(), QStringLiteral("vorblen.app")) {}
    QCoro::Task<bool> setCaptureShield(bool on) override {
        shields.push_back(on);
        co_return on;
    }
    QCoro::Task<> copySensitive(QString text) override {
        copies.push_back(text);
        co_return;
    }
    std::vector<bool> shields;
    std::vector<QString> copies;
};

class SecurityGateTest : public ::testing::Test {
protected:
    SecurityGateTest() {
        if (!NativeLib::instance().isInitialized()) {
            runTask(
                NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
        }
        m_scope.overrideWithValue(secretStoreProvider, std::static_pointer_cast<SecretStore>(m_secrets));
        m_scope.overrideWithValue(securityDirectoryProvider,
                                  std::make_shared<QString>(QString::fromStdString(m_dir.file("support").string())));
        m_scope.overrideWithValue(passwordIterationsProvider, std::make_shared<int>(2));
        m_scope.overrideWithValue(platformSecurityProvider, std::static_pointer_cast<PlatformSecurity>(m_platform));
        setThemeScope(&m_root, Brightness::light);
        setLocalizationScope(&m_root, AppLocale{QStringLiteral("en")});
    }
    ~SecurityGateTest() override {
        PrivateClipboard::setPlatform(nullptr);
        m_scope.dispose();
    }

    test::TempDir m_dir;
    std::shared_ptr<test::MemorySecretStore> m_secrets = std::make_shared<test::MemorySecretStore>();
    std::shared_ptr<RecordingPlatform> m_platform = std::make_shared<RecordingPlatform>();
    AppScope m_scope;
    QWidget m_root;
};

TEST_F(SecurityGateTest, CoversTheChildUntilLoadedAndWhileLocked) {
    auto* child = new QWidget;
    SecurityGate gate(m_scope, child, true, &m_root);
    EXPECT_TRUE(gate.isCovered());  // loading
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    EXPECT_FALSE(gate.isCovered());
    EXPECT_EQ(gate.child(), child);

    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));
    EXPECT_FALSE(gate.isCovered());
    vault.lock();
    EXPECT_TRUE(gate.isCovered());
    runTask(vault.unlockWithPassword(QStringLiteral("correct horse")));
    EXPECT_FALSE(gate.isCovered());
}

TEST_F(SecurityGateTest, ShowsTheLoadError) {
    m_secrets->setText(vault_entry::kConfigKey, QStringLiteral("damaged!"));
    SecurityGate gate(m_scope, new QWidget, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loadError.has_value(); }));
    EXPECT_TRUE(gate.isCovered());
    auto* error = gate.findChild<QLabel*>(QStringLiteral("lock-error"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), *vault.state().loadError);
    EXPECT_TRUE(error->text().contains(QStringLiteral("key damaged")));
    // A plain account above the store's own words, and no lock controls while nothing is decided.
    auto* text = gate.findChild<QLabel*>(QStringLiteral("security-cover-text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), english().storageUnavailable());
    EXPECT_EQ(gate.findChild<QLineEdit*>(QStringLiteral("unlock-password")), nullptr);
    EXPECT_FALSE(gate.isLocked());
}

TEST_F(SecurityGateTest, ThePrivacyLevelSwitchesTheShieldAndTheClipboard) {
    SecurityGate gate(m_scope, new QWidget, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    // The first load sends what it wants, off included.
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == 1; }));
    EXPECT_FALSE(m_platform->shields.back());
    EXPECT_EQ(PrivateClipboard::platform(), nullptr);

    runTask(vault.setPrivacyLevel(1));
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == 2; }));
    EXPECT_TRUE(m_platform->shields.back());
    EXPECT_EQ(PrivateClipboard::platform(), m_platform);
    runTask(PrivateClipboard::copy(QStringLiteral("api key")));
    EXPECT_EQ(m_platform->copies, std::vector<QString>{QStringLiteral("api key")});

    runTask(vault.setPrivacyLevel(2));
    runTask(vault.setPrivacyLevel(0));
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == 3; }));
    EXPECT_FALSE(m_platform->shields.back());
    EXPECT_EQ(PrivateClipboard::platform(), nullptr);
}
TEST_F(SecurityGateTest, ThePrivacyLevelSendsTheShieldOnlyOnChange) {
    SecurityGate gate(m_scope, new QWidget, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == 1; }));
    runTask(vault.setPrivacyLevel(1));
    runTask(vault.setPrivacyLevel(2));
    runTask(vault.setPrivacyLevel(0));
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() >= 3; }));
    QTest::qWait(20);
    EXPECT_EQ(m_platform->shields, (std::vector<bool>{false, true, false}));
}

TEST_F(SecurityGateTest, TheLockScreenOpensOnlyWithTheRightPassword) {
    auto* child = new QLineEdit;
    child->setObjectName(QStringLiteral("typed-before"));
    SecurityGate gate(m_scope, child, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));
    child->setText(QStringLiteral("kept"));
    vault.lock();
    ASSERT_TRUE(gate.isLocked());
    EXPECT_FALSE(child->isVisible() && child->isVisibleTo(&gate));

    auto field = [&] { return gate.findChild<QLineEdit*>(QStringLiteral("unlock-password")); };
    ASSERT_NE(field(), nullptr);
    // An empty field does nothing on Enter.
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(gate.findChild<QLabel*>(QStringLiteral("unlock-error")), nullptr);
    EXPECT_TRUE(gate.isLocked());

    QTest::keyClicks(field(), QStringLiteral("wrong horse"));
    QTest::keyClick(field(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return gate.findChild<QLabel*>(QStringLiteral("unlock-error")) != nullptr; }));
    EXPECT_EQ(gate.findChild<QLabel*>(QStringLiteral("unlock-error"))->text(), english().unlockWrongPassword());
    ASSERT_NE(field(), nullptr);
    EXPECT_TRUE(field()->text().isEmpty());
    EXPECT_TRUE(gate.isLocked());

    QTest::keyClicks(field(), QStringLiteral("correct horse"));
    gate.findChild<QPushButton*>(QStringLiteral("unlock-password-go"))->click();
    ASSERT_TRUE(spinUntil([&] { return !gate.isLocked(); }));
    EXPECT_FALSE(gate.isCovered());
    EXPECT_EQ(child->text(), QStringLiteral("kept"));
}

TEST_F(SecurityGateTest, TheLockFollowsTheStoredConfigurationNotTheShownOne) {
    SecurityGate gate(m_scope, new QWidget, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setSpecialPassword(QStringLiteral("decoy horse"), true, QStringLiteral("en")));
    runTask(vault.setLockEnabled(true));
    vault.lock();
    ASSERT_TRUE(gate.isLocked());
    runTask(vault.unlockWithPassword(QStringLiteral("decoy horse")));
    ASSERT_TRUE(vault.state().decoyView());
    EXPECT_FALSE(gate.isLocked());
    vault.lock();
    EXPECT_TRUE(gate.isLocked());
}

TEST(UnlockErrorText, EachErrorHasItsLine) {
    const AppLocalizations& l10n = english();
    struct Case {
        UnlockError error;
        QString message;
        std::optional<QString> shown;
    };
    const std::vector<Case> cases{
        {UnlockError::canceled, QStringLiteral("wrong key"), std::nullopt},
        {UnlockError::unavailable, {}, l10n.unlockUnavailable()},
        {UnlockError::notAuthenticated, {}, l10n.unlockFailed()},
        {UnlockError::invalidated, {}, l10n.unlockInvalidatedP()},
        {UnlockError::failed, QStringLiteral("wrong key"), l10n.unlockWrongKey()},
        {UnlockError::failed, QStringLiteral("timeout"), l10n.unlockFailed()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unlockErrorText(l10n, UnlockException(c.error, c.message)), c.shown)
            << unlockErrorName(c.error).toStdString();
    }
}

}  // namespace
}  // namespace vorblen
