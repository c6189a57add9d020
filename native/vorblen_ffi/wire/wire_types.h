// The records and enumerations that cross the function table, with their fields in wire order.
// Enumerators keep the application's declaration order: the wire carries their index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vorblen_net/bytes.h"

namespace vorblen::ffi {

enum class Action : uint8_t {
    success = 0,
    error = 1,
    end_of_stream = 2,  // only on a stream sink's port
    panic = 3,
};

enum class HostNoticeKind : int32_t { paired = 0, pairing_failed = 1, chat = 2, call = 3 };
enum class RemoteCandidateKind : int32_t { ipv6_direct = 0, mapped_ipv4 = 1, manual = 2 };
enum class PortMapMethod : int32_t { direct = 0, pcp = 1, nat_pmp = 2, upnp = 3 };

// The reply to a host call.
struct ChatAnswer {
    uint16_t status = 0;
    std::string text;
    bool operator==(const ChatAnswer&) const = default;
};

// One item of a streamed chat.
struct ChatChunk {
    bool done = false;
    std::string content;
    std::string reasoning;
    std::optional<uint32_t> queued;
    uint16_t status = 0;
    std::string text;
    std::string error;
    bool operator==(const ChatChunk&) const = default;
};

// One event of a host server's notice stream.
struct HostNotice {
    HostNoticeKind kind = HostNoticeKind::paired;
    int64_t id = 0;
    net::Bytes device_key;
    std::string device_name;
    std::string detail;
    std::string method;
    std::string body;
    bool stream = false;
    bool operator==(const HostNotice&) const = default;
};

struct OnlineDevice {
    net::Bytes device_key;
    uint32_t value = 0;  // round-trip time in whole milliseconds
    bool operator==(const OnlineDevice&) const = default;
};

struct IdentityKeys {
    net::Bytes secret;  // PKCS#8 key document
    net::Bytes public_key;
    bool operator==(const IdentityKeys&) const = default;
};

// A sealed, signed address record; the signature follows the value on the wire.
struct RemoteSealed {
    net::Bytes public_key;
    int64_t seq = 0;
    net::Bytes value;
    net::Bytes signature;
    bool operator==(const RemoteSealed&) const = default;
};

struct RemoteCandidate {
    RemoteCandidateKind kind = RemoteCandidateKind::ipv6_direct;
    std::string address;
    bool operator==(const RemoteCandidate&) const = default;
};

// A byte string result whose producer writes it straight into the result message once the
// message has room for exactly `size` bytes; what the producer throws fails the call.
struct BytesInto {
    size_t size = 0;
    std::function<void(net::MutableByteView)> write;
};

struct RouterMapping {
    std::string external_address;
    PortMapMethod method = PortMapMethod::direct;
    uint32_t lifetime_secs = 0;
    bool operator==(const RouterMapping&) const = default;
};

}  // namespace vorblen::ffi
