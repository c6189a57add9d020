// A scope with a real key vault (the built native library, an in-memory secret store, files in a
// temporary folder) and a platform that records the shield and the sensitive copies.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/bridge/native_lib.h"
#include "app/core/app_scope.h"
#include "app/store/key_vault.h"
#include "app/store/platform_security.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen::test {

// Over a registry of its own that nobody answers.
class RecordingPlatform : public ChannelPlatformSecurity {
public:
    RecordingPlatform() : ChannelPlatformSecurity(std::make_shared<MethodChannels>(), QStringLiteral("vorblen.app")) {}
    QCoro::Task<bool> setCaptureShield(bool on) override {
        shields.push_back(on);
        co_return on;
    }
    QCoro::Task<> copySensitive(QString text) override {
        copies.push_back(text);
        co_return;
    }
    std::vector<bool> shields;
    std::vector<QString> copies;
};

// The visible widget of that key below the root (rebuilt rows leave hidden copies until deleted).
template <typename W = QWidget>
W* visibleChild(const QWidget* root, const QString& key) {
    for (W* each : root->findChildren<W*>(key)) {
        if (each->isVisible()) return each;
    }
    return nullptr;
}

// The text of the toast shown below the root; empty without one.
inline QString toastText(const QWidget* root) {
    auto* message = visibleChild<QLabel>(root, QStringLiteral("toast-message"));
    return message ? message->text() : QString();
}

struct SecurityScope {
    SecurityScope() {
        if (!NativeLib::instance().isInitialized()) {
            runTask(
                NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
        }
        scope.overrideWithValue(secretStoreProvider, std::static_pointer_cast<SecretStore>(secrets));
        scope.overrideWithValue(securityDirectoryProvider,
                                std::make_shared<QString>(QString::fromStdString(dir.file("support").string())));
        scope.overrideWithValue(passwordIterationsProvider, std::make_shared<int>(2));
        scope.overrideWithValue(platformSecurityProvider, std::static_pointer_cast<PlatformSecurity>(platform));
    }
    ~SecurityScope() {
        PrivateClipboard::setPlatform(nullptr);
        scope.dispose();
    }

    TempDir dir;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
    AppScope scope;
};

}  // namespace vorblen::test
