// The host side of LAN discovery: a UDP socket on the discovery port beside the host's main
// endpoint, and the task that answers each valid ask from a local network with the main
// endpoint's port. Invalid asks and asks from carrier-grade NAT, global or other addresses get
// no answer and no reason.
//
// The responder runs on a strand of the runtime it is started on (the "vorblen-net" runtime);
// stop() may come from any thread. The host server keeps one in a DiscoverySlot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "vorblen_net/bytes.h"
#include "vorblen_net/discovery/discovery_datagram.h"

namespace vorblen::net {

// The answer owed to a datagram from this sender, or nothing.
std::optional<AnswerDatagram> answer_ask(const DiscoveryKey& host_key, uint16_t announced_port, ByteView datagram,
                                         const asio::ip::address& sender);

class DiscoveryResponder {
public:
    // Binds ip:discovery_port and starts answering. A busy port is tried 20 more times, 50 ms
    // apart (port 0 once). Throws NetError("io", system message).
    static asio::awaitable<std::unique_ptr<DiscoveryResponder>> start(asio::ip::address ip, uint16_t discovery_port,
                                                                      DiscoveryKey host_key, uint16_t announced_port);
    ~DiscoveryResponder();  // stops
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // The port the discovery socket is bound to.
    uint16_t port() const { return port_; }
    // Ends the task; the socket is closed on the responder's strand soon after, not before this
    // returns. Any thread, any number of times.
    void stop();

    struct State;
    DiscoveryResponder(std::shared_ptr<State> state, uint16_t port);  // for start() only

private:
    std::shared_ptr<State> state_;
    uint16_t port_;
};

// The host server's place for its one responder, under a lock of its own.
class DiscoverySlot {
public:
    // Keeps the new responder and stops the one it replaces.
    void replace(std::unique_ptr<DiscoveryResponder> responder);
    // The host server's shutdown.
    void stop();
    std::optional<uint16_t> port() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<DiscoveryResponder> responder_;
};

// Starts a responder beside the main endpoint (its IP, the discovery port; it announces the
// endpoint's port) and keeps it in the slot, replacing any earlier one: the new socket is bound
// before the old responder stops, so a failure leaves the old one running. Gives the bound
// discovery port. No main endpoint (the server stopped): NetError("connect", "host stopped");
// a socket that cannot be bound: NetError("io", ...).
asio::awaitable<uint16_t> serve_discovery(std::shared_ptr<DiscoverySlot> slot,
                                          std::optional<asio::ip::udp::endpoint> main_endpoint, DiscoveryKey host_key,
                                          uint16_t discovery_port);

}  // namespace vorblen::net
