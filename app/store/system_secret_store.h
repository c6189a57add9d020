// The secret store over the system keyring: QtKeychain, which on Linux speaks the Secret Service
// on the session bus through libsecret (loaded at run time). Every entry lives under the service
// "Vorblen"; the value is its padded base64 text, written and read through QtKeychain's text
// API and decoded strictly here.
//
// Backup companions: the entry named N + ".this-device-backup" is read only when N is absent,
// then copied back under N and removed once N reads back equal; a write never makes one; a
// remove takes both. Only "entry not found" means absent; a locked collection, a refused access,
// a missing backend or a bus failure throws SecretStoreError. QtKeychain's plain-text fallback
// stays off. Main thread only.
#pragma once

#include <QString>
#include <memory>
#include <optional>

#include <qt6keychain/keychain.h>

#include "app/core/secret_store.h"

namespace vorblen {

// The keyring's entries as stored texts; absent is nothing, every failure throws SecretStoreError.
class KeyringEntries {
public:
    virtual ~KeyringEntries() = default;
    virtual QCoro::Task<std::optional<QString>> readEntry(QString name) = 0;
    virtual QCoro::Task<> writeEntry(QString name, QString text) = 0;
    // An absent entry is no error.
    virtual QCoro::Task<> removeEntry(QString name) = 0;
};

class SystemSecretStore : public SecretStore {
public:
    static inline const QString kService = QStringLiteral("Vorblen");
    static inline const QString kBackupSuffix = QStringLiteral(".this-device-backup");

    SystemSecretStore();
    // Companion rules over other entries: for faults the real keyring cannot be made to show.
    explicit SystemSecretStore(std::shared_ptr<KeyringEntries> entriesForTesting);

    QCoro::Task<std::optional<std::string>> read(QString name) override;
    QCoro::Task<> write(QString name, std::string value) override;
    QCoro::Task<> remove(QString name) override;
    QCoro::Task<std::optional<QString>> readText(QString name) override;

private:
    std::shared_ptr<KeyringEntries> m_entries;
};

// What a QtKeychain error means to us: nothing for success and "entry not found", else the kind.
// QtKeychain reports a bus on which no Secret Service runs as some other error; the bus's own
// words tell it apart, and it is a missing backend.
std::optional<SecretStoreError::Kind> keychainFailureKind(QKeychain::Error error, const QString& errorText = {});

}  // namespace vorblen
