// The device's OpenAI-style loopback endpoint: local programs list "vorblen" and "vorblen/<shared
// prompt>" as models and send chat completions, which go to the paired host as device chats
// through the DeviceProxyLink. Every request passes the loopback guard with the proxy's key.
//
// Streams are server-sent events of chat completion chunks, as whole answers re-cut (live text
// off) or as the host's deltas arrive (live text on). Beyond the plain forms: tool calls of the
// final answer go out as one chunk before the last, whose finish reason is then "tool_calls"; and
// a host failure after a live stream began ends it with one error event and no "[DONE]", so a
// program sees an error rather than a short, clean answer.
//
// A request whose client goes away stops writing and cancels its forward, which then ends without
// waiting for the host's answer. Main thread only.
#pragma once

#include <memory>

#include "app/core/device_proxy_server.h"

namespace vorblen {

class LoopbackHttpServer;

class LoopbackDeviceProxyServer final : public DeviceProxyServer {
public:
    explicit LoopbackDeviceProxyServer(DeviceProxyServerOptions options);
    ~LoopbackDeviceProxyServer() override;

    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;
    // The listener's port while listening, else the configured one.
    int boundPort() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<LoopbackHttpServer> m_server;
};

// The factory the app root installs in deviceProxyServerFactoryProvider.
DeviceProxyServerFactory loopbackDeviceProxyServerFactory();

}  // namespace vorblen
