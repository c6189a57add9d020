// The remote-route operations the host's and device's application call (through the bridge):
// a new master secret, a device's ticket, and the DHT lookup keys of today and yesterday.
// Argument lengths are checked here, because the bridge passes byte strings of any length.
// Synchronous, stateless, any thread.
#pragma once

#include <array>
#include <cstdint>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"

namespace vorblen::net {

// 32 bytes from the system's random source; NetError("internal", "random") when it fails.
RemoteKey remote_new_master();

// The ticket the host issues to one device; NetError("remote", "ticket") unless all three are 32 bytes.
RemoteKey remote_ticket(ByteView master, ByteView host_public_key, ByteView device_public_key);

// Lookup keys of the UTC day of `now` (first) and of the day before: a record sealed yesterday
// may still be live. NetError("remote", "ticket") unless the ticket is 32 bytes.
std::array<crypto::Ed25519PublicKey, 2> remote_lookup_keys(ByteView ticket, int64_t now);

}  // namespace vorblen::net
