// Why a host refuses the request of a stream. The name is both the wire value of a refused
// message's "reason" and the word the application sees behind "refused:" on the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorblen::net {

// Declaration order gives the internal numbers 0 to 6.
enum class RefuseReason : uint8_t {
    NotPaired,
    PairingClosed,
    WrongCode,
    Full,
    Unavailable,
    BadRequest,
    Ticket,
};

inline constexpr RefuseReason kAllRefuseReasons[] = {
    RefuseReason::NotPaired,   RefuseReason::PairingClosed, RefuseReason::WrongCode, RefuseReason::Full,
    RefuseReason::Unavailable, RefuseReason::BadRequest,    RefuseReason::Ticket,
};

// "not_paired", "pairing_closed", ...
std::string_view refuse_reason_name(RefuseReason reason);

// The reason of that exact name (case counts), or nothing.
std::optional<RefuseReason> refuse_reason_from_name(std::string_view name);

}  // namespace vorblen::net
