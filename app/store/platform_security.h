// The platform's security services as the application reaches them: the capture shield over the
// window, a copy that keeps sensitive text out of clipboard history, Windows Hello keys, FIDO2
// security keys with hmac-secret, and the phone build's system key store, screen lock, screen
// readers and app firewall.
//
// ChannelPlatformSecurity asks the program over the method channel "tarnwick/security" and holds
// no state. A channel that nobody answers makes a method fail with UnlockException (unavailable,
// "no channel"); a platform error becomes the UnlockException of its code, with its message. The
// shield, Hello's availability and the WebAuthn version read a missing answer or any failure as
// false or 0. The phone build's operations are answered here, without asking.
//
// PrivateClipboard is the one copy operation for secrets and other sensitive text; the security
// gate sets its platform from the privacy level. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>
#include <memory>
#include <string>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/method_channel.h"

namespace vorblen {

inline constexpr char kSecurityChannelName[] = "tarnwick/security";

// An entry of the phone build's lists of installed apps and running screen readers; this build
// never makes one.
struct ScreenReader {
    QString packageName;
    QString label;
    bool systemApp = false;
};

struct KeyCredential {
    std::string id;
    bool hmacSecret = false;
};

class PlatformSecurity {
public:
    virtual ~PlatformSecurity() = default;

    // Whether capture is now blocked; false when the platform cannot tell or cannot do it.
    virtual QCoro::Task<bool> setCaptureShield(bool on) = 0;
    // Fails with UnlockException when the platform cannot copy this way.
    virtual QCoro::Task<> copySensitive(QString text) = 0;

    virtual QCoro::Task<bool> helloAvailable() = 0;
    virtual QCoro::Task<> helloCreate(QString name, QString message) = 0;
    virtual QCoro::Task<std::string> helloWrap(QString name, std::string data) = 0;
    virtual QCoro::Task<std::string> helloUnwrap(QString name, std::string data, QString message) = 0;
    virtual QCoro::Task<> helloDelete(QString name) = 0;

    // The WebAuthn level of the platform's security keys; 0 when there are none.
    virtual QCoro::Task<int> keyApiVersion() = 0;
    virtual QCoro::Task<KeyCredential> keyCreate(QString userName, std::string userId, std::string challenge) = 0;
    // The hmac-secret output of the credential for the 32-byte salt.
    virtual QCoro::Task<std::string> keySecret(std::string credentialId, std::string salt, std::string challenge) = 0;
    virtual QCoro::Task<> keyCancel() = 0;

    virtual QCoro::Task<> systemKeyCreate(QString alias) = 0;
    virtual QCoro::Task<std::string> systemKeyWrap(QString alias, std::string data) = 0;
    virtual QCoro::Task<std::string> systemKeyUnwrap(QString alias, std::string data) = 0;
    virtual QCoro::Task<> systemKeyDelete(QString alias) = 0;
    virtual QCoro::Task<QString> systemAuthenticate(QString title, QString subtitle) = 0;

    // Whether the device has a secured screen lock.
    virtual QCoro::Task<bool> deviceSecure() = 0;
    virtual QCoro::Task<std::vector<ScreenReader>> installedApps() = 0;
    virtual QCoro::Task<std::vector<ScreenReader>> screenReaders() = 0;
    virtual QCoro::Task<std::vector<QString>> firewallBlocked() = 0;
    virtual QCoro::Task<bool> firewallPrepare() = 0;
    virtual QCoro::Task<> firewallStart(std::vector<QString> blocked) = 0;
    virtual QCoro::Task<> firewallStop() = 0;
};

class ChannelPlatformSecurity : public PlatformSecurity {
public:
    static inline const QString kRpName = QStringLiteral("Vorblen");

    // `rpId`: the relying party of every security-key credential; creating and using one must
    // name the same.
    ChannelPlatformSecurity(std::shared_ptr<MethodChannels> channels, QString rpId);

    QCoro::Task<bool> setCaptureShield(bool on) override;
    QCoro::Task<> copySensitive(QString text) override;
    QCoro::Task<bool> helloAvailable() override;
    QCoro::Task<> helloCreate(QString name, QString message) override;
    QCoro::Task<std::string> helloWrap(QString name, std::string data) override;
    QCoro::Task<std::string> helloUnwrap(QString name, std::string data, QString message) override;
    QCoro::Task<> helloDelete(QString name) override;
    QCoro::Task<int> keyApiVersion() override;
    QCoro::Task<KeyCredential> keyCreate(QString userName, std::string userId, std::string challenge) override;
    QCoro::Task<std::string> keySecret(std::string credentialId, std::string salt, std::string challenge) override;
    QCoro::Task<> keyCancel() override;
    QCoro::Task<> systemKeyCreate(QString alias) override;
    QCoro::Task<std::string> systemKeyWrap(QString alias, std::string data) override;
    QCoro::Task<std::string> systemKeyUnwrap(QString alias, std::string data) override;
    QCoro::Task<> systemKeyDelete(QString alias) override;
    QCoro::Task<QString> systemAuthenticate(QString title, QString subtitle) override;
    QCoro::Task<bool> deviceSecure() override;
    QCoro::Task<std::vector<ScreenReader>> installedApps() override;
    QCoro::Task<std::vector<ScreenReader>> screenReaders() override;
    QCoro::Task<std::vector<QString>> firewallBlocked() override;
    QCoro::Task<bool> firewallPrepare() override;
    QCoro::Task<> firewallStart(std::vector<QString> blocked) override;
    QCoro::Task<> firewallStop() override;

private:
    // The answer's value, or UnlockException.
    QCoro::Task<QVariant> call(QString method, QVariantMap arguments = {});
    // The answer as bytes; UnlockException (failed, "empty") when there are none.
    QCoro::Task<std::string> bytes(QString method, QVariantMap arguments);
    // A flag that reads a missing answer or any UnlockException as false.
    QCoro::Task<bool> flagOrFalse(QString method, QVariantMap arguments = {});
    // For the answer's sake only: whether it came, or the UnlockException.
    QCoro::Task<> send(QString method, QVariantMap arguments);

    std::shared_ptr<MethodChannels> m_channels;
    MethodChannel m_channel;
    QString m_rpId;
};

// The relying party of security-key credentials: the domain of the update site.
inline const Provider<QString> relyingPartyIdProvider{
    "relyingPartyId", [](AppScope&) { return std::make_shared<QString>(QStringLiteral("vorblen.app")); }};

inline const Provider<PlatformSecurity> platformSecurityProvider{
    "platformSecurity", [](AppScope& scope) -> std::shared_ptr<PlatformSecurity> {
        return std::make_shared<ChannelPlatformSecurity>(scope.shared(methodChannelsProvider),
                                                         scope.read(relyingPartyIdProvider));
    }};

class PrivateClipboard {
public:
    // Set: copies go through the platform's sensitive copy. None: the ordinary clipboard.
    static void setPlatform(std::shared_ptr<PlatformSecurity> platform);
    static std::shared_ptr<PlatformSecurity> platform();

    // Falls back to the ordinary clipboard when the platform refuses.
    static QCoro::Task<> copy(QString text);
};

}  // namespace vorblen
