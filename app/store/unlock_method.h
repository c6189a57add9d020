// Unlock methods: what turns a user's act (a gesture, a touch of a security key, a paired device
// sending its key) into a 32-byte secret that only that act reproduces. The key vault wraps the
// content key in a slot under a key derived from that secret, and asks the method for the same
// secret again to unlock.
//
// UnlockException is the one failure type of the vault, the methods and the platform security
// channel. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app_scope.h"
#include "app/store/security_config.h"

namespace vorblen {

enum class UnlockError { canceled, unavailable, notAuthenticated, invalidated, failed };

QString unlockErrorName(UnlockError error);

class UnlockException : public std::exception {
public:
    explicit UnlockException(UnlockError error, QString message = {});

    UnlockError error() const { return m_error; }
    const QString& message() const { return m_message; }
    // "UnlockException(failed: wrong key)", or "UnlockException(canceled)" without a message.
    const QString& text() const { return m_text; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    UnlockError m_error;
    QString m_message;
    QString m_text;
    std::string m_utf8;
};

// The texts of the operating system's dialogs, built by the security screens.
struct UnlockPrompt {
    QString title;
    QString message;
};

struct Enrollment {
    std::string secret;                               // 32 bytes
    std::vector<std::pair<QString, QString>> params;  // stored in the slot
};

class UnlockMethod {
public:
    virtual ~UnlockMethod() = default;

    // Creates what the method needs for the new slot `id`.
    virtual QCoro::Task<Enrollment> enroll(QString id, UnlockPrompt prompt, std::optional<QString> deviceId) = 0;
    // Reproduces the enrolled secret.
    virtual QCoro::Task<std::string> secret(KeySlot slot, UnlockPrompt prompt) = 0;
    // Deletes what enrollment created; by default nothing.
    virtual QCoro::Task<> forget(KeySlot slot);
    // Aborts a waiting secret() or enroll(); by default nothing.
    virtual QCoro::Task<> cancel();
};

// Slot kind to method; a kind outside the map has no method.
using UnlockMethods = std::map<QString, std::shared_ptr<UnlockMethod>>;

// "hello", "fido" and "system" over the platform's security services, "phone" over the phone
// key broker (unlock_methods.cpp).
std::shared_ptr<UnlockMethods> defaultUnlockMethods(AppScope& scope);
inline const Provider<UnlockMethods> unlockMethodsProvider{"unlockMethods", defaultUnlockMethods};

}  // namespace vorblen
