// The device proxy's settings and its server: on or off, the loopback port and the access key,
// kept sealed in proxy.json in the device folder, and the server that runs while the proxy is on.
//
// Guarantees: starts, stops and key renewals run one after another, and a kept server is stopped
// before a new one is made, so no listener is ever left unreferenced; a port held by another
// program is reported as portBusy, never thrown; settings calls made before proxy.json was read
// wait for the read; save failures reach the caller; the key appears in no log and no error.
// Not guaranteed: that the port stays free between a failed start and the next.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/core/app_scope.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/shared_completer.h"
#include "app/core/async/turn_queue.h"
#include "app/core/config_cipher.h"
#include "app/core/device_proxy_server.h"
#include "app/core/notifier.h"

namespace vorblen {

struct ProxySettings {
    static constexpr int kDefaultPort = 18252;

    bool enabled = false;
    int port = kDefaultPort;
    QString key;  // "vb-" and at least 16 characters of A-Z, a-z, 0-9, "_", "-"

    bool operator==(const ProxySettings&) const = default;
};

struct ProxyState {
    std::optional<ProxySettings> settings;  // none until proxy.json has been read
    bool running = false;
    bool portBusy = false;  // the last start could not bind the port
    bool paused = false;    // the system stopped the proxy in the background (phone build)

    bool operator==(const ProxyState&) const = default;
};

// "http://127.0.0.1:<port>/v1": the base URL OpenAI-compatible programs are given.
QString proxyBaseUrl(const ProxySettings& settings);

// Reads the JSON inside proxy.json; anything unreadable gives the defaults with a new key.
ProxySettings proxySettingsFromJson(const std::string& text);
std::string proxySettingsToJson(const ProxySettings& settings);

struct ProxyControllerDeps {
    std::shared_ptr<ConfigCipher> cipher;
    QString deviceDirectory;
    std::shared_ptr<DeviceProxyLink> link;
    DeviceProxyServerFactory serverFactory;
    std::shared_ptr<KeepAlive> keepAlive;
    bool background = false;  // the proxy may run in the background with a notification
    // The notification's texts "on" and "paused" in the interface language; the message table is
    // a later room than this one, so whoever builds the phone build's controller hands them in.
    std::function<std::pair<QString, QString>()> notificationTexts;
};

class ProxyController : public Notifier<ProxyState> {
    Q_OBJECT
public:
    // Starts reading proxy.json at once.
    explicit ProxyController(ProxyControllerDeps deps, QObject* parent = nullptr);
    // Stops a running server.
    ~ProxyController() override;

    QCoro::Task<> setEnabled(bool enabled);
    QCoro::Task<> regenerateKey();
    // After a system pause: starts the proxy again when it is still wanted.
    QCoro::Task<> resume();
    // The system pauses background work (phone build).
    QCoro::Task<> pause();

    // Completes once proxy.json has been read and a wanted start has been tried.
    QCoro::Task<> loadedForTesting() const;

private:
    QCoro::Task<> load();
    QCoro::Task<> save(ProxySettings settings);
    QCoro::Task<> startServer();
    QCoro::Task<> stopServer();
    QCoro::Task<> postNotification(bool show);
    QString filePath() const;

    ProxyControllerDeps m_deps;
    TurnQueue m_turns;  // one operation at a time, in the order they came
    std::unique_ptr<DeviceProxyServer> m_server;
    QString m_serverKey;  // the key the running server was made with
    SharedCompleter<void> m_loaded;
    SharedCompleter<void> m_settled;
    LivenessGuard m_guard;
};

// Whether the phone's proxy page exists, and whether the proxy may run in the background with a
// notification: both false on the desktop.
inline const Provider<bool> phoneProxyAvailableProvider{"phoneProxyAvailable",
                                                        [](AppScope&) { return std::make_shared<bool>(false); }};
inline const Provider<bool> proxyBackgroundProvider{"proxyBackground",
                                                    [](AppScope&) { return std::make_shared<bool>(false); }};

std::shared_ptr<ProxyController> makeProxyController(AppScope& scope);

inline const Provider<ProxyController> proxyControllerProvider{"proxyController", makeProxyController};

}  // namespace vorblen
