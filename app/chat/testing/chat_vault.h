// The chat tests' key vault: the real KeyVault over the in-memory secret store and real files in
// a temporary folder, with the real native library bound. Passwords are real ones (few
// iterations): the decoy view is reached the way a person reaches it.
#pragma once

#include <QDir>
#include <QString>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen::test {

inline const QString kRealPassword = QStringLiteral("correct horse");
inline const QString kDecoyPassword = QStringLiteral("holiday photos");

inline void bindRealChatLibrary() {
    if (!NativeLib::instance().isInitialized()) {
        runTask(NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
    }
}

class ChatVault {
public:
    ChatVault() {
        bindRealChatLibrary();
        vault = another();
        EXPECT_TRUE(spinUntil([&] { return vault->state().loaded; }));
    }

    // A vault over the same store and files, as a restart builds it; its load is under way.
    std::shared_ptr<KeyVault> another() {
        KeyVault::Services services;
        services.secrets = secrets;
        services.directory = path(QStringLiteral("support"));
        services.passwordIterations = 2;
        services.content = std::make_shared<ContentStore>(inertContentStore());
        services.methods = std::make_shared<UnlockMethods>();
        services.contentFolders = {chatDirectory()};
        return std::make_shared<KeyVault>(std::move(services));
    }

    QString path(const QString& name) const { return QString::fromStdString(dir.file(name.toStdString()).string()); }
    QString chatDirectory() const { return path(QStringLiteral("device")); }
    QString realFile(const QString& name) const { return QDir(chatDirectory()).filePath(name); }
    QString decoyFile(const QString& name) const { return QDir(chatDirectory()).filePath(".s/" + name); }
    std::string contentKey() { return runTask(vault->contentKey()); }

    // The real password, a decoy password and the lock on; the real view stays open.
    void addDecoy() {
        runTask(vault->setPassword(kRealPassword));
        runTask(vault->setSpecialPassword(kDecoyPassword, true, QStringLiteral("en")));
        runTask(vault->setLockEnabled(true));
    }
    // Locks and opens the other view with its password.
    void reopen(const QString& password) {
        vault->lock();
        runTask(vault->unlockWithPassword(password));
    }

    TempDir dir;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<KeyVault> vault;
};

}  // namespace vorblen::test
