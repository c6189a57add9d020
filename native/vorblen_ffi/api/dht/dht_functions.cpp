/*
 * Converts records between their wire form and the DHT service's items, and starts lookups and
 * publishes on the shared node. Input is copied into fixed-size fields and checked first; only
 * then is the service call created and wrapped in forget_node_on_failure. Results travel back
 * through dht_lookup_result, with an empty optional for a key that was not found.
 */
#include "vorblen_ffi/api/dht/dht_functions.h"

#include <algorithm>
#include <utility>

namespace vorblen::ffi {
namespace {

// Takes the key by value: the caller's local copy is gone by the time this coroutine runs.
asio::awaitable<std::optional<RemoteSealed>> look_up(net::crypto::Ed25519PublicKey key) {
    const auto item = co_await net::dht_lookup(key);
    if (!item) co_return std::nullopt;
    co_return dht_lookup_result(*item);
}

}  // namespace

net::MutableItem dht_item_from_record(const RemoteSealed& record) {
    net::MutableItem item;
    // Sizes come first because the targets are fixed arrays: copying a 33-byte key into 32 bytes
    // would write past the end.
    if (record.public_key.size() != item.public_key.size() || record.signature.size() != item.signature.size()) {
        throw net::NetError("dht", "record");
    }
    std::copy(record.public_key.begin(), record.public_key.end(), item.public_key.begin());
    std::copy(record.signature.begin(), record.signature.end(), item.signature.begin());
    item.sequence = record.seq;
    item.value = record.value;
    if (!net::is_valid_mutable_item(item)) throw net::NetError("dht", "record");
    return item;
}

RemoteSealed dht_lookup_result(const net::MutableItem& item) {
    return RemoteSealed{net::Bytes(item.public_key.begin(), item.public_key.end()), item.sequence, item.value,
                        net::Bytes(item.signature.begin(), item.signature.end())};
}

namespace functions {

// Not coroutines themselves: the check throws here, on the bridge's task, before anything is
// handed to "vorblen-remote".
asio::awaitable<std::optional<RemoteSealed>> dht_lookup(net::Bytes key) {
    net::crypto::Ed25519PublicKey lookup_key{};
    if (key.size() != lookup_key.size()) throw net::NetError("dht", "record");
    std::copy(key.begin(), key.end(), lookup_key.begin());
    return forget_node_on_failure(look_up(lookup_key));
}

asio::awaitable<uint32_t> dht_publish(RemoteSealed record) {
    return forget_node_on_failure(net::dht_publish(dht_item_from_record(record)));
}

bool dht_running() {
    return net::dht_running();
}

void dht_stop() {
    net::dht_stop();
}

}  // namespace functions
}  // namespace vorblen::ffi
