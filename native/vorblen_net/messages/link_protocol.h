// Values both ends of the device link must agree on: the application protocols of the two routes
// and the application close codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorblen::net {

inline constexpr std::string_view kHomeAlpn = "vorblen/3";
inline constexpr std::string_view kRemoteAlpn = "h3";

// Application close codes, each with its reason text.
inline constexpr uint64_t kCloseBye = 0;  // "bye"
inline constexpr std::string_view kByeReason = "bye";
inline constexpr uint64_t kCloseRemoved = 1;        // "removed"
inline constexpr uint64_t kCloseNoIdentity = 2;     // "no identity"
inline constexpr uint64_t kClosePairingClosed = 3;  // "pairing closed"

}  // namespace vorblen::net
