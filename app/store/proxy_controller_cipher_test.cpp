// proxy.json through the application's own configuration cipher over the real native library.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/device/proxy_controller.h"
#include "app/store/config_cipher.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// Starting and stopping finish at once and open no port, so the controller can count as running
// without a network.
class QuietServer final : public DeviceProxyServer {
public:
    QCoro::Task<> start() override { co_return; }
    QCoro::Task<> stop() override { co_return; }
};

// The key is the same 32 bytes on each call; otherwise the second controller could not open what
// the first one sealed.
QCoro::Task<std::string> fixedKey() {
    co_return std::string(32, '\x2a');
}

std::unique_ptr<ProxyController> controllerOver(std::shared_ptr<ConfigCipher> cipher, const QString& folder) {
    return std::make_unique<ProxyController>(ProxyControllerDeps{
        .cipher = std::move(cipher),
        .deviceDirectory = folder,
        .link = makeMissingDeviceProxyLink(),
        .serverFactory = [](DeviceProxyServerOptions) { return std::make_unique<QuietServer>(); },
        .keepAlive = makeDesktopKeepAlive(),
        .background = false,
        .notificationTexts = {},
    });
}

TEST(ProxyControllerRealCipher, TheFileIsSealedAndReadBack) {
    // The library is one instance for the whole process, so it is initialised only if an earlier
    // test has not done so.
    if (!NativeLib::instance().isInitialized()) {
        runTask(NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
    }
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("device"));
    auto cipher = std::make_shared<NativeConfigCipher>(&fixedKey);

    auto first = controllerOver(cipher, folder);
    runTask(first->loadedForTesting());
    runTask(first->setEnabled(true));
    const QString key = first->state().settings->key;
    // The first controller is gone before the file is read, so the second can learn the settings
    // from the disk alone. The key was copied out beforehand for the comparison.
    first.reset();

    QFile file(QDir(folder).filePath(QStringLiteral("proxy.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string bytes = file.readAll().toStdString();
    EXPECT_EQ(NativeConfigCipher::version(bytes), 2);
    // Plain JSON would show both the key and the field name "enabled"; neither may be found in the
    // sealed bytes.
    EXPECT_EQ(bytes.find(key.toStdString()), std::string::npos);
    EXPECT_EQ(bytes.find("enabled"), std::string::npos);

    auto second = controllerOver(cipher, folder);
    runTask(second->loadedForTesting());
    EXPECT_EQ(second->state().settings,
              (ProxySettings{.enabled = true, .port = ProxySettings::kDefaultPort, .key = key}));
    // Nobody enabled the second controller; it runs because the loaded settings say so.
    EXPECT_TRUE(second->state().running);
}

}  // namespace
}  // namespace vorblen
