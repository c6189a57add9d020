// The device's native link calls answered by one scripted host: pairing gives the host key,
// connecting (to whatever address) reaches the scripted host, discovery finds nothing. Main
// thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/chat/host_connection.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen::test {

namespace scripted_link {

inline QCoro::Task<std::string> paired(std::string hostKey) {
    co_return hostKey;
}

inline QCoro::Task<std::shared_ptr<DeviceConnection>> reached(std::shared_ptr<ScriptedHostChannel> host,
                                                              std::string address) {
    co_return std::make_shared<ScriptedDeviceConnection>(std::move(host), std::move(address));
}

inline QCoro::Task<std::optional<std::string>> nowhere() {
    co_return std::nullopt;
}

}  // namespace scripted_link

inline DeviceConnector scriptedDeviceConnector(std::shared_ptr<ScriptedHostChannel> host, std::string hostKey) {
    DeviceConnector connector;
    connector.pairWithHost = [hostKey](const PairWithHostArgs&) { return scripted_link::paired(hostKey); };
    connector.connect = [host](const ConnectArgs& args) {
        return scripted_link::reached(host, std::string(args.address));
    };
    connector.connectFirst = [host](const ConnectFirstArgs&) { return scripted_link::reached(host, {}); };
    connector.findHost = [](const FindHostArgs&) { return scripted_link::nowhere(); };
    return connector;
}

}  // namespace vorblen::test
