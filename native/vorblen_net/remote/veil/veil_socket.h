// The datagram socket the QUIC endpoint runs over on the remote route: it wraps the endpoint's UDP
// socket, seals every datagram on its way out and opens every datagram on its way in through its
// veil (the device's TicketVeil, or the HostVeil that all endpoints of a host server share).
// QUIC above it runs unchanged; it sees only the payloads.
//
// A datagram that does not open is dropped and counted, never answered. Each datagram is opened
// inside the transport's own receive buffer, so nothing is copied besides the payload, and the
// inner socket's "more" passes through so that the transport still handles a run in one turn.
// After a run of drops receive() yields once, so that a flood of junk cannot hold the thread.
// Segmentation offload goes through: each segment of a send is sealed alone (every datagram on
// the wire opens by itself), all of them into one buffer, and each run of equal-size sealed
// datagrams reaches the inner socket as one segmented send. No allocation per datagram.
//
// Threading as for every DatagramSocket: receive() by one coroutine at a time, send() from several
// strands at once, close() from anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vorblen_net/quic/datagram_socket.h"
#include "vorblen_net/remote/veil/datagram_veil.h"

namespace vorblen::net {

class VeilSocket final : public quic::DatagramSocket {
public:
    VeilSocket(std::shared_ptr<quic::DatagramSocket> inner, std::shared_ptr<DatagramVeil> veil);

    quic::Address local_address() const override { return inner_->local_address(); }
    asio::awaitable<std::optional<quic::ReceivedDatagram>> receive(MutableByteView buffer) override;
    // NetError("io", ...) from the veil or the inner socket; a datagram the veil drops counts as sent.
    asio::awaitable<void> send(quic::Transmit transmit) override;
    size_t max_send_segments() const override { return inner_->max_send_segments(); }
    void close() override { inner_->close(); }

    // Received datagrams the veil did not deliver.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    Bytes take_buffer();
    void give_buffer(Bytes buffer);

    const std::shared_ptr<quic::DatagramSocket> inner_;
    const std::shared_ptr<DatagramVeil> veil_;
    std::atomic<uint64_t> dropped_{0};
    // Send buffers for the sends in progress (several strands send at once), kept for the next.
    std::mutex buffers_mutex_;
    std::vector<Bytes> buffers_;
};

}  // namespace vorblen::net
