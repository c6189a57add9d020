// Bodies of the table's DHT functions. The two asynchronous ones check their argument on the
// bridge's task before anything runs ("dht:record"; no node is started for a bad argument) and
// return the service call for the table to run on "vorblen-remote". A body that ends by anything
// but a NetError or a cancellation also stops and forgets the shared node, so that the next call
// builds a fresh one instead of reusing a node left in an unknown state; the table turns that
// ending into "dht:internal". dht_running and dht_stop answer on the calling thread.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "vorblen_ffi/wire/wire_types.h"
#include "vorblen_net/bytes.h"
#include "vorblen_net/dht/dht_service.h"
#include "vorblen_net/dht/mutable_item.h"
#include "vorblen_net/net_error.h"

namespace vorblen::ffi {

// The BEP 44 item of a record: "dht:record" unless the key has 32 bytes, the signature 64, the
// value 1 to 1000, the sequence is not negative and the signature verifies under the key over
// the item's signed form (no salt).
net::MutableItem dht_item_from_record(const RemoteSealed& record);
// A found item as the table returns it, field by field.
RemoteSealed dht_lookup_result(const net::MutableItem& item);

// Runs body; when it ends by anything but a NetError or a cancellation, the node slot is emptied
// before the failure goes on.
template <typename T>
asio::awaitable<T> forget_node_on_failure(asio::awaitable<T> body) {
    try {
        co_return co_await std::move(body);
    } catch (const net::NetError&) {
        throw;
    } catch (const asio::system_error& e) {
        if (e.code() != asio::error::operation_aborted) net::dht_stop();
        throw;
    } catch (...) {
        net::dht_stop();
        throw;
    }
}

namespace functions {

asio::awaitable<std::optional<RemoteSealed>> dht_lookup(net::Bytes key);
asio::awaitable<uint32_t> dht_publish(RemoteSealed record);
bool dht_running();
void dht_stop();

}  // namespace functions
}  // namespace vorblen::ffi
