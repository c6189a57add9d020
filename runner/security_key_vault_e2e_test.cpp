// The key vault on a real gnome-keyring-daemon (private session bus) with a security-key slot,
// unlocked the way the program does it: the application's unlock method, the security channel of
// the program, LibFido2Device and libfido2 over the HID reports of the soft authenticator.
#include <QByteArray>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "app/bridge/native_lib.h"
#include "app/core/app_scope.h"
#include "app/core/secret_store.h"
#include "app/store/key_vault.h"
#include "runner/libfido2_device.h"
#include "runner/security_channel.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"
#include "tests/support/soft_fido2/soft_fido2.h"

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

TEST(SecurityKeyVault, AFidoSlotOnTheRealKeyringOpensTheVaultAgainAfterARestart) {
    KeyringSession session;
    if (!NativeLib::instance().isInitialized()) {
        runTask(NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}),
                std::chrono::minutes(1));
    }
    vorblen::test::SoftFido2 key;
    auto registry = std::make_shared<MethodChannels>();
    SecurityChannel channel(*registry, [&key] {
        LibFido2Device::Options options;
        options.open = [&key] { return key.open(); };
        return std::make_shared<LibFido2Device>(options);
    });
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

}  // namespace
}  // namespace vorblen::runner
