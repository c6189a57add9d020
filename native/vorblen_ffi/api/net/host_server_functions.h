// The host server as the function table shows it: the object behind a HostServer handle and the
// bodies of the table's HostServer functions. The server itself (endpoints, admission, pairing
// window, sessions) is vorblen_net's; this layer checks arguments, keeps the request maps that
// route the application's answers by request id, and gives every failure its text.
//
// Guarantees: a start that fails leaves nothing running; shutdown empties both request maps even
// when stopping the server failed; reply, partial and queued never fail and never wait.
// Not done here: shutting down when the handle is released (the application shuts down first).
//
// Every method takes the object for shared use; what changes lives in the server or behind the
// maps' own mutexes. Any thread. start and shutdown run their work on "vorblen-net".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vorblen_ffi/api/net/host_notices.h"
#include "vorblen_ffi/handles/handles.h"
#include "vorblen_ffi/wire/wire_types.h"
#include "vorblen_net/bytes.h"
#include "vorblen_net/discovery/discovery_responder.h"
#include "vorblen_net/host/host_server.h"

namespace vorblen::ffi {

// Values we chose.
inline constexpr size_t kNoticeQueueCapacity = 32;

class HostServer {
public:
    HostServer(std::shared_ptr<net::HostServer> server, net::HostEventReceiver notice_rx,
               std::shared_ptr<net::DiscoverySlot> discovery);
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    const std::shared_ptr<net::HostServer>& server() const { return server_; }
    const std::shared_ptr<ReplyMap>& replies() const { return replies_; }
    const std::shared_ptr<UpdateMap>& updates() const { return updates_; }
    const std::shared_ptr<ShutdownSignal>& shutdown_signal() const { return shutdown_signal_; }
    const std::shared_ptr<net::DiscoverySlot>& discovery() const { return discovery_; }

    // The notice queue's receiving end the first time; nothing ever after.
    std::optional<net::HostEventReceiver> take_notice_rx();
    // Drops every filed reply slot, then every update end: the sessions still waiting learn that
    // no answer will come.
    void clear_requests();

private:
    std::shared_ptr<net::HostServer> server_;
    std::shared_ptr<ReplyMap> replies_;
    std::shared_ptr<UpdateMap> updates_;
    std::shared_ptr<ShutdownSignal> shutdown_signal_;
    std::mutex notice_rx_mutex_;
    std::optional<net::HostEventReceiver> notice_rx_;
    // The LAN discovery responder beside the main endpoint.
    std::shared_ptr<net::DiscoverySlot> discovery_;
};

namespace functions {

// The argument checks run here, before anything is handed to "vorblen-net".
asio::awaitable<NewHandle<HostServer>> HostServer_start(net::Bytes identity, std::string bind,
                                                        std::vector<net::Bytes> allowed, uint16_t discovery_port,
                                                        std::optional<net::Bytes> remote_master);
asio::awaitable<void> HostServer_shutdown(std::shared_ptr<HostServer> server);
uint16_t HostServer_port(std::shared_ptr<HostServer> server);
std::optional<uint16_t> HostServer_ipv6_port(std::shared_ptr<HostServer> server);
net::Bytes HostServer_public_key(std::shared_ptr<HostServer> server);
void HostServer_open_pairing(std::shared_ptr<HostServer> server, std::string code, uint32_t lifetime);
void HostServer_close_pairing(std::shared_ptr<HostServer> server);
bool HostServer_pairing_open(std::shared_ptr<HostServer> server);
void HostServer_set_allowed(std::shared_ptr<HostServer> server, std::vector<net::Bytes> keys);
std::vector<OnlineDevice> HostServer_online_devices(std::shared_ptr<HostServer> server);
void HostServer_reply(std::shared_ptr<HostServer> server, int64_t id, uint16_t status, std::string body);
void HostServer_partial(std::shared_ptr<HostServer> server, int64_t id, std::string content, std::string reasoning);
void HostServer_queued(std::shared_ptr<HostServer> server, int64_t id, uint32_t position);
void HostServer_notices(std::shared_ptr<HostServer> server, std::shared_ptr<StreamSink> sink);

}  // namespace functions
}  // namespace vorblen::ffi
