// The unlock methods over the platform's security services: Windows Hello ("hello"), a FIDO2
// security key with hmac-secret ("fido") and the phone build's system key store ("system"), and
// the map of every method by slot kind that the vault uses by default (with "phone" over the
// phone key broker).
//
// On Linux the program answers no Windows Hello and no system key store, and the platform reports
// no screen lock: only the security key and the paired phone can be enrolled. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "app/store/platform_security.h"
#include "app/store/unlock_method.h"

namespace vorblen {

// A random secret wrapped under a Windows Hello key of its own ("unlock-" + slot id).
class HelloUnlock final : public UnlockMethod {
public:
    explicit HelloUnlock(std::shared_ptr<PlatformSecurity> platform);

    QCoro::Task<Enrollment> enroll(QString id, UnlockPrompt prompt, std::optional<QString> deviceId) override;
    QCoro::Task<std::string> secret(KeySlot slot, UnlockPrompt prompt) override;
    QCoro::Task<> forget(KeySlot slot) override;

private:
    std::shared_ptr<PlatformSecurity> m_platform;
};

// The hmac-secret of a credential made for the slot, for a salt kept in the slot: the same key
// and salt give the same 32 bytes. The credential stays on the key when the slot goes.
class SecurityKeyUnlock final : public UnlockMethod {
public:
    explicit SecurityKeyUnlock(std::shared_ptr<PlatformSecurity> platform);

    QCoro::Task<Enrollment> enroll(QString id, UnlockPrompt prompt, std::optional<QString> deviceId) override;
    QCoro::Task<std::string> secret(KeySlot slot, UnlockPrompt prompt) override;
    QCoro::Task<> cancel() override;

private:
    std::shared_ptr<PlatformSecurity> m_platform;
};

// A random secret wrapped under a key of the system key store ("vorblen_unlock_" + slot id),
// which asks the user to authenticate when the store demands it.
class SystemUnlock final : public UnlockMethod {
public:
    explicit SystemUnlock(std::shared_ptr<PlatformSecurity> platform);

    QCoro::Task<Enrollment> enroll(QString id, UnlockPrompt prompt, std::optional<QString> deviceId) override;
    QCoro::Task<std::string> secret(KeySlot slot, UnlockPrompt prompt) override;
    QCoro::Task<> forget(KeySlot slot) override;

private:
    QCoro::Task<std::string> wrapAuthenticated(QString alias, std::string data, UnlockPrompt prompt, bool wrap);

    std::shared_ptr<PlatformSecurity> m_platform;
};

}  // namespace vorblen
