// The plain records and enumerations that cross the native boundary by value, with their fields in
// wire order (the codec reads and writes them top to bottom). Byte fields and texts are
// std::string: bytes as they are, texts as UTF-8.
//
// Records compare by content, field by field. None has a text form: they are never streamed to a
// log (IdentityKeys::secret is a private key). Enumerations have one, "PortMapMethod.natPmp".
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

namespace vorblen {

// The wire carries an enumeration as the i32 index of its value, in this declaration order.
enum class HostNoticeKind : int32_t { paired, pairingFailed, chat, call };
enum class RemoteCandidateKind : int32_t { ipv6Direct, mappedIpv4, manual };
enum class PortMapMethod : int32_t { direct, pcp, natPmp, upnp };
// `private_`: the value is named "private", which C++ reserves; its text form keeps the name.
enum class AddressScope : int32_t { loopback, linkLocal, private_, carrierNat, uniqueLocal, global, other };

// How many values each enumeration has: an index at or past it does not name one.
template <typename Enum>
inline constexpr int32_t kEnumCount = 0;
template <>
inline constexpr int32_t kEnumCount<HostNoticeKind> = 4;
template <>
inline constexpr int32_t kEnumCount<RemoteCandidateKind> = 3;
template <>
inline constexpr int32_t kEnumCount<PortMapMethod> = 4;
template <>
inline constexpr int32_t kEnumCount<AddressScope> = 7;

// The type's name, a dot and the value's name.
QString toString(HostNoticeKind value);
QString toString(RemoteCandidateKind value);
QString toString(PortMapMethod value);
QString toString(AddressScope value);
// The type's name alone, for error texts.
QString enumTypeName(HostNoticeKind);
QString enumTypeName(RemoteCandidateKind);
QString enumTypeName(PortMapMethod);
QString enumTypeName(AddressScope);

// The reply to a host call, and the result of a whole chat.
struct ChatAnswer {
    uint16_t status = 0;    // HTTP-like
    std::string text = {};  // JSON reply body
    bool operator==(const ChatAnswer&) const = default;
};

// One item of a streamed chat: a delta (pieces only), a queue item (`queued` present, even 0) or
// the final item (`done`, with `status` and `text`, or a non-empty `error`).
struct ChatChunk {
    bool done = false;
    std::string content = {};
    std::string reasoning = {};
    std::optional<uint32_t> queued = {};
    uint16_t status = 0;
    std::string text = {};
    std::string error = {};
    bool operator==(const ChatChunk&) const = default;
};

// One event of the host server's notice stream; which fields are filled depends on `kind`.
struct HostNotice {
    HostNoticeKind kind = HostNoticeKind::paired;
    int64_t id = 0;  // the request id to answer with (chat and call)
    std::string deviceKey = {};
    std::string deviceName = {};
    std::string detail = {};
    std::string method = {};
    std::string body = {};
    bool stream = false;
    bool operator==(const HostNotice&) const = default;
};

struct OnlineDevice {
    std::string deviceKey = {};
    uint32_t value = 0;  // round-trip time of its newest connection, whole milliseconds
    bool operator==(const OnlineDevice&) const = default;
};

struct IdentityKeys {
    std::string secret = {};  // PKCS#8 private key document: never logged
    std::string publicKey = {};
    bool operator==(const IdentityKeys&) const = default;
};

// A sealed, signed address record; the signature follows the value on the wire.
struct RemoteSealed {
    std::string publicKey = {};  // 32 bytes
    int64_t seq = 0;             // publication time in Unix seconds; higher is newer
    std::string value = {};
    std::string signature = {};  // 64 bytes
    bool operator==(const RemoteSealed&) const = default;
};

struct RemoteCandidate {
    RemoteCandidateKind kind = RemoteCandidateKind::ipv6Direct;
    std::string address = {};  // an IP literal with its port
    bool operator==(const RemoteCandidate&) const = default;
};

struct RouterMapping {
    std::string externalAddress = {};
    PortMapMethod method = PortMapMethod::direct;
    uint32_t lifetimeSecs = 0;
    bool operator==(const RouterMapping&) const = default;
};

// A handle as the library returns it: the id in its handle table and the native object's size,
// a memory-pressure hint only.
struct WireHandle {
    uint64_t id = 0;
    int32_t externalSize = 0;
    bool operator==(const WireHandle&) const = default;
};

}  // namespace vorblen
