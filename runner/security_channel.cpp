/*
 * Answers the calls that arrive on the security channel. Most are answered at once in handle;
 * keyCreate and keySecret check their arguments, pack them into a task and give it to start, which
 * runs it on a detached worker thread once a key is there. A worker never touches the channel: it
 * hands its outcome to the mailbox, which posts finish to the channel's own thread, and finish
 * completes the reply the caller waits for. m_running keeps the reply and device of each
 * unfinished operation under its id.
 */
#include "runner/security_channel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QMimeData>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcSecurity, "vorblen.runner.security", QtWarningMsg)

namespace vorblen::runner {

namespace {

// The length the hmac-secret extension of FIDO2 prescribes for a salt.
constexpr int kSaltLength = 32;

// The one coroutine among these helpers: it wraps a ready reply in a task, so the handlers can
// stay plain functions.
QCoro::Task<MethodReply> answered(MethodReply reply) {
    co_return reply;
}

QCoro::Task<MethodReply> badArguments() {
    return answered(MethodReply::failure(QString::fromLatin1(kFailed), QStringLiteral("bad arguments")));
}

QCoro::Task<MethodReply> unavailable(QString what) {
    return answered(MethodReply::failure(QString::fromLatin1(kUnavailable), std::move(what)));
}

// A call's entries; an entry counts only with the kind it should have. An argument that is not a
// map has none.
class Entries {
public:
    // The type must match exactly; nothing is converted to a map.
    explicit Entries(const QVariant& argument)
        : m_map(argument.typeId() == QMetaType::QVariantMap ? argument.toMap() : QVariantMap()) {}

    // A missing key yields an invalid value and so fails like a wrong kind. A number under "name"
    // is refused too, although QVariant could turn it into text. The output is written only on
    // success.
    bool text(const char* key, QString* out = nullptr, bool nonEmpty = false) const {
        const QVariant value = m_map.value(QString::fromLatin1(key));
        if (value.typeId() != QMetaType::QString || (nonEmpty && value.toString().isEmpty())) return false;
        if (out) *out = value.toString();
        return true;
    }
    bool bytes(const char* key, QByteArray* out = nullptr, bool nonEmpty = false) const {
        const QVariant value = m_map.value(QString::fromLatin1(key));
        if (value.typeId() != QMetaType::QByteArray || (nonEmpty && value.toByteArray().isEmpty())) return false;
        if (out) *out = value.toByteArray();
        return true;
    }
    // Tells only that a boolean is present, not which one.
    bool flag(const char* key) const { return m_map.value(QString::fromLatin1(key)).typeId() == QMetaType::Bool; }

private:
    QVariantMap m_map;
};

// The length is passed explicitly, so zero bytes inside the data are kept.
std::string raw(const QByteArray& bytes) {
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The text goes to the clipboard as the same shared string (no copy of ours to wipe), with the
// hint that clipboard managers and histories honour by leaving it out.
void copySensitive(const QString& text) {
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    // The clipboard takes ownership of the data object, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(data);
}

}  // namespace

// The workers' way back: posts an outcome to the channel while it exists. The channel closes it
// before it goes, so nothing is posted to it afterwards; what was posted before is dropped with it.
class SecurityChannel::Mailbox {
public:
    explicit Mailbox(SecurityChannel* channel) : m_channel(channel) {}

    // Waits for a delivery in progress, since both take the mutex; later deliveries find null.
    void close() {
        std::lock_guard lock(m_mutex);
        m_channel = nullptr;
    }

    void deliver(quint64 id, Outcome outcome) {
        // Held until the call is posted, so the channel cannot be destroyed between the null check
        // and the use of its pointer.
        std::lock_guard lock(m_mutex);
        if (!m_channel) return;
        // Copies of the posted function share this one outcome, so a secret in it is not
        // duplicated.
        auto carried = std::make_shared<Outcome>(std::move(outcome));
        QMetaObject::invokeMethod(
            m_channel, [channel = m_channel, id, carried] { channel->finish(id, std::move(*carried)); },
            Qt::QueuedConnection);
    }

private:
    std::mutex m_mutex;
    SecurityChannel* m_channel;
};

SecurityChannel::SecurityChannel(MethodChannels& registry, DeviceFactory devices, QObject* parent)
    : QObject(parent),
      m_channel(registry, QString::fromLatin1(kSecurityChannel), ChannelSide::program),
      m_devices(std::move(devices)),
      m_mailbox(std::make_shared<Mailbox>(this)) {
    m_channel.setMethodCallHandler(
        [this](QString method, QVariant argument) { return handle(std::move(method), std::move(argument)); });
}

// The order matters. Without a handler no new operation begins, and with the mailbox closed no
// worker can post. The operations are moved out before their replies complete, so anything a reply
// sets off finds none running. Workers are not waited for: they hold their own shares of the
// mailbox and device, and cancel asks the device to stop.
SecurityChannel::~SecurityChannel() {
    m_channel.setMethodCallHandler({});
    m_mailbox->close();
    auto running = std::move(m_running);
    m_running.clear();
    for (auto& [id, operation] : running) {
        operation.device->cancel();
        operation.reply.complete(MethodReply::failure(QString::fromLatin1(kUnavailable), QStringLiteral("closed")));
    }
}

// Runs to its end without suspending, which is why keyCreate and keySecret may take the argument
// by reference. Arguments are checked before availability, so a malformed call is told so even
// where the feature does not exist.
QCoro::Task<MethodReply> SecurityChannel::handle(QString method, QVariant argument) {
    const Entries entries(argument);
    if (method == QLatin1String("setCaptureShield")) {
        if (!entries.flag("on")) return badArguments();
        return unavailable(QStringLiteral("capture shield"));
    }
    if (method == QLatin1String("copySensitive")) {
        QString text;
        if (!entries.text("text", &text)) return badArguments();
        copySensitive(text);
        return answered(MethodReply::success());
    }
    // There is no Windows Hello here: this query says false, the probe says so in text, and the
    // remaining hello calls fail as unavailable.
    if (method == QLatin1String("helloAvailable")) return answered(MethodReply::success(false));
    if (method == QLatin1String("helloProbe")) {
        if (!entries.text("name", nullptr, true)) return badArguments();
        return answered(MethodReply::success(QStringLiteral("unavailable")));
    }
    if (method == QLatin1String("helloCreate") || method == QLatin1String("helloWrap") ||
        method == QLatin1String("helloUnwrap") || method == QLatin1String("helloDelete")) {
        // All four need a name. Wrapping adds data, creating adds a message, unwrapping needs both
        // and deleting neither. The data must not be empty, but the message may be.
        const bool needsData = method == QLatin1String("helloWrap") || method == QLatin1String("helloUnwrap");
        const bool needsMessage = method == QLatin1String("helloCreate") || method == QLatin1String("helloUnwrap");
        if (!entries.text("name", nullptr, true) || (needsData && !entries.bytes("data", nullptr, true)) ||
            (needsMessage && !entries.text("message"))) {
            return badArguments();
        }
        return unavailable(QStringLiteral("windows hello"));
    }
    if (method == QLatin1String("keyApiVersion")) return answered(MethodReply::success(kKeyApiVersion));
    if (method == QLatin1String("keyCreate")) return keyCreate(argument);
    if (method == QLatin1String("keySecret")) return keySecret(argument);
    if (method == QLatin1String("keyCancel")) {
        // Succeeds even when nothing is running; a cancelled operation still answers through its
        // own reply.
        keyCancel();
        return answered(MethodReply::success());
    }
    return answered(MethodReply::notImplemented());
}

// Only rpId must be non-empty; the other entries need just the right kind.
QCoro::Task<MethodReply> SecurityChannel::keyCreate(const QVariant& argument) {
    const Entries entries(argument);
    QString rpId, rpName, userName;
    QByteArray userId, challenge;
    if (!entries.text("rpId", &rpId, true) || !entries.text("rpName", &rpName) ||
        !entries.text("userName", &userName) || !entries.bytes("userId", &userId) ||
        !entries.bytes("challenge", &challenge)) {
        return badArguments();
    }
    Fido2CredentialRequest request{rpId.toStdString(), rpName.toStdString(), userName.toStdString(), raw(userId),
                                   raw(challenge)};
    // Runs on the worker, so it captures the request by value and nothing of the channel.
    return start([request = std::move(request)](Fido2Device& device) {
        auto made = device.makeCredential(request);
        if (auto* failure = std::get_if<Fido2Failure>(&made)) return Outcome::failedWith(*failure);
        const auto& credential = std::get<Fido2Credential>(made);
        Outcome outcome;
        outcome.value = QVariantMap{{QStringLiteral("credentialId"),
                                     QByteArray(credential.id.data(), static_cast<qsizetype>(credential.id.size()))},
                                    {QStringLiteral("hmacSecret"), credential.hmacSecret}};
        return outcome;
    });
}

QCoro::Task<MethodReply> SecurityChannel::keySecret(const QVariant& argument) {
    const Entries entries(argument);
    QString rpId;
    QByteArray credentialId, salt, challenge;
    if (!entries.text("rpId", &rpId, true) || !entries.bytes("credentialId", &credentialId, true) ||
        !entries.bytes("salt", &salt) || !entries.bytes("challenge", &challenge)) {
        return badArguments();
    }
    // Refused before any key is asked.
    if (salt.size() != kSaltLength) {
        return answered(MethodReply::failure(QString::fromLatin1(kFailed), QStringLiteral("salt must be 32 bytes")));
    }
    Fido2SecretRequest request{rpId.toStdString(), raw(credentialId), raw(salt), raw(challenge)};
    return start([request = std::move(request)](Fido2Device& device) {
        auto secret = device.hmacSecret(request);
        if (auto* failure = std::get_if<Fido2Failure>(&secret)) return Outcome::failedWith(*failure);
        Outcome outcome;
        outcome.secret = std::move(std::get<SecretBytes>(secret));
        // Tells finish to answer with the secret instead of the value, even if the secret is
        // empty.
        outcome.secretValue = true;
        return outcome;
    });
}

QCoro::Task<MethodReply> SecurityChannel::start(Task task) {
    // Counting starts at 1, which leaves 0 free to mean that there is nothing to cancel.
    const quint64 id = ++m_operationCounter;
    std::shared_ptr<Fido2Device> device = m_devices ? m_devices() : nullptr;
    if (!device) return unavailable(QStringLiteral("no device"));
    Running running{Completer<MethodReply>(), device};
    // Taken before the completer moves into the map; it is what the caller waits on.
    QCoro::Task<MethodReply> reply = running.reply.future();
    m_running.emplace(id, std::move(running));
    try {
        // The thread may outlive the channel, so it captures shared pointers and no pointer to
        // this.
        std::thread([mailbox = m_mailbox, id, device, task = std::move(task)] {
            // A result here is a failure, and the task is then skipped.
            if (auto waited = device->waitForKey()) {
                mailbox->deliver(id, Outcome::failedWith(*waited));
                return;
            }
            mailbox->deliver(id, task(*device));
        }).detach();
    } catch (const std::system_error& error) {
        qCWarning(lcSecurity, "no thread for a security-key operation: %s", error.what());
        // No worker will ever finish this id, so its entry goes and the caller gets a fresh reply.
        m_running.erase(id);
        return answered(MethodReply::failure(QString::fromLatin1(kFailed), QStringLiteral("thread")));
    }
    // Set in time although the worker already runs, because finish is queued and waits for the
    // event loop. A newer operation takes the place of an older one: with 1 and 2 running,
    // keyCancel reaches 2, and 1 runs on.
    m_cancellable = id;
    return reply;
}

void SecurityChannel::finish(quint64 id, Outcome outcome) {
    auto found = m_running.find(id);
    if (found == m_running.end()) return;
    // Taken out of the map before the reply completes, so code resumed by it no longer finds this
    // operation.
    Running running = std::move(found->second);
    m_running.erase(found);
    // Only the operation that is still the newest clears what keyCancel reaches.
    if (m_cancellable == id) m_cancellable = 0;
    // An empty code means success.
    if (!outcome.code.isEmpty()) {
        running.reply.complete(MethodReply::failure(outcome.code, outcome.message));
        return;
    }
    if (outcome.secretValue) {
        const std::string& secret = outcome.secret.bytes();
        running.reply.complete(MethodReply::success(QByteArray(secret.data(), static_cast<qsizetype>(secret.size()))));
        return;
    }
    running.reply.complete(MethodReply::success(std::move(outcome.value)));
}

// Only signals the device, from this thread while the worker may be inside it. The entry stays
// until the worker delivers its outcome.
void SecurityChannel::keyCancel() {
    if (m_cancellable == 0) return;
    auto found = m_running.find(m_cancellable);
    if (found != m_running.end()) found->second.device->cancel();
}

}  // namespace vorblen::runner
