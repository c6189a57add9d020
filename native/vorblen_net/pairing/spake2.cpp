/*
 * Runs one side of a password-based key exchange on Ed25519 points. Starting turns the typed code
 * into the scalar w, blinds x·G with w·S and keeps x, w and the sent message in a move-only state.
 * Finishing consumes that state, takes the blinding off the peer's point and hashes the shared
 * point, both messages and w into the key. A wrong code is not detected here: it gives a different
 * key, which shows once the MACs are compared.
 */
#include "vorblen_net/pairing/spake2.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <sodium.h>

#include "vorblen_net/crypto/hash.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/messages/refuse_reason.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/pairing/pairing_code.h"

namespace vorblen::net {

using crypto::SecretArray;

using Point = std::array<uint8_t, crypto_core_ed25519_BYTES>;

// Spake2State names this struct as its only friend, so the free functions here can build and read
// a state while callers can only move or destroy one.
struct Spake2Access {
    static Spake2State make() { return Spake2State(); }
    static auto& scalar(Spake2State& s) { return s.scalar_; }
    static auto& password_scalar(Spake2State& s) { return s.password_scalar_; }
    static auto& message(Spake2State& s) { return s.message_; }
    static bool& live(Spake2State& s) { return s.live_; }
};

namespace {

// Filled from the last byte back: 33 becomes seven zero bytes and then 0x21. The prefixes fix the
// field boundaries in the hashes, so "ab" then "c" can't hash like "a" then "bc".
std::array<uint8_t, 8> length_prefix(size_t n) {
    std::array<uint8_t, 8> out{};
    for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<uint8_t>(n & 0xff);
    return out;
}

void password_scalar(std::string_view password, SecretArray<32>& out) {
    const auto label_length = length_prefix(kPairingLabel.size());
    const auto password_length = length_prefix(password.size());
    auto digest = crypto::sha512({label_length, as_bytes(kPairingLabel), password_length, as_bytes(password)});
    // Reducing 64 bytes rather than 32 modulo the group order leaves only a negligible bias in w.
    crypto_core_ed25519_scalar_reduce(out.data(), digest.data());
    crypto::wipe(digest);
}

// Try-and-increment from a public seed: the element is fixed, and its discrete logarithm is
// unknown to everyone, which is what keeps a passive observer from testing passwords.
Point make_element_s() {
    // About one candidate in sixteen passes: roughly half decode to a curve point, and one in
    // eight of those is in the prime-order subgroup. Both sides must count from 0 to stop at the
    // same point.
    for (uint32_t counter = 0;; ++counter) {
        const uint8_t counter_bytes[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                                          static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        const auto candidate = crypto::sha256({as_bytes(kSpake2ElementSeed), counter_bytes});
        if (crypto_core_ed25519_is_valid_point(candidate.data()) == 1) {
            Point point;
            std::copy(candidate.begin(), candidate.end(), point.begin());
            return point;
        }
    }
}

const Point& element_s() {
    // The search runs once, on first use; C++ makes concurrent first callers wait until it is
    // done.
    static const Point s = make_element_s();
    return s;
}

Spake2Start start_with(std::string_view code, const SecretArray<32>& scalar) {
    crypto::ensure_initialised();
    const std::string password = pairing_code_normalize(code);
    if (password.empty()) throw NetError("refused", std::string(refuse_reason_name(RefuseReason::WrongCode)));

    Spake2State state = Spake2Access::make();
    Spake2Access::scalar(state) = scalar;
    password_scalar(password, Spake2Access::password_scalar(state));

    // Both summands stay in wiping arrays: w·S could be matched offline against guessed codes, and
    // either one undoes the blinding. Only the sum is sent.
    SecretArray<32> x_g;
    SecretArray<32> w_s;
    Point sum;
    // Each step fails only for a zero scalar or an identity result: never for a random x or a
    // hashed w, short of a 2^-250 accident.
    if (crypto_scalarmult_ed25519_base_noclamp(x_g.data(), Spake2Access::scalar(state).data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(w_s.data(), Spake2Access::password_scalar(state).data(),
                                          element_s().data()) != 0 ||
        crypto_core_ed25519_add(sum.data(), x_g.data(), w_s.data()) != 0) {
        throw NetError("internal", "spake2 start");
    }
    auto& message = Spake2Access::message(state);
    message[0] = kSpake2Side;
    std::copy(sum.begin(), sum.end(), message.begin() + 1);
    Spake2Access::live(state) = true;
    const Spake2Message out = message;
    return Spake2Start{std::move(state), out};
}

}  // namespace

// Copying leaves the source's scalars in place, so they are wiped by hand. Clearing the source's
// live_ makes a later finish on it throw instead of computing with wiped scalars.
Spake2State::Spake2State(Spake2State&& other) noexcept
    : scalar_(other.scalar_),
      password_scalar_(other.password_scalar_),
      message_(other.message_),
      live_(std::exchange(other.live_, false)) {
    crypto::wipe(other.scalar_);
    crypto::wipe(other.password_scalar_);
}

Spake2State& Spake2State::operator=(Spake2State&& other) noexcept {
    // Without this check a self-move would wipe the only copy of the scalars yet leave live_ true,
    // since exchange returns the old value and it is assigned straight back.
    if (this != &other) {
        scalar_ = other.scalar_;
        password_scalar_ = other.password_scalar_;
        message_ = other.message_;
        live_ = std::exchange(other.live_, false);
        crypto::wipe(other.scalar_);
        crypto::wipe(other.password_scalar_);
    }
    return *this;
}

Spake2State::~Spake2State() = default;  // the SecretArrays wipe themselves

Spake2Start pairing_spake2_start(std::string_view code) {
    SecretArray<64> wide;
    SecretArray<32> scalar;
    // Zero is redrawn because 0·G is the identity, which start_with would report as an internal
    // error.
    do {
        crypto::fill_random(wide);
        crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
    } while (sodium_is_zero(scalar.data(), scalar.size()) == 1);
    return start_with(code, scalar);
}

Spake2Start pairing_spake2_start_with_scalar_ForTesting(std::string_view code, ByteView scalar) {
    SecretArray<32> fixed;
    if (scalar.size() != fixed.size()) throw NetError("internal", "scalar must be 32 bytes");
    std::copy(scalar.begin(), scalar.end(), fixed.begin());
    return start_with(code, fixed);
}

// The state comes by value: the move marks the caller's object as used before the body runs, and
// the scalars held here are wiped on each way out.
std::optional<PairingKey> pairing_spake2_finish(Spake2State state, ByteView peer_message) {
    if (!Spake2Access::live(state)) throw NetError("internal", "spake2 state used twice");
    Spake2Access::live(state) = false;
    // The length is tested first, so byte 0 is not read from an empty message.
    if (peer_message.size() != kSpake2MessageSize || peer_message[0] != kSpake2Side) return std::nullopt;
    const ByteView peer_point = peer_message.subspan(1);
    crypto::ensure_initialised();
    // Canonical, on the curve, not of small order, in the prime-order subgroup.
    if (crypto_core_ed25519_is_valid_point(peer_point.data()) != 1) return std::nullopt;

    // With one code on both sides, Y − w·S is y·G and shared is x·y·G, which the peer reaches as
    // y·x·G. With different codes a multiple of S is left over and the two sides end on different
    // points.
    SecretArray<32> w_s;
    SecretArray<32> unblinded;
    SecretArray<32> shared;
    if (crypto_scalarmult_ed25519_noclamp(w_s.data(), Spake2Access::password_scalar(state).data(),
                                          element_s().data()) != 0 ||
        crypto_core_ed25519_sub(unblinded.data(), peer_point.data(), w_s.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(shared.data(), Spake2Access::scalar(state).data(), unblinded.data()) != 0) {
        return std::nullopt;  // the peer sent w·S: K would be the identity
    }

    const ByteView own = Spake2Access::message(state);
    // Each side calls a different message its own, so bytewise order decides which is hashed
    // first. Equal messages give the same text either way.
    const bool own_first = std::memcmp(own.data(), peer_message.data(), kSpake2MessageSize) < 0;
    const ByteView lower = own_first ? own : peer_message;
    const ByteView higher = own_first ? peer_message : own;
    const auto label_length = length_prefix(kPairingLabel.size());
    const auto message_length = length_prefix(kSpake2MessageSize);
    const auto point_length = length_prefix(shared.size());
    auto digest = crypto::sha256({label_length, as_bytes(kPairingLabel), message_length, lower, message_length, higher,
                                  point_length, shared, point_length, Spake2Access::password_scalar(state)});
    PairingKey key;
    std::copy(digest.begin(), digest.end(), key.begin());
    crypto::wipe(digest);
    return key;
}

}  // namespace vorblen::net
