// Small named secrets (keys, identities, tickets, counters) kept in the system's protected store,
// never in our own files. Values are byte strings; the store keeps each as padded base64 text.
// Nothing here lists, enumerates or expires entries.
//
// A read answers "nothing" only for an entry that is not there (or holds text that is not
// base64); a store that is locked, refuses access or cannot be reached throws SecretStoreError,
// so that callers never mistake an unreachable key for a missing one and make a new one.
// Main thread only; the store keeps no state of its own.
#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_scope.h"
#include "app/core/errors.h"

namespace vorblen {

// A failure of the protected store itself. message() names the kind; detail() is the backend's
// own text, for logs (it never holds a value).
class SecretStoreError : public AppError {
public:
    enum class Kind { Unavailable, Denied, Failed };

    SecretStoreError(Kind kind, QString detail);
    Kind kind() const { return m_kind; }
    const QString& detail() const { return m_detail; }

    static QString kindName(Kind kind);

private:
    Kind m_kind;
    QString m_detail;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The bytes stored under the name, or nothing when there are none.
    virtual QCoro::Task<std::optional<std::string>> read(QString name) = 0;
    // Replaces any earlier value.
    virtual QCoro::Task<> write(QString name, std::string value) = 0;
    // Removing an absent entry is no error.
    virtual QCoro::Task<> remove(QString name) = 0;
    // The stored text as read() finds it, before decoding: tells a damaged entry from a missing one.
    virtual QCoro::Task<std::optional<QString>> readText(QString name) = 0;
};

// The stored form of a value: standard base64 with its padding.
QString encodeSecretText(const std::string& value);
// Strict: the standard alphabet, padded to a multiple of four, no stray bits; else nothing.
std::optional<std::string> decodeSecretText(const QString& text);

// The system keyring's store (app/store/system_secret_store.cpp).
std::shared_ptr<SecretStore> makeSystemSecretStore();

inline const Provider<SecretStore> secretStoreProvider{"secretStore",
                                                       [](AppScope&) { return makeSystemSecretStore(); }};

}  // namespace vorblen
