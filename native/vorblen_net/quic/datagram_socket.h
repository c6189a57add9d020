// The datagram socket that a QUIC endpoint runs over. UdpDatagramSocket is a plain UDP socket;
// a wrapper (the veil socket of the remote route, the loss and capture sockets of the tests)
// implements the same interface around another socket and may transform or drop any datagram
// in either direction: it sees the remote address of each one.
//
// Threading contract for every implementation: receive() is awaited by one coroutine at a time
// (the endpoint's receive loop); send() may be awaited from several strands at once; close() may
// be called from any thread, more than once.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "vorblen_net/bytes.h"

namespace vorblen::net::quic {

using Address = asio::ip::udp::endpoint;

struct ReceivedDatagram {
    size_t size = 0;
    Address source;
    // Another datagram is ready at once: the caller may hold back work until the run ends.
    bool more = false;
};

// One datagram, or with segment_size < contents.size() several datagrams of segment_size bytes
// each (the last may be shorter) for the same destination. Only a socket whose
// max_send_segments() is above 1 is given more than one.
struct Transmit {
    Address destination;
    ByteView contents;
    size_t segment_size = 0;
};

class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;

    virtual Address local_address() const = 0;
    // The next datagram for the transport, written to the front of buffer (65536 bytes hold any
    // UDP payload); nothing once the socket is closed. Datagrams that do not fit are dropped.
    virtual asio::awaitable<std::optional<ReceivedDatagram>> receive(MutableByteView buffer) = 0;
    // Sends, waiting while the system's buffer is full. Throws NetError("io") when a datagram
    // cannot be sent; the transport counts that as a lost packet.
    virtual asio::awaitable<void> send(Transmit transmit) = 0;
    virtual size_t max_send_segments() const { return 1; }
    // Ends receive() with nothing and makes later sends fail. The system socket itself is
    // released when the object goes.
    virtual void close() = 0;
};

// Reads and writes the system socket directly (non-blocking), waiting through Asio only when it
// would block, so that sends from several connection strands need no lock. Where the kernel
// offers it, sends are segmented (UDP_SEGMENT) and receives coalesced (UDP_GRO); receive() still
// hands out one datagram at a time, so wrappers see no difference.
class UdpDatagramSocket final : public DatagramSocket, public std::enable_shared_from_this<UdpDatagramSocket> {
public:
    // Binds a UDP socket of the address's family: close-on-exec, non-blocking, IPV6_V6ONLY for
    // IPv6 (an IPv4 and an IPv6 endpoint then share a port number without sharing a socket).
    // Throws NetError("io", system message).
    static std::shared_ptr<UdpDatagramSocket> bind(const asio::any_io_executor& executor, const Address& address);
    ~UdpDatagramSocket() override;

    Address local_address() const override { return local_; }
    asio::awaitable<std::optional<ReceivedDatagram>> receive(MutableByteView buffer) override;
    asio::awaitable<void> send(Transmit transmit) override;
    size_t max_send_segments() const override;
    void close() override;

    // For bind() only: the object must be owned by a shared_ptr.
    UdpDatagramSocket(const asio::any_io_executor& executor, int fd, const Address& local, bool segmentation);

private:
    // False when the socket was closed meanwhile.
    asio::awaitable<bool> wait_until_ready(asio::socket_base::wait_type type);
    asio::awaitable<bool> wait_on_strand(asio::socket_base::wait_type type);
    bool send_now(const Transmit& transmit, bool& would_block);

    asio::strand<asio::any_io_executor> strand_;  // every Asio call on socket_
    asio::ip::udp::socket socket_;
    int fd_;
    Address local_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> segmentation_;  // UDP_SEGMENT works on this socket
    // The receiving coroutine's: a coalesced run of datagrams not handed out yet.
    Bytes coalesced_;
    size_t coalesced_size_ = 0;
    size_t coalesced_offset_ = 0;
    size_t coalesced_segment_ = 0;
    Address coalesced_source_;
};

}  // namespace vorblen::net::quic
