// The device-side proxy server as the proxy settings see it: made by a factory for one port and
// key over the device's link to its host, started (binding 127.0.0.1 on the port) and stopped.
// The loopback server provides the factory; until it is there, the default factory fails with
// StateError. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "app/core/app_scope.h"
#include "app/core/device_proxy_link.h"

namespace vorblen {

// Requests with a larger body are answered 413 "Request too large".
inline constexpr qint64 kDeviceProxyBodyLimit = 33'554'432;

class DeviceProxyServer {
public:
    // Destroying a server closes its listening socket at once.
    virtual ~DeviceProxyServer() = default;
    // Binds 127.0.0.1 on the port and serves; a port that cannot be bound fails with SocketError.
    virtual QCoro::Task<> start() = 0;
    // Closes the listening socket before its first suspension; the port is free when it returns.
    virtual QCoro::Task<> stop() = 0;
};

struct DeviceProxyServerOptions {
    int port = 0;
    QString key;  // the bearer key programs present; never logged
    std::shared_ptr<DeviceProxyLink> link;
    qint64 bodyLimit = kDeviceProxyBodyLimit;
};

using DeviceProxyServerFactory = std::function<std::unique_ptr<DeviceProxyServer>(DeviceProxyServerOptions options)>;

DeviceProxyServerFactory missingDeviceProxyServerFactory();

inline const Provider<DeviceProxyServerFactory> deviceProxyServerFactoryProvider{
    "deviceProxyServerFactory",
    [](AppScope&) { return std::make_shared<DeviceProxyServerFactory>(missingDeviceProxyServerFactory()); }};

}  // namespace vorblen
