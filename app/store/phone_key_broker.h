// The phone key broker: how the vault waits for a paired device to deliver its 32-byte key, and
// the "phone" unlock method over it. The device offers its key through a host call; the broker
// hands it to the one wait that asked for exactly that device and purpose.
//
// Guarantees: at most one wait at a time (a new wait ends the earlier one with canceled); an
// offer completes only the current wait, only for the awaited device and purpose and only with
// exactly 32 bytes; a wait ends by its timer, by cancel() or when the broker goes. The key is
// never logged and not kept after it is handed over.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/store/unlock_method.h"

class QTimer;

namespace vorblen {

inline const QString kPhonePurposeEnroll = QStringLiteral("enroll");
inline const QString kPhonePurposeUnlock = QStringLiteral("unlock");

class PhoneKeyBroker {
public:
    PhoneKeyBroker();
    // Cancels the wait in progress.
    ~PhoneKeyBroker();
    PhoneKeyBroker(const PhoneKeyBroker&) = delete;
    PhoneKeyBroker& operator=(const PhoneKeyBroker&) = delete;

    // The key the device offers for the purpose; UnlockException canceled (empty message) when
    // the wait is replaced, cancelled or times out.
    QCoro::Task<std::string> wait(QString device, QString purpose, std::chrono::milliseconds timeout);
    // Whether the key was taken.
    bool offer(const QString& device, const QString& purpose, const std::string& key);
    // The purpose awaited from that device, or none.
    std::optional<QString> waitingFor(const QString& device) const;
    void cancel();

private:
    struct Wait {
        // Declared, not implied: clang cannot default-construct a nested class with member
        // initializers inside an optional member of the class that encloses it.
        Wait(quint64 id, QString device, QString purpose);
        quint64 id;
        QString device;
        QString purpose;
        Completer<std::string> result;
        std::unique_ptr<QTimer> timer;
    };

    void end(quint64 id);

    std::optional<Wait> m_wait;
    quint64 m_nextId = 0;
};

// The "phone" unlock method: a paired device's key, delivered through the broker.
class PhoneUnlock final : public UnlockMethod {
public:
    PhoneUnlock(std::shared_ptr<PhoneKeyBroker> broker, std::chrono::milliseconds timeout);

    QCoro::Task<Enrollment> enroll(QString id, UnlockPrompt prompt, std::optional<QString> deviceId) override;
    QCoro::Task<std::string> secret(KeySlot slot, UnlockPrompt prompt) override;
    QCoro::Task<> cancel() override;

private:
    std::shared_ptr<PhoneKeyBroker> m_broker;
    std::chrono::milliseconds m_timeout;
};

inline const Provider<PhoneKeyBroker> phoneKeyBrokerProvider{
    "phoneKeyBroker", [](AppScope&) { return std::make_shared<PhoneKeyBroker>(); }};

inline const Provider<std::chrono::milliseconds> phoneKeyTimeoutProvider{
    "phoneKeyTimeout",
    [](AppScope&) { return std::make_shared<std::chrono::milliseconds>(std::chrono::seconds(120)); }};

}  // namespace vorblen
