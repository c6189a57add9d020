// The proof that a device holds a remote ticket, made inside one TLS session: an HMAC keyed with
// the ticket's session PSK over that session's ticket exporter value and both identity keys, so
// a proof seen on one connection is worth nothing on another. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>

#include "vorblen_net/bytes.h"
#include "vorblen_net/seal/channel_keys.h"

namespace vorblen::net {

using TicketProof = std::array<uint8_t, 32>;

// ticket_exporter: the session's "EXPORTER-vorblen-ticket-v1" value.
TicketProof ticket_proof(KeyMaterialView session_psk, KeyMaterialView ticket_exporter, PublicKeyView host_public_key,
                         PublicKeyView device_public_key);

// Constant-time; a proof of any length but 32 bytes, the empty one included, does not match.
bool ticket_proof_verify(KeyMaterialView session_psk, KeyMaterialView ticket_exporter, PublicKeyView host_public_key,
                         PublicKeyView device_public_key, ByteView proof);

}  // namespace vorblen::net
