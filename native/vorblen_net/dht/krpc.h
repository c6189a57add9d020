// KRPC messages (BEP 5) of a read-only client (BEP 43): the queries it sends, find_node to a
// bootstrap router whose id it does not know yet and BEP 44's get and put, and the two kinds of
// answer it reads. Queries from other nodes are never decoded: a read-only node answers none.
//
// The reader checks every field it uses and gives std::nullopt for anything malformed, so the
// caller drops the datagram. A found item is only shaped, never verified here.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorblen_net/bytes.h"
#include "vorblen_net/dht/mutable_item.h"
#include "vorblen_net/dht/node_id.h"

namespace vorblen::net {

inline constexpr size_t kCompactNodeSize = 26;  // id, IPv4 address, port

struct KrpcReply {
    std::string transaction;
    NodeId id{};
    std::vector<NodeEntry> nodes;  // only contacts that can be sent to: no port 0, no 0.0.0.0
    std::optional<std::string> token;
    // Present when k, seq, sig and a byte-string v came along with the sizes of an item.
    std::optional<MutableItem> item;
};

struct KrpcError {
    std::string transaction;
    int32_t code = 0;
    std::string message;
};

using KrpcResponse = std::variant<KrpcReply, KrpcError>;

std::optional<KrpcResponse> krpc_response_read(ByteView datagram);

Bytes krpc_find_node_write(std::string_view transaction, const NodeId& own_id, const NodeId& target);
Bytes krpc_get_write(std::string_view transaction, const NodeId& own_id, const NodeId& target);
// Without cas and salt: a put that replaces whatever older item a node holds.
Bytes krpc_put_write(std::string_view transaction, const NodeId& own_id, std::string_view token,
                     const MutableItem& item);

}  // namespace vorblen::net
