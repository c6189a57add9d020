/*
 * Turns the raw arguments of the DeviceConnection functions into typed ones and passes the work on
 * to the device link in net. The two connect functions check everything first and then return a
 * coroutine that dials and wraps the resulting link in a new handle. Calls, chats and closing take
 * the session out of the handle and run on that, while the accessors read the link directly.
 * Failed checks leave as NetError from the function itself, before any coroutine exists.
 */
#include "vorblen_ffi/api/net/device_connection_functions.h"

#include <algorithm>
#include <utility>

#include "vorblen_ffi/api/net/socket_address.h"
#include "vorblen_net/device/device_calls.h"
#include "vorblen_net/device/device_connection.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/net_error.h"

namespace vorblen::ffi {

// The address dialled (or the candidate that won the race) and the shared link.
class DeviceConnection {
public:
    explicit DeviceConnection(net::DeviceConnection link) : link_(std::move(link)) {}

    // This reference and the one from link() point into the object, so they hold only while the
    // caller keeps its shared pointer.
    const net::quic::Address& address() const { return link_.address(); }
    const net::DeviceConnection& link() const { return link_; }

private:
    net::DeviceConnection link_;
};

namespace {

// Accepts exactly the size of a RemoteKey; an empty ticket is refused like any other wrong length,
// with "remote:ticket".
net::RemoteKey ticket_argument(net::ByteView ticket) {
    net::RemoteKey key;
    if (ticket.size() != key.size()) throw net::NetError("remote", "ticket");
    std::copy(ticket.begin(), ticket.end(), key.begin());
    return key;
}

NewHandle<DeviceConnection> new_handle(net::DeviceConnection link) {
    return NewHandle<DeviceConnection>{std::make_shared<DeviceConnection>(std::move(link))};
}

// Takes its arguments by value because it runs after DeviceConnection_connect has returned, when
// references to that function's locals would dangle.
asio::awaitable<NewHandle<DeviceConnection>> connect(net::quic::Address target, net::IdentityKey identity,
                                                     net::crypto::Ed25519PublicKey host_key,
                                                     std::optional<net::RemoteKey> ticket) {
    co_return new_handle(co_await net::device_connect(target, std::move(identity), host_key, std::move(ticket)));
}

asio::awaitable<NewHandle<DeviceConnection>> connect_first(std::vector<net::quic::Address> targets,
                                                           net::IdentityKey identity,
                                                           net::crypto::Ed25519PublicKey host_key,
                                                           net::RemoteKey ticket) {
    co_return new_handle(
        co_await net::device_connect_first(std::move(targets), std::move(identity), host_key, std::move(ticket)));
}

// Owns the session for as long as it waits, so releasing the handle meanwhile does not take the
// link away.
asio::awaitable<ChatAnswer> call(std::shared_ptr<const net::DeviceSession> session, std::string method,
                                 std::string body) {
    net::ChatAnswer answer = co_await net::device_call(std::move(session), std::move(method), std::move(body));
    co_return ChatAnswer{answer.status, std::move(answer.body)};
}

// The fields are filled by position, so this list has to follow the order in which the wire
// ChatChunk declares them.
ChatChunk chunk_to_wire(net::ChatChunk chunk) {
    return ChatChunk{chunk.done,   std::move(chunk.content), std::move(chunk.reasoning), chunk.queue_position,
                     chunk.status, std::move(chunk.text),    std::move(chunk.error)};
}

}  // namespace

// The length is compared before copying, since std::copy would otherwise write past the array for
// a longer key.
net::crypto::Ed25519PublicKey host_public_key_argument(net::ByteView key) {
    net::crypto::Ed25519PublicKey out{};
    if (key.size() != out.size()) throw net::NetError("key", "public key must be 32 bytes");
    std::copy(key.begin(), key.end(), out.begin());
    return out;
}

namespace functions {

std::string DeviceConnection_address(std::shared_ptr<DeviceConnection> connection) {
    return net::format_socket_address(connection->address());
}

// Not coroutines themselves, here and below: the checks throw on the bridge's task, in order,
// before anything is handed to "vorblen-net".
asio::awaitable<ChatAnswer> DeviceConnection_call(std::shared_ptr<DeviceConnection> connection, std::string method,
                                                  std::string body) {
    // Only the session goes into the returned work; the handle's shared pointer is dropped when
    // this function returns.
    return call(connection->link().session(), std::move(method), std::move(body));
}

// Returns nothing to wait for. Each chunk is converted and added to the sink from within the
// callback, whose result tells start_chat_stream what add answered.
void DeviceConnection_chat_stream(std::shared_ptr<DeviceConnection> connection, std::string body, bool stream,
                                  std::shared_ptr<StreamSink> sink) {
    // The task holds the sink alone: its end of stream goes out right after the last item.
    net::start_chat_stream(
        connection->link().session(), std::move(body), stream,
        [sink = std::move(sink)](net::ChatChunk chunk) { return sink->add(chunk_to_wire(std::move(chunk))); });
}

asio::awaitable<void> DeviceConnection_close(std::shared_ptr<DeviceConnection> connection) {
    return net::device_close(connection->link().session());
}

asio::awaitable<NewHandle<DeviceConnection>> DeviceConnection_connect(net::Bytes identity, std::string address,
                                                                      net::Bytes host_key,
                                                                      std::optional<net::Bytes> ticket) {
    // The order of these checks decides which error is reported when several arguments are bad:
    // identity, address, host key, then ticket.
    net::IdentityKey key_pair = net::identity_from_pkcs8(identity);
    const net::quic::Address target = net::parse_socket_address_argument(address);
    const net::crypto::Ed25519PublicKey pinned = host_public_key_argument(host_key);
    std::optional<net::RemoteKey> offered;
    // An absent ticket stays absent, whereas one that is present but empty goes through the check
    // and fails.
    if (ticket) offered = ticket_argument(*ticket);
    return connect(target, std::move(key_pair), pinned, std::move(offered));
}

asio::awaitable<NewHandle<DeviceConnection>> DeviceConnection_connect_first(net::Bytes identity,
                                                                            std::vector<std::string> addresses,
                                                                            net::Bytes host_key, net::Bytes ticket) {
    net::IdentityKey key_pair = net::identity_from_pkcs8(identity);
    const net::crypto::Ed25519PublicKey pinned = host_public_key_argument(host_key);
    std::vector<net::quic::Address> targets;
    // Dropping bad candidates keeps the order of the rest. With "x" and one good address, one
    // target is left; with none left, the empty list goes on to device_connect_first.
    for (const auto& text : addresses) {
        try {
            targets.push_back(net::parse_socket_address_argument(text));
        } catch (const net::NetError&) {
            // A candidate that does not parse is simply not tried.
        }
    }
    // Checked after the addresses, yet still before dialling, so a bad ticket is reported even
    // when no address could be parsed.
    net::RemoteKey required = ticket_argument(ticket);
    return connect_first(std::move(targets), std::move(key_pair), pinned, std::move(required));
}

bool DeviceConnection_is_closed(std::shared_ptr<DeviceConnection> connection) {
    return connection->link().is_closed();
}

uint8_t DeviceConnection_layers(std::shared_ptr<DeviceConnection> connection) {
    return connection->link().layers();
}

uint32_t DeviceConnection_rtt_ms(std::shared_ptr<DeviceConnection> connection) {
    return connection->link().rtt_ms();
}

}  // namespace functions
}  // namespace vorblen::ffi
