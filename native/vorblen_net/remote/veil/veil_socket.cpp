#include "vorblen_net/remote/veil/veil_socket.h"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorblen::net {
namespace {

// Values we chose: how many dropped datagrams in a row before receive() lets others run.
constexpr int kDropsPerTurn = 8;

}  // namespace

VeilSocket::VeilSocket(std::shared_ptr<quic::DatagramSocket> inner, std::shared_ptr<DatagramVeil> veil)
    : inner_(std::move(inner)), veil_(std::move(veil)) {}

asio::awaitable<std::optional<quic::ReceivedDatagram>> VeilSocket::receive(MutableByteView buffer) {
    int drops = 0;
    for (;;) {
        auto received = co_await inner_->receive(buffer);
        if (!received) co_return std::nullopt;
        std::optional<size_t> delivered;
        try {
            delivered = veil_->open(received->source, buffer.first(received->size));
        } catch (const std::exception&) {
            // Out of memory while opening: the datagram is lost like any other dropped one.
        }
        if (delivered) co_return quic::ReceivedDatagram{*delivered, received->source};
        dropped_.fetch_add(1, std::memory_order_relaxed);
        if (++drops == kDropsPerTurn) {
            drops = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
}

asio::awaitable<void> VeilSocket::send(quic::Transmit transmit) {
    // The transport gives several segments only to sockets that offer more than one; split anyway
    // rather than seal a run of datagrams as one.
    const size_t segment = transmit.segment_size > 0 ? transmit.segment_size : transmit.contents.size();
    size_t offset = 0;
    do {
        const size_t length = std::min(segment, transmit.contents.size() - offset);
        const auto sealed = veil_->seal(transmit.destination, transmit.contents.subspan(offset, length));
        if (sealed) co_await inner_->send(quic::Transmit{transmit.destination, *sealed, sealed->size()});
        offset += length;
    } while (offset < transmit.contents.size());
}

}  // namespace vorblen::net
