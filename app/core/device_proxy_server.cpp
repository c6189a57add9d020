/*
 * Yields a factory that can be fetched and stored without error; StateError comes only when it is
 * called.
 */
#include "app/core/device_proxy_server.h"

#include "app/core/errors.h"

namespace vorblen {

DeviceProxyServerFactory missingDeviceProxyServerFactory() {
    return [](DeviceProxyServerOptions) -> std::unique_ptr<DeviceProxyServer> {
        throw StateError(QStringLiteral("device proxy server not available"));
    };
}

}  // namespace vorblen
