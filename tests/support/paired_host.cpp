/*
 * Runs a host process with the real engine and, in an AppScope of its own, a device controller,
 * then pairs the two over 127.0.0.1. start() brings up the host first, since pairing needs its
 * port and a code from it, then builds the scope, waits for the controller to load, pairs, and
 * waits for the link. The host can be stopped and restarted under the living device: port, folder
 * and model ids are kept here. Failures are reported as test failures or by a false result.
 */
#include "tests/support/paired_host.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>

#include <gtest/gtest.h>

#include "app/chat/controller_proxy_link.h"
#include "app/chat/host_connection.h"
#include "app/chat/testing/chat_vault.h"
#include "app/chat/tools/skill_library.h"
#include "app/core/content_folders.h"
#include "app/device/proxy_controller.h"
#include "app/gateway/device_proxy_server.h"
#include "app/models/model_check.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen::test {

using namespace std::chrono_literals;

PairedHost::PairedHost() : PairedHost(Options{}) {}
PairedHost::PairedHost(Options options) : m_options(options) {}

PairedHost::~PairedHost() {
    closeDevice();
}

void PairedHost::closeDevice() {
    // After an explicit close the destructor's call ends here and doesn't spend another second in
    // the loop.
    if (!m_scope) return;
    m_scope.reset();
    // The dropped link closes in a coroutine of its own; it needs the loop to end.
    spinFor(1s);
}

QString PairedHost::deviceFolder() const {
    return QDir(m_dir.path()).filePath(QStringLiteral("device-side"));
}

DeviceController& PairedHost::chat() {
    // Needs the scope, so it may be called only once start() has built it and before
    // closeDevice().
    return m_scope->read(deviceControllerProvider);
}

// Files are numbered from 1: index 0 gives models/tiny-1.gguf.
QString PairedHost::modelFile(int index) const {
    return QDir(m_dir.path()).filePath(QStringLiteral("models/tiny-%1.gguf").arg(index + 1));
}

QString PairedHost::imageModelFile() {
    const QString path = QDir(m_dir.path()).filePath(QStringLiteral("models/scene.ckpt"));
    if (QFile::exists(path)) return path;
    QDir().mkpath(QFileInfo(path).path());
    // The fake image server reads no weights: an image model only has to be large enough.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(kMinImageModelSize, 'x')) != kMinImageModelSize) {
        ADD_FAILURE() << "cannot write the image model " << path.toStdString();
    }
    return path;
}

// start() passes true; restartHost() passes false, and the host then loads the first model id
// remembered from the earlier import. True means the host is serving that model.
bool PairedHost::startDriver(bool import) {
    const auto engine = realEngine();
    if (!engine) {
        ADD_FAILURE() << "llama-server not built: run scripts/setup";
        return false;
    }
    // Chosen once and kept, because the device was paired with this address and must find a
    // restarted host there.
    if (m_port == 0) m_port = drivers::unusedUdpPort();
    drivers::HostEngine engines(engine->server);
    if (m_options.images) {
        if (!m_images) m_images = std::make_unique<FakeSdServer>();
        engines.imageServer = m_images->executable().toStdString();
        engines.imageModel = imageModelFile().toStdString();
        // imageModelFile() returns its path even when the file could not be opened for writing, so
        // its presence is checked here.
        if (!QFile::exists(QString::fromStdString(*engines.imageModel))) return false;
    }
    m_host = std::make_unique<drivers::Host>(QDir(m_dir.path()).filePath(QStringLiteral("host")), 0, engines);
    if (m_host->startLan(m_port).is_null()) return false;
    if (m_options.deviceSwitching) {
        m_host->command({{"cmd", "set"}, {"settings", {{"device_model_switch", true}}}});
    }
    if (import) {
        // Copies under names of their own: the host tells models apart by their files.
        QDir().mkpath(QDir(m_dir.path()).filePath(QStringLiteral("models")));
        for (int i = 0; i < m_options.models; ++i) {
            const QString copy = modelFile(i);
            // QFile::copy refuses to overwrite, so a copy that is already there is used as it is.
            if (!QFile::exists(copy) && !QFile::copy(QString::fromStdString(engine->model), copy)) {
                ADD_FAILURE() << "cannot copy the tiny model to " << copy.toStdString();
                return false;
            }
            const std::string id = m_host->import(copy.toStdString());
            if (id.empty()) return false;
            m_models.push_back(id);
        }
    }
    // Reached with an empty list when the options ask for no models; front() below needs at least
    // one.
    if (m_models.empty()) return false;
    m_host->command({{"cmd", "load"},
                     {"model", m_models.front()},
                     {"options", {{"ctx", 2048}, {"threads", 1}, {"threads_batch", 1}}}});
    return m_host->serve(m_models.front());
}

bool PairedHost::start() {
    if (!startDriver(true)) return false;
    bindRealChatLibrary();
    // The folders device_driver gives its scope, so that its --dir reads this device.
    const QDir dir(deviceFolder());
    const auto folder = [&](const char* name) { return std::make_shared<QString>(dir.filePath(QLatin1String(name))); };
    m_scope = std::make_unique<AppScope>();
    // The overrides are set before chat() is first read below, so the controller is built with
    // these folders and factories.
    m_scope->overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(dir.path()));
    m_scope->overrideWithValue(deviceDirectoryProvider, folder("device"));
    m_scope->overrideWithValue(localChatDirectoryProvider, folder("host-chat"));
    m_scope->overrideWithValue(apiChatDirectoryProvider, folder("api-chat"));
    m_scope->overrideWithValue(phoneChatDirectoryProvider, folder("phone-chat"));
    m_scope->overrideWithValue(skillsDirectoryProvider, folder("skills"));
    m_scope->overrideWithValue(passwordIterationsProvider, std::make_shared<int>(2));
    m_scope->overrideWith(contentStoreProvider,
                          [](AppScope& scope) { return std::make_shared<ContentStore>(appContentStore(scope)); });
    m_scope->overrideWith(deviceProxyServerFactoryProvider, [](AppScope&) {
        return std::make_shared<DeviceProxyServerFactory>(loopbackDeviceProxyServerFactory());
    });
    m_scope->overrideWith(deviceProxyLinkProvider, makeControllerProxyLink);
    if (!spinUntil([&] { return chat().state().loaded; })) {
        ADD_FAILURE() << "the device controller never loaded";
        return false;
    }
    const auto problem = runTask(chat().pair(QStringLiteral("127.0.0.1:%1").arg(m_port),
                                             QString::fromStdString(m_host->openPairing()), QStringLiteral("Phone")));
    // An empty result means pairing succeeded. The link comes up separately, hence the further
    // wait of up to 60 seconds.
    if (problem) {
        ADD_FAILURE() << "pairing failed: " << static_cast<int>(*problem);
        return false;
    }
    if (!spinUntil([&] { return chat().state().status == LinkStatus::connected; }, 60s)) {
        ADD_FAILURE() << "the device never connected";
        return false;
    }
    return true;
}

void PairedHost::stopHost() {
    if (m_host) m_host->kill();
}

bool PairedHost::restartHost() {
    stopHost();
    // The old host must be gone before startDriver() runs: its assignment to m_host would
    // construct the new one, on the same folder, before destroying the old.
    m_host.reset();
    return startDriver(false);
}

}  // namespace vorblen::test
