#include "vorblen_net/seal/ticket_proof.h"

#include <string_view>

#include "vorblen_net/crypto/kdf.h"
#include "vorblen_net/crypto/secret.h"

namespace vorblen::net {
namespace {

// Ours to choose, the same on host and device, used for nothing else; its length is fixed.
constexpr std::string_view kProofLabel = "vorblen ticket proof v1";
static_assert(kProofLabel.size() == 23);

}  // namespace

TicketProof ticket_proof(KeyMaterialView session_psk, KeyMaterialView ticket_exporter, PublicKeyView host_public_key,
                         PublicKeyView device_public_key) {
    return crypto::hmac_sha256(session_psk,
                               {as_bytes(kProofLabel), ticket_exporter, host_public_key, device_public_key});
}

bool ticket_proof_verify(KeyMaterialView session_psk, KeyMaterialView ticket_exporter, PublicKeyView host_public_key,
                         PublicKeyView device_public_key, ByteView proof) {
    const TicketProof expected = ticket_proof(session_psk, ticket_exporter, host_public_key, device_public_key);
    return crypto::equal_ct(expected, proof);
}

}  // namespace vorblen::net
