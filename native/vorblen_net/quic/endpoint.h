// A QUIC endpoint on one datagram socket: the client side dials, the server side hands out
// connection attempts for the application to accept, answer with a Retry (address validation),
// refuse, or ignore. The endpoint also answers what needs no connection: version negotiation
// for unknown versions, stateless resets for short-header packets of connections it does not
// know (within a budget), an error for a forged Retry token. Everything else that does not
// belong to a connection is dropped and counted.
//
// The receive loop and the routing run on the endpoint's strand, each connection on its own.
// Endpoint is a shared handle: when the last copy goes, no attempt is taken any more, and once
// no connection is left the loop ends and the socket is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vorblen_net/quic/connection.h"
#include "vorblen_net/quic/datagram_socket.h"
#include "vorblen_net/quic/quic_config.h"

namespace vorblen::net::quic {

class EndpointCore;
struct IncomingAttempt;

struct EndpointStats {
    size_t connections = 0;  // not yet finished, closing and draining ones included
    size_t handshaking = 0;
    size_t pending_attempts = 0;  // waiting for accept, retry, refuse or ignore
    uint64_t dropped = 0;         // datagrams that belonged to nothing
    uint64_t version_negotiations = 0;
    uint64_t stateless_resets = 0;
    uint64_t retries = 0;
    uint64_t refusals = 0;
};

// One client's attempt to connect. Dropping it undecided ignores it.
class Incoming {
public:
    Incoming(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<IncomingAttempt> attempt);
    Incoming(Incoming&&) noexcept = default;
    Incoming& operator=(Incoming&&) noexcept = default;
    ~Incoming();

    Address remote_address() const { return remote_; }
    // The attempt carried a Retry token of this endpoint, so its source address is proven.
    bool remote_address_validated() const { return validated_; }

    // Answers with a Retry; the client comes back with a token. Ignored for a validated attempt.
    void retry();
    // Answers with CONNECTION_CLOSE (CONNECTION_REFUSED) without keeping any state.
    void refuse();
    void ignore();
    // Runs the handshake and returns the connection once it is open. NetError("connect") when it
    // fails or times out; NetError("tls") when the TLS session cannot be built.
    asio::awaitable<Connection> accept();

private:
    std::shared_ptr<EndpointCore> endpoint_;
    std::shared_ptr<IncomingAttempt> attempt_;
    Address remote_;
    bool validated_ = false;
};

class Endpoint {
public:
    Endpoint() = default;
    // An endpoint that only dials.
    static Endpoint client(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket);
    // An endpoint that also takes attempts. Throws NetError("key") for an unusable identity.
    static Endpoint server(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket,
                           ServerConfig config);

    explicit operator bool() const { return handle_ != nullptr; }
    Address local_address() const;

    // Dials and returns once the handshake is confirmed, that is once the server accepted this
    // client's key too. NetError("connect") with the transport's description when it fails
    // ("timed out" when it takes longer than the handshake timeout); NetError("key"/"tls") when
    // the identity or the TLS set-up is refused before any packet is sent.
    asio::awaitable<Connection> connect(Address remote, ClientConfig config) const;
    // The next connection attempt; nothing once the endpoint is closed.
    asio::awaitable<std::optional<Incoming>> accept() const;
    // Closes every connection with this application code and reason and takes no more attempts.
    void close(uint64_t code, std::string_view reason) const;
    // Returns when no connection is left, closing periods included.
    asio::awaitable<void> wait_idle() const;
    EndpointStats stats() const;

private:
    struct Handle;
    explicit Endpoint(std::shared_ptr<EndpointCore> core);
    std::shared_ptr<Handle> handle_;
};

}  // namespace vorblen::net::quic
