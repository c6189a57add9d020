/*
 * Decides where a search sends its asks and which answer ends it. The constructor fixes the
 * targets and the ask, on_asks_sent() sets the deadline, and receive() stores the first answer
 * that passes its checks, after which done() is true.
 */
#include "vorblen_net/discovery/host_search.h"

#include "vorblen_net/address/address_scope.h"

namespace vorblen::net {

HostSearch::HostSearch(const DiscoveryKey& host_key, const std::optional<asio::ip::udp::endpoint>& last_known,
                       uint16_t discovery_port, const DiscoveryNonce& nonce)
    : host_key_(host_key), nonce_(nonce), ask_(make_ask(host_key, nonce)) {
    if (last_known) targets_.emplace_back(last_known->address(), discovery_port);
    targets_.emplace_back(asio::ip::address_v4::broadcast(), discovery_port);
    if (last_known && last_known->address().is_v4()) {
        auto bytes = last_known->address().to_v4().to_bytes();
        bytes[3] = 255;
        targets_.emplace_back(asio::ip::address_v4(bytes), discovery_port);
    }
}

void HostSearch::on_asks_sent(Clock::time_point now) {
    deadline_ = now + kWait;
}

void HostSearch::receive(ByteView datagram, const asio::ip::udp::endpoint& sender, Clock::time_point now) {
    if (done(now)) return;
    if (classify_address(sender.address()) == AddressScope::global) return;
    if (const auto port = consume_answer(host_key_, nonce_, datagram)) {
        result_ = asio::ip::udp::endpoint(sender.address(), *port);
    }
}

}  // namespace vorblen::net
