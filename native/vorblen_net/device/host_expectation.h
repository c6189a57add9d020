// What a device expects of the host's key on one connection: the key it pinned when it paired,
// or, for pairing itself, any well-formed key (the pairing transcript authenticates it after
// the handshake). Immutable value; the check is pure and may run on any thread.
#pragma once

#include <cstdint>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"

namespace vorblen::net {

struct HostExpectation {
    enum class Kind : uint8_t { Pinned = 0, Pairing = 1 };

    Kind kind = Kind::Pinned;
    crypto::Ed25519PublicKey key{};  // meaningless with Pairing

    static HostExpectation pinned(const crypto::Ed25519PublicKey& host_key) { return {Kind::Pinned, host_key}; }
    static HostExpectation pairing() { return {Kind::Pairing, {}}; }

    // The host certificate check without the TLS around it: the certificate form rule, then
    // with Pinned the key must equal the pinned one byte for byte.
    bool accepts(ByteView end_entity, size_t intermediate_count) const;

    bool operator==(const HostExpectation&) const = default;
};

}  // namespace vorblen::net
