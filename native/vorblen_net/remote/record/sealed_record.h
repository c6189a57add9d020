// An address record as it travels: encrypted under the ticket's record key and signed as a
// BEP 44 mutable item (no salt) by the ticket's key of the UTC day of its sequence number, so
// that only the host and the one device holding the ticket can read it, and the public DHT key
// it lives under changes every day.
//
// Opening checks, in this order, stopping at the first failure: the day key and the signature,
// the sequence against the last accepted one, the decryption, the plaintext layout, the expiry.
// A forged or replayed item is therefore refused before anything is decrypted.
// Not guaranteed: that an item is the newest one; the caller keeps the last accepted sequence.
// Pure apart from the nonce drawn when sealing; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorblen_net/bytes.h"
#include "vorblen_net/remote/record/remote_record.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"

namespace vorblen::net {

// Fixed by the wire: nonce (12) || ciphertext (220) || tag (16).
inline constexpr size_t kSealedValueSize = 248;
inline constexpr size_t kSignatureSize = 64;

// A sealed, signed record with its fields in the order the bridge carries them (the value
// before the signature). Lengths are whatever arrived; opening checks them.
struct RemoteSealed {
    Bytes public_key;
    int64_t seq = 0;  // the host's Unix time at sealing
    Bytes value;
    Bytes signature;
    bool operator==(const RemoteSealed&) const = default;
};

// What BEP 44 signs for an item without salt: "3:seqi<seq>e1:v<length>:<value>".
Bytes bep44_signing_input(int64_t seq, ByteView value);

// refuse(sealed) when the random source or the cipher fails, refuse(format) for more than 8
// entries.
RemoteSealed remote_record_seal(RemoteKeyView ticket, const RemoteRecord& record, int64_t seq);

// The entries of a record that passes every check, in record order, unfiltered. A negative `now`
// counts as 0. Throws through refuse() with the first failing check.
std::vector<RecordEntry> remote_record_open(RemoteKeyView ticket, const RemoteSealed& sealed, int64_t now,
                                            std::optional<int64_t> last_accepted);

}  // namespace vorblen::net
