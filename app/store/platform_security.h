// The platform's security services as the application reaches them: the capture shield over the
// window and a copy that keeps sensitive text out of clipboard history. Until the program answers
// the security channel, the default answers as a missing channel does: no shield, and sensitive
// copies go to the ordinary clipboard.
//
// PrivateClipboard is the one copy operation for secrets and other sensitive text; the security
// gate sets its platform from the privacy level. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>

#include "app/core/app_scope.h"

namespace vorblen {

class PlatformSecurity {
public:
    virtual ~PlatformSecurity() = default;

    // Whether capture is now blocked; false when the platform cannot tell or cannot do it.
    virtual QCoro::Task<bool> setCaptureShield(bool on) = 0;
    // Fails with UnlockException when the platform cannot copy this way.
    virtual QCoro::Task<> copySensitive(QString text) = 0;
};

// What a platform without the security channel answers.
class UnansweredPlatformSecurity : public PlatformSecurity {
public:
    QCoro::Task<bool> setCaptureShield(bool on) override;
    QCoro::Task<> copySensitive(QString text) override;
};

inline const Provider<PlatformSecurity> platformSecurityProvider{
    "platformSecurity", [](AppScope&) { return std::make_shared<UnansweredPlatformSecurity>(); }};

class PrivateClipboard {
public:
    // Set: copies go through the platform's sensitive copy. None: the ordinary clipboard.
    static void setPlatform(std::shared_ptr<PlatformSecurity> platform);
    static std::shared_ptr<PlatformSecurity> platform();

    // Falls back to the ordinary clipboard when the platform refuses.
    static QCoro::Task<> copy(QString text);
};

}  // namespace vorblen
