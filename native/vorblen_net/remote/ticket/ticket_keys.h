// The remote route's key hierarchy: the host's master secret gives one ticket per paired device,
// and a ticket gives every key the route uses. Host and device derive the same keys from the same
// ticket without another exchange; replacing the master invalidates every ticket at once.
// Pure HKDF-SHA256 functions of their inputs, any thread. Results wipe themselves; inputs stay
// the caller's to wipe. Nothing is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/crypto/secret.h"

namespace vorblen::net {

inline constexpr size_t kRemoteKeySize = 32;
inline constexpr size_t kPublicKeySize = 32;

// A master, a ticket or a key derived from a ticket.
using RemoteKey = crypto::SecretArray<kRemoteKeySize>;
using RemoteKeyView = std::span<const uint8_t, kRemoteKeySize>;
// A raw Ed25519 identity public key.
using PublicKeyView = std::span<const uint8_t, kPublicKeySize>;

enum class VeilDirection { DeviceToHost, HostToDevice };

// The ticket of one device. NetError("remote", "ticket") when the master is not 32 bytes.
RemoteKey derive_ticket_key(ByteView master, PublicKeyView host_public_key, PublicKeyView device_public_key);

// Key of the ticket proof in the link handshake.
RemoteKey derive_session_psk(RemoteKeyView ticket);
// ChaCha20-Poly1305 key of the published address record.
RemoteKey record_seal_key(RemoteKeyView ticket);
// Signs the record of UTC day `day`; its public key is that day's DHT lookup key. `day` is the
// u64 of the signed day number's bits (see utc_day.h).
crypto::Ed25519KeyPair lookup_signing_key(RemoteKeyView ticket, uint64_t day);
crypto::Ed25519PublicKey lookup_public_key(RemoteKeyView ticket, uint64_t day);
// ChaCha20-Poly1305 key of the veil datagrams sent in that direction.
RemoteKey veil_direction_key(RemoteKeyView ticket, VeilDirection direction);

}  // namespace vorblen::net
