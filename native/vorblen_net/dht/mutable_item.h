// BEP 44 mutable items without salt: what the host publishes (one signed address record) and
// what a lookup may believe. The item is signed elsewhere; this module only checks and ranks.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/dht/node_id.h"

namespace vorblen::net {

inline constexpr size_t kMaxItemValue = 1000;  // BEP 44's limit, applied to the value bytes

struct MutableItem {
    crypto::Ed25519PublicKey public_key{};
    int64_t sequence = 0;
    crypto::Ed25519Signature signature{};
    Bytes value;
    bool operator==(const MutableItem&) const = default;
};

// "3:seqi<seq>e1:v<len>:<value>": the bencoded members seq and v without their dictionary.
Bytes mutable_item_signing_input(int64_t sequence, ByteView value);

// Whether the item may be published or believed: a value of 1 to 1000 bytes, a sequence that is
// not negative, and a signature by the public key over the signing input.
bool is_valid_mutable_item(const MutableItem& item);

// Where the item lives in the DHT: SHA-1 of the public key.
NodeId mutable_item_target(const crypto::Ed25519PublicKey& public_key);

// Whether candidate beats best: a higher sequence, or the same sequence and a value that is
// greater bytewise (a longer value wins over its own prefix).
bool outranks(const MutableItem& candidate, const MutableItem& best);

}  // namespace vorblen::net
