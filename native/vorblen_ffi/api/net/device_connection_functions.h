// The device side of the function table: the bodies of the nine functions on the DeviceConnection
// handle. The bodies check and convert arguments in a fixed order, then hand the
// network work (dialling, the race, calls, chats, closing) to the device link of vorblen_net; no
// datagram leaves before every check has passed.
//
// A DeviceConnection is built once and only read afterwards, so any number of calls, chats and
// accessors may use one at the same time. The link it holds outlives the handle while a call,
// close or chat still runs on it. The asynchronous bodies return the work for the table to run
// on "vorblen-net"; the accessors read on the calling thread and never touch the network.
//
// The object itself is defined in the .cpp only: the table passes it by shared reference, and
// keeping the link's headers out of here keeps them out of the table's translation unit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vorblen_ffi/handles/handles.h"
#include "vorblen_ffi/handles/stream_sink.h"
#include "vorblen_ffi/wire/wire_types.h"
#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"

namespace vorblen::ffi {

// The host key argument of the device and discovery functions: "key:public key must be 32 bytes"
// for any other length.
net::crypto::Ed25519PublicKey host_public_key_argument(net::ByteView key);

namespace functions {

std::string DeviceConnection_address(std::shared_ptr<DeviceConnection> connection);
asio::awaitable<ChatAnswer> DeviceConnection_call(std::shared_ptr<DeviceConnection> connection, std::string method,
                                                  std::string body);
// Starts the chat and returns: its items, a failure included, go to the sink, and the sink's end
// of stream follows the last one.
void DeviceConnection_chat_stream(std::shared_ptr<DeviceConnection> connection, std::string body, bool stream,
                                  std::shared_ptr<StreamSink> sink);
asio::awaitable<void> DeviceConnection_close(std::shared_ptr<DeviceConnection> connection);
asio::awaitable<NewHandle<DeviceConnection>> DeviceConnection_connect(net::Bytes identity, std::string address,
                                                                      net::Bytes host_key,
                                                                      std::optional<net::Bytes> ticket);
asio::awaitable<NewHandle<DeviceConnection>> DeviceConnection_connect_first(net::Bytes identity,
                                                                            std::vector<std::string> addresses,
                                                                            net::Bytes host_key, net::Bytes ticket);
bool DeviceConnection_is_closed(std::shared_ptr<DeviceConnection> connection);
uint8_t DeviceConnection_layers(std::shared_ptr<DeviceConnection> connection);
uint32_t DeviceConnection_rtt_ms(std::shared_ptr<DeviceConnection> connection);

}  // namespace functions
}  // namespace vorblen::ffi
