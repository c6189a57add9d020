// SPAKE2 in symmetric mode over the prime-order subgroup of Ed25519, the key exchange behind
// pairing. Both sides play the same role, so either may send first and both messages have one
// form: the byte 0x53 then the compressed point x·G + w·S.
//
//   w   = SHA-512(lp(identity) || lp(password)) mod L, password = the canonical code's UTF-8
//   S   = the first SHA-256(kSpake2ElementSeed || counter, u32 big-endian) from counter 0 that
//         is a canonical encoding of a point of the prime-order subgroup (no one knows its log)
//   K   = x·(Y − w·S), Y the peer's point
//   key = SHA-256(lp(identity) || lp(lower message) || lp(higher message) || lp(K) || lp(w))
//
// lp(v) is v's length as 8 bytes big-endian, then v; the messages are ordered bytewise so both
// sides hash the same text. The identity is kPairingLabel on both sides.
//
// Pure apart from the random scalar; a Spake2State belongs to one exchange and one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/secret.h"

namespace vorblen::net {

// Fixed by the wire.
inline constexpr uint8_t kSpake2Side = 0x53;
inline constexpr size_t kSpake2MessageSize = 33;
// Ours, the same on host and device; changing either breaks pairing with older builds.
inline constexpr std::string_view kPairingLabel = "vorblen-pair-v1";
inline constexpr std::string_view kSpake2ElementSeed = "vorblen-pair-v1 element S";

using Spake2Message = std::array<uint8_t, kSpake2MessageSize>;
using PairingKey = crypto::SecretArray<32>;

// One side's secret half between start and finish: the scalar x, the password scalar w and the
// message we sent. Move-only; wiped when destroyed or moved from; finish consumes it.
class Spake2State {
public:
    Spake2State(Spake2State&& other) noexcept;
    Spake2State& operator=(Spake2State&& other) noexcept;
    Spake2State(const Spake2State&) = delete;
    Spake2State& operator=(const Spake2State&) = delete;
    ~Spake2State();

private:
    friend struct Spake2Access;
    Spake2State() = default;

    crypto::SecretArray<32> scalar_;
    crypto::SecretArray<32> password_scalar_;
    Spake2Message message_{};
    bool live_ = false;  // false once finished or moved from
};

struct Spake2Start {
    Spake2State state;
    Spake2Message message;  // to send to the other side
};

// Normalises the code, draws a fresh scalar from the system random source and makes our message.
// Throws NetError("refused", "wrong_code") when the code is empty once normalised (no window
// opens for one, so it can never be right, and an empty password must never be used) and
// NetError("random") when the random source fails.
Spake2Start pairing_spake2_start(std::string_view code);

// The same with a fixed scalar (32 bytes little-endian, already reduced, not zero), so that tests
// can compare messages and keys with another implementation.
Spake2Start pairing_spake2_start_with_scalar_ForTesting(std::string_view code, ByteView scalar);

// The pairing key, or nothing when the peer's message is not 33 bytes, does not begin with 0x53,
// or does not hold a valid point of the group (including the peer sending w·S, which would make
// K the identity). Every failure means the same to callers: a wrong code. Throws NetError
// ("internal") only when given a state that was already used.
std::optional<PairingKey> pairing_spake2_finish(Spake2State state, ByteView peer_message);

}  // namespace vorblen::net
