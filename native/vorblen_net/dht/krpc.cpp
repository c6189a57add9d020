/*
 * Builds outgoing queries as bencoded datagrams and reads incoming datagrams into a reply or an
 * error. Each writer fills an argument dictionary, wraps it with query() and serializes the
 * result. In the other direction krpc_response_read parses the datagram, picks read_reply or
 * read_error by the message kind, and passes on their refusal as its own. No state links the two
 * directions: the response carries its transaction back, and pairing it with a query is left to
 * the caller.
 */
#include "vorblen_net/dht/krpc.h"

#include <algorithm>
#include <limits>

#include "vorblen_net/dht/bencode.h"

namespace vorblen::net {
namespace {

// Keys are set in byte order (a, q, ro, t, y), the order bencoding requires of a dictionary.
Bencode query(std::string_view transaction, std::string_view name, Bencode arguments) {
    Bencode message = Bencode::dict();
    message.set("a", std::move(arguments));
    message.set("q", std::string(name));
    message.set("ro", int64_t{1});  // read-only: other nodes should not put us in their tables
    message.set("t", std::string(transaction));
    message.set("y", std::string("q"));
    return message;
}

Bencode arguments_with_target(const NodeId& own_id, const NodeId& target) {
    Bencode arguments = Bencode::dict();
    arguments.set("id", Bencode(own_id));
    arguments.set("target", Bencode(target));
    return arguments;
}

// An absent list gives no contacts, while a length that is not a multiple of 26 gives std::nullopt
// and makes read_reply refuse the whole reply: 52 bytes are two contacts, 27 are an error.
std::optional<std::vector<NodeEntry>> read_nodes(const std::string* compact) {
    std::vector<NodeEntry> nodes;
    if (compact == nullptr) return nodes;
    if (compact->size() % kCompactNodeSize != 0) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(compact->data());
    for (size_t at = 0; at < compact->size(); at += kCompactNodeSize) {
        NodeEntry node;
        std::copy_n(bytes + at, node.id.size(), node.id.begin());
        asio::ip::address_v4::bytes_type address;
        std::copy_n(bytes + at + 20, 4, address.begin());
        // The port is big-endian: bytes 0x1a 0xe1 give 0x1a00 | 0xe1 = 6881.
        const uint16_t port = static_cast<uint16_t>(bytes[at + 24] << 8 | bytes[at + 25]);
        const asio::ip::address_v4 ip(address);
        // Drops this contact alone; the others in the list are still used.
        if (port == 0 || ip.is_unspecified()) continue;
        node.endpoint = asio::ip::udp::endpoint(ip, port);
        nodes.push_back(node);
    }
    return nodes;
}

std::optional<MutableItem> read_item(const Bencode& r) {
    const auto* k = r.find_string("k");
    const auto* seq = r.find_int("seq");
    const auto* sig = r.find_string("sig");
    const auto* v = r.find_string("v");
    if (k == nullptr || seq == nullptr || sig == nullptr || v == nullptr) return std::nullopt;
    MutableItem item;
    // Sizes must match before the copies below, because std::copy writes as many bytes as the
    // source holds into fixed arrays.
    if (k->size() != item.public_key.size() || sig->size() != item.signature.size()) return std::nullopt;
    std::copy(k->begin(), k->end(), item.public_key.begin());
    std::copy(sig->begin(), sig->end(), item.signature.begin());
    item.sequence = *seq;
    item.value.assign(v->begin(), v->end());
    return item;
}

std::optional<KrpcResponse> read_reply(const Bencode& message, std::string transaction) {
    const auto* r = message.find("r");
    if (r == nullptr || r->as_dict() == nullptr) return std::nullopt;
    const auto* id = r->find_string("id");
    KrpcReply reply;
    if (id == nullptr || id->size() != reply.id.size()) return std::nullopt;
    std::copy(id->begin(), id->end(), reply.id.begin());
    auto nodes = read_nodes(r->find_string("nodes"));
    if (!nodes) return std::nullopt;
    reply.transaction = std::move(transaction);
    reply.nodes = std::move(*nodes);
    // Looked up with find rather than find_string, so that a token of another type refuses the
    // reply instead of passing for an absent one.
    if (const auto* token = r->find("token")) {
        if (token->as_string() == nullptr) return std::nullopt;
        reply.token = *token->as_string();
    }
    // An item that cannot be shaped leaves this empty without failing the reply, whose nodes and
    // token remain useful.
    reply.item = read_item(*r);
    return reply;
}

std::optional<KrpcResponse> read_error(const Bencode& message, std::string transaction) {
    const auto* e = message.find("e");
    const auto* list = e != nullptr ? e->as_list() : nullptr;
    if (list == nullptr || list->size() != 2) return std::nullopt;
    const auto* code = (*list)[0].as_int();
    const auto* text = (*list)[1].as_string();
    // The range is checked before the narrowing cast: 4294967296 would otherwise turn into code 0.
    if (code == nullptr || text == nullptr || *code < std::numeric_limits<int32_t>::min() ||
        *code > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return KrpcError{std::move(transaction), static_cast<int32_t>(*code), *text};
}

}  // namespace

std::optional<KrpcResponse> krpc_response_read(ByteView datagram) {
    const auto message = bencode_read(datagram);
    if (!message || message->as_dict() == nullptr) return std::nullopt;
    const auto* transaction = message->find_string("t");
    const auto* kind = message->find_string("y");
    if (transaction == nullptr || kind == nullptr) return std::nullopt;
    if (*kind == "r") return read_reply(*message, *transaction);
    if (*kind == "e") return read_error(*message, *transaction);
    return std::nullopt;
}

Bytes krpc_find_node_write(std::string_view transaction, const NodeId& own_id, const NodeId& target) {
    return bencode_write(query(transaction, "find_node", arguments_with_target(own_id, target)));
}

Bytes krpc_get_write(std::string_view transaction, const NodeId& own_id, const NodeId& target) {
    return bencode_write(query(transaction, "get", arguments_with_target(own_id, target)));
}

// The token is the one this node handed out in an earlier reply to get. The item goes out
// unchecked, so it should have passed is_valid_mutable_item before.
Bytes krpc_put_write(std::string_view transaction, const NodeId& own_id, std::string_view token,
                     const MutableItem& item) {
    Bencode arguments = Bencode::dict();
    arguments.set("id", Bencode(own_id));
    arguments.set("k", Bencode(item.public_key));
    arguments.set("seq", item.sequence);
    arguments.set("sig", Bencode(item.signature));
    arguments.set("token", std::string(token));
    arguments.set("v", Bencode(item.value));
    return bencode_write(query(transaction, "put", std::move(arguments)));
}

}  // namespace vorblen::net
