#include "app/store/platform_security.h"

#include <QClipboard>
#include <QGuiApplication>
#include <utility>

#include "app/store/unlock_method.h"

namespace vorblen {

namespace {

std::shared_ptr<PlatformSecurity>& clipboardPlatform() {
    static std::shared_ptr<PlatformSecurity> platform;
    return platform;
}

void copyPlainly(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
}

}  // namespace

QCoro::Task<bool> UnansweredPlatformSecurity::setCaptureShield(bool) {
    co_return false;
}

QCoro::Task<> UnansweredPlatformSecurity::copySensitive(QString) {
    throw UnlockException(UnlockError::unavailable, QStringLiteral("no channel"));
    co_return;
}

void PrivateClipboard::setPlatform(std::shared_ptr<PlatformSecurity> platform) {
    clipboardPlatform() = std::move(platform);
}

std::shared_ptr<PlatformSecurity> PrivateClipboard::platform() {
    return clipboardPlatform();
}

QCoro::Task<> PrivateClipboard::copy(QString text) {
    const std::shared_ptr<PlatformSecurity> platform = clipboardPlatform();
    if (!platform) {
        copyPlainly(text);
        co_return;
    }
    bool refused = false;
    try {
        auto copying = platform->copySensitive(text);
        co_await std::move(copying);
    } catch (const UnlockException&) {
        refused = true;
    }
    if (refused) copyPlainly(text);
}

}  // namespace vorblen
