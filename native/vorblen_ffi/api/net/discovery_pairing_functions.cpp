/*
 * Turns the raw bytes and text of a host search or a pairing into typed keys and addresses, then
 * passes them to an inner coroutine that awaits vorblen_net and converts its result back to text
 * or bytes. The outer functions parse as soon as they are called, while an inner coroutine starts
 * only when its awaitable is run. A bad argument therefore throws before a coroutine has been
 * made.
 */
#include "vorblen_ffi/api/net/discovery_pairing_functions.h"

#include <utility>

#include "vorblen_ffi/api/net/device_connection_functions.h"
#include "vorblen_ffi/api/net/socket_address.h"
#include "vorblen_net/device/pairing_client.h"
#include "vorblen_net/discovery/find_host.h"
#include "vorblen_net/identity/identity_key.h"

namespace vorblen::ffi::functions {
namespace {

// Parameters are taken by value so that they live in the coroutine's frame; references to the
// caller's locals would dangle by the time it runs.
asio::awaitable<std::optional<std::string>> search(net::DiscoveryKey key, net::quic::Address last_known,
                                                   uint16_t discovery_port) {
    const auto found = co_await net::find_host(key, last_known, discovery_port);
    if (!found) co_return std::nullopt;
    co_return net::format_socket_address(*found);
}

asio::awaitable<net::Bytes> pair(net::IdentityKey identity, net::quic::Address host, std::string code,
                                 std::string device_name) {
    const auto key = co_await net::pair_with_host(std::move(identity), host, std::move(code), std::move(device_name));
    co_return net::Bytes(key.begin(), key.end());
}

}  // namespace

// Not coroutines themselves: the checks throw on the bridge's task, in order, before anything is
// handed to "vorblen-net".
asio::awaitable<std::optional<std::string>> find_host(net::Bytes host_key, std::string last_address,
                                                      uint16_t discovery_port) {
    // The key goes first: a 33-byte key with the address "nowhere" is reported as a key error.
    const net::DiscoveryKey key = host_public_key_argument(host_key);
    const net::quic::Address last_known = net::parse_socket_address_argument(last_address);
    return search(key, last_known, discovery_port);
}

asio::awaitable<net::Bytes> pair_with_host(net::Bytes identity, std::string host_address, std::string code,
                                           std::string device_name) {
    net::IdentityKey key_pair = net::identity_from_pkcs8(identity);
    const net::quic::Address host = net::parse_socket_address_argument(host_address);
    return pair(std::move(key_pair), host, std::move(code), std::move(device_name));
}

}  // namespace vorblen::ffi::functions
