#include "vorblen_net/remote/veil/veil_socket.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorblen::net {
namespace {

// Values we chose: how many dropped datagrams in a row before receive() lets others run; how many
// send buffers are kept.
constexpr int kDropsPerTurn = 8;
constexpr size_t kSpareSendBuffers = 4;

// A sealed datagram of the run, inside the send buffer.
struct Sealed {
    size_t offset;
    size_t length;
};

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
        if (delivered) co_return quic::ReceivedDatagram{*delivered, received->source, received->more};
        dropped_.fetch_add(1, std::memory_order_relaxed);
        if (++drops == kDropsPerTurn) {
            drops = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
}

Bytes VeilSocket::take_buffer() {
    std::lock_guard lock(buffers_mutex_);
    if (buffers_.empty()) return {};
    Bytes buffer = std::move(buffers_.back());
    buffers_.pop_back();
    return buffer;
}

void VeilSocket::give_buffer(Bytes buffer) {
    buffer.clear();
    std::lock_guard lock(buffers_mutex_);
    if (buffers_.size() < kSpareSendBuffers) buffers_.push_back(std::move(buffer));
}

asio::awaitable<void> VeilSocket::send(quic::Transmit transmit) {
    const size_t segment = transmit.segment_size > 0 ? transmit.segment_size : transmit.contents.size();
    const size_t count = transmit.contents.empty() ? 1 : (transmit.contents.size() + segment - 1) / segment;
    Bytes buffer = take_buffer();
    buffer.reserve(transmit.contents.size() + count * (kVeilOverhead + kVeilPaddingMask));
    // At most 64 segments per send: the sealed sizes sit on the frame, not the heap.
    std::array<Sealed, 64> small;
    std::vector<Sealed> large;
    Sealed* sealed = small.data();
    if (count > small.size()) {
        large.resize(count);
        sealed = large.data();
    }
    size_t sealed_count = 0;
    try {
        for (size_t offset = 0, i = 0; i < count; ++i, offset += segment) {
            const size_t length = std::min(segment, transmit.contents.size() - offset);
            const size_t before = buffer.size();
            if (veil_->seal_to(transmit.destination, transmit.contents.subspan(offset, length), buffer)) {
                sealed[sealed_count++] = {before, buffer.size() - before};
            }
        }
    } catch (...) {
        give_buffer(std::move(buffer));
        throw;
    }
    // Runs of equal sizes, each as one send; a shorter datagram may end a run, as the kernel allows.
    const size_t max_segments = std::max<size_t>(1, inner_->max_send_segments());
    std::exception_ptr failure;
    for (size_t i = 0; i < sealed_count && !failure;) {
        const Sealed& first = sealed[i];
        size_t j = i + 1;
        size_t length = first.length;
        while (j < sealed_count && j - i < max_segments && sealed[j].length <= first.length &&
               sealed[j - 1].length == first.length) {
            length += sealed[j].length;
            ++j;
        }
        try {
            co_await inner_->send(
                quic::Transmit{transmit.destination, ByteView(buffer).subspan(first.offset, length), first.length});
        } catch (...) {
            failure = std::current_exception();
        }
        i = j;
    }
    give_buffer(std::move(buffer));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vorblen::net
