// The gate over a real key vault (real native library, in-memory secret store, files in a
// temporary folder) and a platform that records what it is asked.
#include "app/features/security/security_gate.h"

#include <QLabel>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/core/app_scope.h"
#include "app/store/key_vault.h"
#include "app/store/platform_security.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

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
    }
    ~SecurityGateTest() override {
        PrivateClipboard::setPlatform(nullptr);
        m_scope.dispose();
    }

    test::TempDir m_dir;
    std::shared_ptr<test::MemorySecretStore> m_secrets = std::make_shared<test::MemorySecretStore>();
    std::shared_ptr<RecordingPlatform> m_platform = std::make_shared<RecordingPlatform>();
    AppScope m_scope;
};

TEST_F(SecurityGateTest, CoversTheChildUntilLoadedAndWhileLocked) {
    auto* child = new QWidget;
    SecurityGate gate(m_scope, child, true);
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
    SecurityGate gate(m_scope, new QWidget, true);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loadError.has_value(); }));
    EXPECT_TRUE(gate.isCovered());
    auto* error = gate.findChild<QLabel*>(QStringLiteral("lock-error"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), *vault.state().loadError);
    EXPECT_TRUE(error->text().contains(QStringLiteral("key damaged")));
}

TEST_F(SecurityGateTest, ThePrivacyLevelSwitchesTheShieldAndTheClipboard) {
    SecurityGate gate(m_scope, new QWidget, true);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    EXPECT_TRUE(m_platform->shields.empty());  // level 0 at start: nothing to undo
    EXPECT_EQ(PrivateClipboard::platform(), nullptr);

    runTask(vault.setPrivacyLevel(1));
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == 1; }));
    EXPECT_TRUE(m_platform->shields.back());
    EXPECT_EQ(PrivateClipboard::platform(), m_platform);
    runTask(PrivateClipboard::copy(QStringLiteral("api key")));
    EXPECT_EQ(m_platform->copies, std::vector<QString>{QStringLiteral("api key")});

    runTask(vault.setPrivacyLevel(2));
    runTask(vault.setPrivacyLevel(0));
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == 2; }));
    EXPECT_FALSE(m_platform->shields.back());
    EXPECT_EQ(PrivateClipboard::platform(), nullptr);
}

}  // namespace
}  // namespace vorblen
