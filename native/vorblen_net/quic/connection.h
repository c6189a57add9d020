// A QUIC connection with its bidirectional streams, as the link's code uses it. Every operation
// that waits is a coroutine; it may be awaited from any executor and hops to the connection's
// own strand, which alone touches the ngtcp2 connection (not thread-safe). The queries at the
// bottom are cheap and may be called from any thread.
//
// Connection is a shared handle: copies refer to the same connection, and when the last copy
// and the last Stream of it are gone the connection is closed with application code 0. A Stream
// is move-only; dropping one that is not finished resets what it has not sent and stops what it
// has not received. Failures of the transport throw NetError("connection", description).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "vorblen_net/bytes.h"
#include "vorblen_net/quic/close_reason.h"
#include "vorblen_net/quic/datagram_socket.h"
#include "vorblen_net/quic/tls_identity.h"

namespace vorblen::net::quic {

class ConnectionCore;
struct ConnectionHandle;
struct StreamState;

class Stream {
public:
    Stream() = default;
    Stream(Stream&& other) noexcept = default;
    Stream& operator=(Stream&& other) noexcept;
    ~Stream();

    explicit operator bool() const { return state_ != nullptr; }
    int64_t id() const;

    // Waits for data and returns what has arrived, at most buffer.size() bytes; 0 once the peer
    // has finished the stream and everything before the end was read. A reset by the peer throws.
    asio::awaitable<size_t> read_some(MutableByteView buffer);
    // As read_some, but appends at most max bytes to out, which nothing zero-fills first.
    // make_room(n), on the connection's strand, is told first how many bytes are about to be
    // appended, so that the caller can grow out its own way; what arrived and waits is then taken
    // in one go.
    asio::awaitable<size_t> read_append(Bytes& out, size_t max, const std::function<void(size_t)>& make_room);
    // Fills the whole buffer; a stream that ends first throws NetError("connection").
    asio::awaitable<void> read_exact(MutableByteView buffer);
    // Queues the bytes (no copy) and returns once this stream's unacknowledged data is back
    // within the send buffer, so that a peer that stops reading holds the writer, not memory.
    asio::awaitable<void> write(Bytes data);
    // Ends the sending side after everything written so far. Does not wait for delivery. A peer
    // that already asked us to stop sending (it has read what it wanted and may have answered)
    // needs no end: that is no error.
    asio::awaitable<void> finish();

private:
    friend class Connection;
    Stream(std::shared_ptr<ConnectionHandle> handle, std::shared_ptr<StreamState> state);
    void release();

    std::shared_ptr<ConnectionHandle> handle_;
    std::shared_ptr<StreamState> state_;
};

class Connection {
public:
    Connection() = default;
    explicit Connection(std::shared_ptr<ConnectionCore> core);

    explicit operator bool() const { return handle_ != nullptr; }

    // A new bidirectional stream; waits while the peer allows no more.
    asio::awaitable<Stream> open_stream();
    // The next stream the peer opened. Throws once the connection is closed.
    asio::awaitable<Stream> accept_stream();
    // Application close: the peer reads code and reason (at most 1024 bytes). Returns at once;
    // the connection then lingers in its closing period until the endpoint lets it go.
    void close(uint64_t code, std::string_view reason) const;
    // RFC 5705 / RFC 8446 section 7.5 keying material with an empty context. NetError("tls").
    asio::awaitable<Bytes> export_keying_material(std::string label, size_t length) const;

    // Set once the connection left the open states: closed here, by the peer, or timed out.
    std::optional<CloseReason> close_reason() const;
    bool is_closed() const { return close_reason().has_value(); }
    // The smoothed round-trip estimate; the last one once the connection is closed.
    std::chrono::nanoseconds rtt() const;
    Address remote_address() const;
    // What the peer presented in the handshake; fixed once the connection is open.
    std::vector<Bytes> peer_certificates() const;
    std::optional<PublicKey> peer_public_key() const;
    std::string alpn() const;
    // Received bytes that the application has not read yet, over all streams.
    uint64_t buffered_receive_bytes() const;

    bool operator==(const Connection& other) const { return handle_ == other.handle_; }

private:
    std::shared_ptr<ConnectionHandle> handle_;
};

}  // namespace vorblen::net::quic
