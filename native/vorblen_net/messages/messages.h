// The two message families of the device link: DeviceMessage (device to host) and HostMessage
// (host to device). Each message is one compact JSON object tagged by its "t" member that fills
// one frame payload. The writers produce one exact text per message; the readers accept any
// member order, ignore members a variant does not have, and refuse everything else.
//
// Bytes members (SPAKE2 messages, MACs, ML-KEM keys, ticket proofs) are held as the hexadecimal
// text that travels; the builders of a message call hex_encode, its users hex_decode, and they
// decide what an undecodable member means: the reader does not look inside texts.
//
// A read error is std::nullopt and carries no detail on purpose; callers turn it into
// NetError("protocol"). The codec holds no state, so any thread may call it at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorblen_net/bytes.h"
#include "vorblen_net/messages/refuse_reason.h"

namespace vorblen::net {

struct DeviceMessage {
    // Opens pairing.
    struct Pair {
        static constexpr std::string_view kTag = "pair";
        std::string spake;  // bytes: the device's 33-byte SPAKE2 message
        std::string name;   // as the device's user gave it; the host cleans it
        bool operator==(const Pair&) const = default;
    };
    struct PairConfirm {
        static constexpr std::string_view kTag = "pair_confirm";
        std::string mac;  // bytes: the device's 32-byte confirmation MAC
        bool operator==(const PairConfirm&) const = default;
    };
    struct Chat {
        static constexpr std::string_view kTag = "chat";
        std::string body;
        bool stream = false;  // wants partial messages while the answer grows
        bool queue = false;   // wants queued messages while the request waits
        bool operator==(const Chat&) const = default;
    };
    struct Ping {
        static constexpr std::string_view kTag = "ping";
        bool operator==(const Ping&) const = default;
    };
    // Opens a session of a paired device.
    struct Kem {
        static constexpr std::string_view kTag = "kem";
        std::string ek;                     // bytes: the ML-KEM-1024 encapsulation key, 1568 bytes
        std::optional<std::string> ticket;  // bytes: the 32-byte ticket proof; none without a ticket
        bool operator==(const Kem&) const = default;
    };
    struct Call {
        static constexpr std::string_view kTag = "call";
        std::string method;  // the host checks its form, not the reader
        std::string body;
        bool operator==(const Call&) const = default;
    };

    // Alternatives in declaration order: their indexes are the internal numbers 0 to 5.
    using Variant = std::variant<Pair, PairConfirm, Chat, Ping, Kem, Call>;
    Variant value;
    bool operator==(const DeviceMessage&) const = default;
};

struct HostMessage {
    struct PairReply {
        static constexpr std::string_view kTag = "pair_reply";
        std::string spake;  // bytes: the host's 33-byte SPAKE2 message
        std::string mac;    // bytes: the host's 32-byte confirmation MAC
        bool operator==(const PairReply&) const = default;
    };
    struct PairDone {
        static constexpr std::string_view kTag = "pair_done";
        bool operator==(const PairDone&) const = default;
    };
    // The final answer to a chat.
    struct Chat {
        static constexpr std::string_view kTag = "chat";
        uint16_t status = 0;
        std::string body;
        bool operator==(const Chat&) const = default;
    };
    struct Pong {
        static constexpr std::string_view kTag = "pong";
        bool operator==(const Pong&) const = default;
    };
    struct KemReply {
        static constexpr std::string_view kTag = "kem_reply";
        std::string ct;       // bytes: the ML-KEM-1024 ciphertext, 1568 bytes
        bool ticket = false;  // the host accepted the kem's ticket proof
        bool operator==(const KemReply&) const = default;
    };
    // Text added since the previous partial of the same chat; either may be empty.
    struct Partial {
        static constexpr std::string_view kTag = "partial";
        std::string content;
        std::string reasoning;
        bool operator==(const Partial&) const = default;
    };
    struct Queued {
        static constexpr std::string_view kTag = "queued";
        uint32_t position = 0;
        bool operator==(const Queued&) const = default;
    };
    struct CallReply {
        static constexpr std::string_view kTag = "call_reply";
        uint16_t status = 0;
        std::string body;
        bool operator==(const CallReply&) const = default;
    };
    struct Refused {
        static constexpr std::string_view kTag = "refused";
        RefuseReason reason = RefuseReason::BadRequest;
        bool operator==(const Refused&) const = default;
    };

    // Alternatives in declaration order: their indexes are the internal numbers 0 to 8.
    using Variant = std::variant<PairReply, PairDone, Chat, Pong, KemReply, Partial, Queued, CallReply, Refused>;
    Variant value;
    bool operator==(const HostMessage&) const = default;
};

// The frame payload for a message: compact JSON, members in their fixed order. Never fails.
Bytes device_message_write(const DeviceMessage& message);
Bytes host_message_write(const HostMessage& message);

// The message a whole frame payload holds, or nothing when the payload breaks any reading rule.
std::optional<DeviceMessage> device_message_read(ByteView payload);
std::optional<HostMessage> host_message_read(ByteView payload);

}  // namespace vorblen::net
