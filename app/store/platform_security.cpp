/*
 * Turns calls on the platform's security services into messages on a method channel and checks the
 * answers. Operations go through call(), which returns the answer's value or throws
 * UnlockException; bytes(), flagOrFalse() and send() build on it and differ in what they make of
 * the value and of a failure. An answer of the wrong type is never converted but read as missing:
 * empty, false or 0. The phone operations at the end answer with constants and send nothing.
 * PrivateClipboard sits on top, with one platform shared by the whole process.
 */
#include "app/store/platform_security.h"

#include <QClipboard>
#include <QGuiApplication>
#include <utility>

#include <sodium.h>

#include "app/store/unlock_method.h"

namespace vorblen {

namespace {

// Returned by reference so that setPlatform() can assign to it. A static inside the function is
// built at first use, so it doesn't depend on the order in which globals of other files are set
// up.
std::shared_ptr<PlatformSecurity>& clipboardPlatform() {
    static std::shared_ptr<PlatformSecurity> platform;
    return platform;
}

void copyPlainly(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
}

// The match is exact, including case. A code not listed here becomes failed, so a new platform
// code needs a line of its own before callers can tell it apart.
UnlockError errorOfCode(const QString& code) {
    if (code == QLatin1String("canceled")) return UnlockError::canceled;
    if (code == QLatin1String("unavailable")) return UnlockError::unavailable;
    if (code == QLatin1String("not_authenticated")) return UnlockError::notAuthenticated;
    if (code == QLatin1String("invalidated")) return UnlockError::invalidated;
    return UnlockError::failed;
}

QByteArray bytesArgument(const std::string& bytes) {
    // The size is passed along because the bytes may contain zeros, at which a plain C string
    // would end. The array gets its own copy, so it doesn't depend on the string's lifetime.
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The bytes out of an answer, the answer's own buffer wiped once they are copied.
std::string takeBytes(QVariant value) {
    // Another type gives an empty string, which the callers treat as a failure.
    if (value.typeId() != QMetaType::QByteArray) return {};
    QByteArray held = value.toByteArray();
    // Drops the variant's share of the buffer before the wipe. While the variant still shared it,
    // the non-const data() below would detach, and the zeros would go into a fresh copy while the
    // original kept the bytes.
    value = QVariant();
    std::string bytes(held.constData(), static_cast<size_t>(held.size()));
    sodium_memzero(held.data(), static_cast<size_t>(held.size()));
    return bytes;
}

}  // namespace

// The channel is built from the member and not from the parameter, which has been moved from by
// then. This relies on m_channels being declared before m_channel; the member also keeps the
// channels alive as long as the channel that uses them.
ChannelPlatformSecurity::ChannelPlatformSecurity(std::shared_ptr<MethodChannels> channels, QString rpId)
    : m_channels(std::move(channels)),
      m_channel(*m_channels, QString::fromLatin1(kSecurityChannelName), ChannelSide::app),
      m_rpId(std::move(rpId)) {}

QCoro::Task<QVariant> ChannelPlatformSecurity::call(QString method, QVariantMap arguments) {
    auto calling = m_channel.invokeMethod(std::move(method), std::move(arguments));
    MethodReply reply = co_await std::move(calling);
    // The two failures become exceptions here, so the wrappers below need to handle only a value
    // or an UnlockException. An error keeps the platform's message, while a channel without an
    // answer gets a fixed one.
    switch (reply.kind) {
        case MethodReply::Kind::notImplemented:
            throw UnlockException(UnlockError::unavailable, QStringLiteral("no channel"));
        case MethodReply::Kind::error:
            throw UnlockException(errorOfCode(reply.code), reply.message);
        case MethodReply::Kind::value:
            break;
    }
    co_return std::move(reply.value);
}

QCoro::Task<std::string> ChannelPlatformSecurity::bytes(QString method, QVariantMap arguments) {
    auto calling = call(std::move(method), std::move(arguments));
    QVariant value = co_await std::move(calling);
    std::string bytes = takeBytes(std::move(value));
    // An empty array and an answer of another type look alike at this point, and both fail.
    // Callers of the wrap and unwrap operations therefore never receive an empty result.
    if (bytes.empty()) throw UnlockException(UnlockError::failed, QStringLiteral("empty"));
    co_return bytes;
}

// Only UnlockException is read as false; other exceptions still reach the caller.
QCoro::Task<bool> ChannelPlatformSecurity::flagOrFalse(QString method, QVariantMap arguments) {
    QVariant value;
    try {
        auto calling = call(std::move(method), std::move(arguments));
        value = co_await std::move(calling);
    } catch (const UnlockException&) {
        co_return false;
    }
    // The type is checked first because toBool() converts: the number 1 or the text "yes" would
    // otherwise read as true.
    const bool isFlag = value.typeId() == QMetaType::Bool;
    co_return isFlag&& value.toBool();
}

// The value of the answer is dropped, but its arrival is awaited, so the task ends only after the
// platform has replied.
QCoro::Task<> ChannelPlatformSecurity::send(QString method, QVariantMap arguments) {
    auto calling = call(std::move(method), std::move(arguments));
    co_await std::move(calling);
}

QCoro::Task<bool> ChannelPlatformSecurity::setCaptureShield(bool on) {
    return flagOrFalse(QStringLiteral("setCaptureShield"), {{QStringLiteral("on"), on}});
}

// Goes through send() and not flagOrFalse(), since PrivateClipboard::copy() needs the exception to
// know that it must fall back.
QCoro::Task<> ChannelPlatformSecurity::copySensitive(QString text) {
    return send(QStringLiteral("copySensitive"), {{QStringLiteral("text"), text}});
}

QCoro::Task<bool> ChannelPlatformSecurity::helloAvailable() {
    return flagOrFalse(QStringLiteral("helloAvailable"));
}

QCoro::Task<> ChannelPlatformSecurity::helloCreate(QString name, QString message) {
    return send(QStringLiteral("helloCreate"), {{QStringLiteral("name"), name}, {QStringLiteral("message"), message}});
}

// Wrapped data returns to the platform through helloUnwrap() under the same name. Both pass
// through bytes(), so a reply without bytes is an error and not an empty secret.
QCoro::Task<std::string> ChannelPlatformSecurity::helloWrap(QString name, std::string data) {
    return bytes(QStringLiteral("helloWrap"),
                 {{QStringLiteral("name"), name}, {QStringLiteral("data"), bytesArgument(data)}});
}

QCoro::Task<std::string> ChannelPlatformSecurity::helloUnwrap(QString name, std::string data, QString message) {
    return bytes(QStringLiteral("helloUnwrap"), {{QStringLiteral("name"), name},
                                                 {QStringLiteral("data"), bytesArgument(data)},
                                                 {QStringLiteral("message"), message}});
}

QCoro::Task<> ChannelPlatformSecurity::helloDelete(QString name) {
    return send(QStringLiteral("helloDelete"), {{QStringLiteral("name"), name}});
}

QCoro::Task<int> ChannelPlatformSecurity::keyApiVersion() {
    QVariant value;
    try {
        auto calling = call(QStringLiteral("keyApiVersion"));
        value = co_await std::move(calling);
    } catch (const UnlockException&) {
        co_return 0;
    }
    // Only a plain int counts. A 64-bit integer or a number sent as text reads as 0, the same as
    // no answer.
    co_return value.typeId() == QMetaType::Int ? value.toInt() : 0;
}

QCoro::Task<KeyCredential> ChannelPlatformSecurity::keyCreate(QString userName, std::string userId,
                                                              std::string challenge) {
    QVariantMap arguments{{QStringLiteral("rpId"), m_rpId},
                          {QStringLiteral("rpName"), kRpName},
                          {QStringLiteral("userName"), userName},
                          {QStringLiteral("userId"), bytesArgument(userId)},
                          {QStringLiteral("challenge"), bytesArgument(challenge)}};
    auto calling = call(QStringLiteral("keyCreate"), std::move(arguments));
    const QVariant value = co_await std::move(calling);
    // An answer that isn't a map becomes an empty one, so it fails below as "no credential" and
    // needs no check of its own.
    const QVariantMap answer = value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
    KeyCredential credential;
    credential.id = takeBytes(answer.value(QStringLiteral("credentialId")));
    if (credential.id.empty()) throw UnlockException(UnlockError::failed, QStringLiteral("no credential"));
    const QVariant hmacSecret = answer.value(QStringLiteral("hmacSecret"));
    // A missing or mistyped flag doesn't fail the creation; it reads as false. The caller has to
    // look at it before relying on keySecret() for this credential.
    credential.hmacSecret = hmacSecret.typeId() == QMetaType::Bool && hmacSecret.toBool();
    co_return credential;
}

QCoro::Task<std::string> ChannelPlatformSecurity::keySecret(std::string credentialId, std::string salt,
                                                            std::string challenge) {
    // Sends the same m_rpId as keyCreate(), because a FIDO2 credential answers only for the
    // relying party it was created under. Changing the id would cut off the existing credentials.
    return bytes(QStringLiteral("keySecret"), {{QStringLiteral("rpId"), m_rpId},
                                               {QStringLiteral("credentialId"), bytesArgument(credentialId)},
                                               {QStringLiteral("salt"), bytesArgument(salt)},
                                               {QStringLiteral("challenge"), bytesArgument(challenge)}});
}

// Swallows UnlockException, so a caller can cancel during its own cleanup without handling a
// second failure.
QCoro::Task<> ChannelPlatformSecurity::keyCancel() {
    try {
        auto calling = call(QStringLiteral("keyCancel"));
        co_await std::move(calling);
    } catch (const UnlockException&) {
        // Nothing to cancel, or nobody to ask.
    }
}

QCoro::Task<> ChannelPlatformSecurity::systemKeyCreate(QString alias) {
    return send(QStringLiteral("systemKeyCreate"), {{QStringLiteral("alias"), alias}});
}

// Unlike helloWrap() and helloUnwrap(), the system key pair carries no message for a prompt in
// either direction. The alias alone names the key.
QCoro::Task<std::string> ChannelPlatformSecurity::systemKeyWrap(QString alias, std::string data) {
    return bytes(QStringLiteral("systemKeyWrap"),
                 {{QStringLiteral("alias"), alias}, {QStringLiteral("data"), bytesArgument(data)}});
}

QCoro::Task<std::string> ChannelPlatformSecurity::systemKeyUnwrap(QString alias, std::string data) {
    return bytes(QStringLiteral("systemKeyUnwrap"),
                 {{QStringLiteral("alias"), alias}, {QStringLiteral("data"), bytesArgument(data)}});
}

QCoro::Task<> ChannelPlatformSecurity::systemKeyDelete(QString alias) {
    return send(QStringLiteral("systemKeyDelete"), {{QStringLiteral("alias"), alias}});
}

QCoro::Task<QString> ChannelPlatformSecurity::systemAuthenticate(QString title, QString subtitle) {
    QVariantMap arguments{{QStringLiteral("title"), title}, {QStringLiteral("subtitle"), subtitle}};
    auto calling = call(QStringLiteral("systemAuthenticate"), std::move(arguments));
    const QVariant value = co_await std::move(calling);
    // An answer that isn't text gives an empty string, while a refusal by the platform arrives as
    // UnlockException. A caller has to handle both.
    co_return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// The phone build's operations: this build has none of them.

QCoro::Task<bool> ChannelPlatformSecurity::deviceSecure() {
    co_return false;
}

QCoro::Task<std::vector<ScreenReader>> ChannelPlatformSecurity::installedApps() {
    co_return std::vector<ScreenReader>();
}

QCoro::Task<std::vector<ScreenReader>> ChannelPlatformSecurity::screenReaders() {
    co_return std::vector<ScreenReader>();
}

QCoro::Task<std::vector<QString>> ChannelPlatformSecurity::firewallBlocked() {
    co_return std::vector<QString>();
}

// False tells the caller that the firewall can't be used here. firewallStart() and firewallStop()
// complete without an error although they do nothing, so their success says nothing about it.
QCoro::Task<bool> ChannelPlatformSecurity::firewallPrepare() {
    co_return false;
}

QCoro::Task<> ChannelPlatformSecurity::firewallStart(std::vector<QString>) {
    co_return;
}

QCoro::Task<> ChannelPlatformSecurity::firewallStop() {
    co_return;
}

// Applies to the whole process from the next copy on. A null pointer switches back to the ordinary
// clipboard.
void PrivateClipboard::setPlatform(std::shared_ptr<PlatformSecurity> platform) {
    clipboardPlatform() = std::move(platform);
}

std::shared_ptr<PlatformSecurity> PrivateClipboard::platform() {
    return clipboardPlatform();
}

QCoro::Task<> PrivateClipboard::copy(QString text) {
    // Holds its own reference across the co_await: setPlatform() may replace the shared platform
    // while the copy is under way, and the old one must live until it has answered.
    const std::shared_ptr<PlatformSecurity> platform = clipboardPlatform();
    if (!platform) {
        copyPlainly(text);
        co_return;
    }
    bool refused = false;
    try {
        // The text is passed on without being moved, because the fallback below still needs it if
        // the platform refuses.
        auto copying = platform->copySensitive(text);
        co_await std::move(copying);
    } catch (const UnlockException&) {
        refused = true;
    }
    // Reached after UnlockException only. Any other exception leaves the function before this
    // point and nothing is copied plainly.
    if (refused) copyPlainly(text);
}

}  // namespace vorblen
