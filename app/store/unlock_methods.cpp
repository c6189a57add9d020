/*
 * Turns a user's act into a 32-byte secret through the platform's security services. Enrollment
 * hands the secret to the caller and puts into the slot parameters what is needed to get it again,
 * with binary values as base64. Two of the methods make a random secret and keep it wrapped under
 * a platform key; the security key computes its secret from a stored salt. A later unlock reads
 * the same parameters back, so their names and encoding must agree on both sides.
 */
#include "app/store/unlock_methods.h"

#include <QByteArray>
#include <utility>

#include "app/store/phone_key_broker.h"
#include "app/store/security_config.h"

namespace vorblen {

namespace {

constexpr size_t kSecretBytes = 32;
constexpr size_t kChallengeBytes = 32;
constexpr size_t kUserIdBytes = 16;

// The length is passed along, so NUL bytes inside the data survive.
QString base64Text(const std::string& bytes) {
    return QString::fromLatin1(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64());
}

// Empty for a missing or damaged parameter: the platform then refuses it.
std::string bytesOfBase64(const QString& text) {
    // Without the abort flag Qt skips illegal characters and would return different bytes instead
    // of reporting the damage.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return {};
    return std::string(decoded.decoded.constData(), static_cast<size_t>(decoded.decoded.size()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Windows Hello

HelloUnlock::HelloUnlock(std::shared_ptr<PlatformSecurity> platform) : m_platform(std::move(platform)) {}

// The key name comes from the slot id and is also kept in the slot: id "a1" gives "unlock-a1",
// which secret() and forget() read back from "key".
QCoro::Task<Enrollment> HelloUnlock::enroll(QString id, UnlockPrompt prompt, std::optional<QString>) {
    const QString name = QStringLiteral("unlock-") + id;
    // Held by the coroutine itself, so the service outlives each suspension even if this object is
    // destroyed meanwhile.
    const std::shared_ptr<PlatformSecurity> platform = m_platform;
    auto creating = platform->helloCreate(name, prompt.message);
    // The key has to exist before anything can be wrapped under it.
    co_await std::move(creating);
    Enrollment enrollment;
    enrollment.secret = randomBytes(kSecretBytes);
    auto wrapping = platform->helloWrap(name, enrollment.secret);
    const std::string blob = co_await std::move(wrapping);
    // Only the wrapped form goes into the parameters; the plain secret leaves through its own
    // field.
    enrollment.params = {{QStringLiteral("key"), name}, {QStringLiteral("blob"), base64Text(blob)}};
    co_return enrollment;
}

QCoro::Task<std::string> HelloUnlock::secret(KeySlot slot, UnlockPrompt prompt) {
    // Needs both parameters from enrollment: the key's name and the blob that was wrapped under
    // it.
    auto unwrapping = m_platform->helloUnwrap(slot.param(QStringLiteral("key")),
                                              bytesOfBase64(slot.param(QStringLiteral("blob"))), prompt.message);
    co_return co_await std::move(unwrapping);
}

QCoro::Task<> HelloUnlock::forget(KeySlot slot) {
    // Deleting is best effort for unlock failures only; exceptions of other types still reach the
    // caller.
    try {
        auto deleting = m_platform->helloDelete(slot.param(QStringLiteral("key")));
        co_await std::move(deleting);
    } catch (const UnlockException&) {
        // The key is gone already, or Windows Hello with it.
    }
}

// ---------------------------------------------------------------------------------------------
// Security key

SecurityKeyUnlock::SecurityKeyUnlock(std::shared_ptr<PlatformSecurity> platform) : m_platform(std::move(platform)) {}

// The slot id is not used: the slot finds its credential by the stored credential id.
QCoro::Task<Enrollment> SecurityKeyUnlock::enroll(QString, UnlockPrompt prompt, std::optional<QString>) {
    const std::shared_ptr<PlatformSecurity> platform = m_platform;
    auto asking = platform->keyApiVersion();
    const int version = co_await std::move(asking);
    // Checked before keyCreate, so a platform below version 4 leaves no credential behind.
    if (version < 4) throw UnlockException(UnlockError::unavailable, QStringLiteral("api"));
    // Cuts 32 random bytes down to 16. The user id is not stored in the slot, since unlocking does
    // not need it.
    const std::string userId = randomBytes(kSecretBytes).substr(0, kUserIdBytes);
    auto creating = platform->keyCreate(prompt.title, userId, randomBytes(kChallengeBytes));
    const KeyCredential credential = co_await std::move(creating);
    // Without hmac-secret the key cannot reproduce a secret, so the credential is useless for
    // unlocking even though it was created.
    if (!credential.hmacSecret) throw UnlockException(UnlockError::unavailable, QStringLiteral("no hmac-secret"));
    // The salt decides the secret along with the credential, so exactly these bytes must be
    // stored; another salt would give another secret.
    const std::string salt = randomBytes(kSecretBytes);
    // A second operation on the key, after the creation. The challenge is new each time and is not
    // stored, because the secret does not depend on it.
    auto getting = platform->keySecret(credential.id, salt, randomBytes(kChallengeBytes));
    Enrollment enrollment;
    enrollment.secret = co_await std::move(getting);
    enrollment.params = {{QStringLiteral("credential"), base64Text(credential.id)},
                         {QStringLiteral("hsalt"), base64Text(salt)}};
    co_return enrollment;
}

QCoro::Task<std::string> SecurityKeyUnlock::secret(KeySlot slot, UnlockPrompt) {
    // The same credential and salt as at enrollment, with a fresh challenge, give the enrolled
    // secret again.
    auto getting =
        m_platform->keySecret(bytesOfBase64(slot.param(QStringLiteral("credential"))),
                              bytesOfBase64(slot.param(QStringLiteral("hsalt"))), randomBytes(kChallengeBytes));
    co_return co_await std::move(getting);
}

// The only method in this file that passes a cancellation on; the other two keep the default,
// which does nothing.
QCoro::Task<> SecurityKeyUnlock::cancel() {
    auto cancelling = m_platform->keyCancel();
    co_await std::move(cancelling);
}

// ---------------------------------------------------------------------------------------------
// System key store

SystemUnlock::SystemUnlock(std::shared_ptr<PlatformSecurity> platform) : m_platform(std::move(platform)) {}

// Tries the operation first and asks the user only if the store answers notAuthenticated, then
// tries once more. A second refusal goes to the caller, so there is no endless prompting.
QCoro::Task<std::string> SystemUnlock::wrapAuthenticated(QString alias, std::string data, UnlockPrompt prompt,
                                                         bool wrap) {
    const std::shared_ptr<PlatformSecurity> platform = m_platform;
    try {
        // alias and data are passed without moving them, because the second attempt needs them
        // intact.
        auto operating = wrap ? platform->systemKeyWrap(alias, data) : platform->systemKeyUnwrap(alias, data);
        co_return co_await std::move(operating);
    } catch (const UnlockException& error) {
        // A cancelled prompt, an invalidated key or another failure would not be cured by
        // authenticating, so it is passed on unchanged.
        if (error.error() != UnlockError::notAuthenticated) throw;
    }
    // The store wants the user first (a co_await cannot sit in the handler).
    auto authenticating = platform->systemAuthenticate(prompt.title, prompt.message);
    // A failed or cancelled authentication throws here, and the second attempt does not take
    // place.
    co_await std::move(authenticating);
    auto again = wrap ? platform->systemKeyWrap(alias, data) : platform->systemKeyUnwrap(alias, data);
    co_return co_await std::move(again);
}

QCoro::Task<Enrollment> SystemUnlock::enroll(QString id, UnlockPrompt prompt, std::optional<QString>) {
    const std::shared_ptr<PlatformSecurity> platform = m_platform;
    auto checking = platform->deviceSecure();
    const bool secured = co_await std::move(checking);
    // Comes before the key is created, so a device without a screen lock gets no key.
    if (!secured) throw UnlockException(UnlockError::unavailable, QStringLiteral("no screen lock"));
    const QString alias = QStringLiteral("vorblen_unlock_") + id;
    auto creating = platform->systemKeyCreate(alias);
    co_await std::move(creating);
    // Authenticates up front, between creating the key and first using it. The wrapping below
    // still goes through wrapAuthenticated, which asks again should the store refuse.
    auto authenticating = platform->systemAuthenticate(prompt.title, prompt.message);
    co_await std::move(authenticating);
    Enrollment enrollment;
    enrollment.secret = randomBytes(kSecretBytes);
    auto wrapping = wrapAuthenticated(alias, enrollment.secret, prompt, true);
    const std::string blob = co_await std::move(wrapping);
    enrollment.params = {{QStringLiteral("alias"), alias}, {QStringLiteral("blob"), base64Text(blob)}};
    co_return enrollment;
}

QCoro::Task<std::string> SystemUnlock::secret(KeySlot slot, UnlockPrompt prompt) {
    // The last argument selects unwrapping; passing true would wrap the blob a second time instead
    // of opening it.
    auto unwrapping = wrapAuthenticated(slot.param(QStringLiteral("alias")),
                                        bytesOfBase64(slot.param(QStringLiteral("blob"))), std::move(prompt), false);
    co_return co_await std::move(unwrapping);
}

QCoro::Task<> SystemUnlock::forget(KeySlot slot) {
    // A key that cannot be deleted does not make forget() fail, as long as the failure is an
    // UnlockException.
    try {
        auto deleting = m_platform->systemKeyDelete(slot.param(QStringLiteral("alias")));
        co_await std::move(deleting);
    } catch (const UnlockException&) {
        // Gone already.
    }
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<UnlockMethods> defaultUnlockMethods(AppScope& scope) {
    // The three platform methods share this one object.
    const std::shared_ptr<PlatformSecurity> platform = scope.shared(platformSecurityProvider);
    // Only the kinds assigned here have a method; look others up with find(), since operator[]
    // would add a null entry.
    auto methods = std::make_shared<UnlockMethods>();
    (*methods)[slot_kind::kHello] = std::make_shared<HelloUnlock>(platform);
    (*methods)[slot_kind::kFido] = std::make_shared<SecurityKeyUnlock>(platform);
    (*methods)[slot_kind::kSystem] = std::make_shared<SystemUnlock>(platform);
    (*methods)[slot_kind::kPhone] =
        std::make_shared<PhoneUnlock>(scope.shared(phoneKeyBrokerProvider), scope.read(phoneKeyTimeoutProvider));
    return methods;
}

}  // namespace vorblen
