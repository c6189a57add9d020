// The key vault on a real gnome-keyring-daemon (private session bus), with the password
// derivation at its real cost: one lock cycle, then the destroy password. secret-tool looks at the
// entries as another program would.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "app/core/app_scope.h"
#include "app/core/secret_store.h"
#include "app/store/key_vault.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::KeyringSession;

// Each password step derives at the real cost: a deadline that a loaded machine under the
// sanitizers still meets.
template <typename T>
T runVaultTask(QCoro::Task<T> task) {
    return test::runTask(std::move(task), std::chrono::minutes(3));
}

const QString kBackupSuffix = QStringLiteral(".this-device-backup");

std::optional<std::string> vaultLookup(const QString& name) {
    const auto result = test::run_process({"secret-tool", "lookup", "user", name.toStdString(), "server", "Vorblen"});
    if (result.exit_code != 0) return std::nullopt;
    return result.out;
}

void vaultPlant(const QString& name, const std::string& text) {
    const auto result = test::run_process({"secret-tool", "store", "--label=planted", "xdg:schema", "org.qt.keychain",
                                           "user", name.toStdString(), "server", "Vorblen", "type", "plaintext"},
                                          text);
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

TEST(KeyVaultOnTheKeyring, ALockCycleThenTheDestroyPasswordLeavesNoOldCopyBehind) {
    KeyringSession session;
    if (!NativeLib::instance().isInitialized()) {
        runVaultTask(
            NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
    }
    const QString folder = QString::fromStdString((session.home() / "support").string());
    const QString real = QStringLiteral("correct horse");
    const QString destroy = QStringLiteral("burn it all");
    {
        AppScope scope;
        scope.overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(folder));
        KeyVault& vault = scope.read(keyVaultProvider);  // the system store, the real iteration count
        const QString path = QDir(folder).filePath(kSecurityFileName);
        ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(path) || vault.state().loadError; }));
        ASSERT_FALSE(vault.state().loadError.has_value()) << vault.state().loadError->toStdString();
        const auto keyText = vaultLookup(vault_entry::kConfigKey);
        ASSERT_TRUE(keyText.has_value());
        const auto key = decodeSecretText(QString::fromStdString(*keyText));
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->size(), 32u);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(isSealedFile(file.readAll().toStdString()));

        runVaultTask(vault.setPassword(real));
        EXPECT_EQ(vault.state().config.passwordIterations, 600000);
        runVaultTask(vault.setSpecialPassword(destroy, false, QStringLiteral("en")));
        const std::string contentKey = runVaultTask(vault.contentKey());
        runVaultTask(vault.setLockEnabled(true));
        EXPECT_FALSE(vaultLookup(vault_entry::kContentKey).has_value());
        vault.lock();
        EXPECT_THROW(runVaultTask(vault.unlockWithPassword(QStringLiteral("wrong one"))), UnlockException);
        EXPECT_EQ(vaultLookup(vault_entry::kPasswordFailures), encodeSecretText("1").toStdString());
        runVaultTask(vault.unlockWithPassword(real));
        EXPECT_TRUE(vault.state().sessionUnlocked);
        EXPECT_EQ(runVaultTask(vault.contentKey()), contentKey);
        EXPECT_FALSE(vaultLookup(vault_entry::kPasswordFailures).has_value());

        // A backup companion of the copy, as an older install could have left it, holds the old
        // slots, which open the old content key.
        const auto copy = vaultLookup(vault_entry::kConfigCopy);
        ASSERT_TRUE(copy.has_value());
        vaultPlant(vault_entry::kConfigCopy + kBackupSuffix, *copy);
        vault.lock();
        runVaultTask(vault.unlockWithPassword(destroy));
        EXPECT_FALSE(vaultLookup(vault_entry::kConfigCopy + kBackupSuffix).has_value());
        EXPECT_NE(vaultLookup(vault_entry::kConfigCopy), copy);
        EXPECT_NE(runVaultTask(vault.contentKey()), contentKey);
        scope.dispose();
    }

    // A new vault over the same keyring: the destroy password is now the only one.
    AppScope scope;
    scope.overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(folder));
    KeyVault& vault = scope.read(keyVaultProvider);
    ASSERT_TRUE(test::spinUntil([&] { return vault.state().loaded || vault.state().loadError; }));
    ASSERT_TRUE(vault.state().loaded);
    EXPECT_FALSE(vault.state().sessionUnlocked);
    EXPECT_THROW(runVaultTask(vault.unlockWithPassword(real)), UnlockException);
    runVaultTask(vault.unlockWithPassword(destroy));
    EXPECT_TRUE(vault.state().sessionUnlocked);
    scope.dispose();
}

}  // namespace
}  // namespace vorblen
