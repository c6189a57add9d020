/*
 * Decides whether a signed item may be believed, where it is stored and which of two items wins.
 * Validation rebuilds the signing input from the item's own sequence and value, so changing either
 * breaks the signature.
 */
#include "vorblen_net/dht/mutable_item.h"

#include <algorithm>
#include <string>

#include "vorblen_net/crypto/sha1.h"

namespace vorblen::net {

Bytes mutable_item_signing_input(int64_t sequence, ByteView value) {
    const std::string head = "3:seqi" + std::to_string(sequence) + "e1:v" + std::to_string(value.size()) + ":";
    return concat({as_bytes(head), value});
}

bool is_valid_mutable_item(const MutableItem& item) {
    // These cheap limits come before the signature check; sequence 0 is allowed.
    if (item.value.empty() || item.value.size() > kMaxItemValue || item.sequence < 0) return false;
    return crypto::ed25519_verify(item.public_key, mutable_item_signing_input(item.sequence, item.value),
                                  item.signature);
}

NodeId mutable_item_target(const crypto::Ed25519PublicKey& public_key) {
    return crypto::sha1(public_key);
}

bool outranks(const MutableItem& candidate, const MutableItem& best) {
    if (candidate.sequence != best.sequence) return candidate.sequence > best.sequence;
    // Asks whether best sorts before candidate, so equal values give false and an identical item
    // never replaces best.
    return std::lexicographical_compare(best.value.begin(), best.value.end(), candidate.value.begin(),
                                        candidate.value.end());
}

}  // namespace vorblen::net
