// The program's side of the security channel "tarnwick/security", in its Linux form: every
// method's argument check (a missing or mistyped entry answers "failed" / "bad arguments" at once,
// and no worker starts), no capture shield and no Windows Hello (both answered "unavailable"), a
// sensitive copy through the clipboard with the password-manager hint that keeps it out of
// clipboard histories, and FIDO2 security keys through a Fido2Device made for each operation.
// The "system…" methods of the phone build are not implemented.
//
// Each security-key operation runs on a thread of its own and comes back by a queued call on this
// object; an outcome that arrives after this object is gone is dropped unanswered. Calls still
// waiting when it goes end "unavailable", and their operations are cancelled. keyCancel cancels
// the operation started last while it runs; an older one that ends later leaves the newer one
// cancellable. Secret bytes the program holds are wiped before they are released.
// Main thread.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>

#include "app/core/async/completer.h"
#include "app/core/method_channel.h"
#include "runner/fido2_device.h"

namespace vorblen::runner {

inline constexpr char kSecurityChannel[] = "tarnwick/security";

class SecurityChannel : public QObject {
    Q_OBJECT
public:
    using DeviceFactory = std::function<std::shared_ptr<Fido2Device>()>;

    // The WebAuthn level this form answers: security keys can give secrets.
    static constexpr int kKeyApiVersion = 4;

    SecurityChannel(MethodChannels& registry, DeviceFactory devices, QObject* parent = nullptr);
    ~SecurityChannel() override;

private:
    // What a worker hands back: a code (empty on success), a message and a value or secret bytes.
    struct Outcome {
        QString code;
        QString message;
        QVariant value;
        SecretBytes secret;
        bool secretValue = false;

        static Outcome failedWith(const Fido2Failure& failure) {
            Outcome outcome;
            outcome.code = QString::fromStdString(failure.code);
            outcome.message = QString::fromStdString(failure.message);
            return outcome;
        }
    };
    // Runs on the key that the device found.
    using Task = std::function<Outcome(Fido2Device&)>;
    struct Running {
        Completer<MethodReply> reply;
        std::shared_ptr<Fido2Device> device;
    };
    class Mailbox;

    QCoro::Task<MethodReply> handle(QString method, QVariant argument);
    QCoro::Task<MethodReply> keyCreate(const QVariant& argument);
    QCoro::Task<MethodReply> keySecret(const QVariant& argument);
    QCoro::Task<MethodReply> start(Task task);
    void finish(quint64 id, Outcome outcome);
    void keyCancel();

    MethodChannel m_channel;
    DeviceFactory m_devices;
    std::shared_ptr<Mailbox> m_mailbox;
    std::map<quint64, Running> m_running;
    quint64 m_operationCounter = 0;
    quint64 m_cancellable = 0;  // the operation keyCancel reaches; 0: none
};

}  // namespace vorblen::runner
