/*
 * Seals an address record into a signed item and opens one again. Sealing encrypts the written
 * record under the ticket's record key behind a fresh nonce, then signs sequence and value with
 * the key of the sequence's UTC day. Opening goes the other way: it checks key, signature and
 * sequence before it decrypts, then layout and expiry. Both directions share record_aad and
 * bep44_signing_input, so a change to either makes items sealed earlier unreadable. Nothing is
 * kept between calls.
 */
#include "vorblen_net/remote/record/sealed_record.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/crypto/secret.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/remote/ticket/utc_day.h"

namespace vorblen::net {
namespace {

// Fixed by the wire.
constexpr std::string_view kAadLabel = "vorblen/remote/record/v1";
constexpr size_t kNonceSize = crypto::kAeadNonceSize;
// Label, public key and big-endian sequence: 24 + 32 + 8 = 64 bytes.
constexpr size_t kAadSize = 24 + kPublicKeySize + 8;
static_assert(kAadLabel.size() == 24);
static_assert(kSealedValueSize == kNonceSize + kRecordSize + crypto::kAeadTagSize);

using RecordPlaintext = crypto::SecretArray<kRecordSize>;

// The day is the u64 of the signed day number's bits, as the key derivation takes it.
uint64_t day_of(int64_t seq) {
    return static_cast<uint64_t>(utc_day_number(seq));
}

// Binds the ciphertext to the item's key and sequence: an item moved to another key or
// sequence does not decrypt even with a valid signature.
std::array<uint8_t, kAadSize> record_aad(ByteView public_key, int64_t seq) {
    std::array<uint8_t, kAadSize> aad{};
    auto out = std::copy(kAadLabel.begin(), kAadLabel.end(), aad.begin());
    out = std::copy(public_key.begin(), public_key.end(), out);
    const auto bits = static_cast<uint64_t>(seq);
    for (size_t i = 0; i < 8; ++i) *out++ = static_cast<uint8_t>(bits >> (56 - 8 * i));
    return aad;
}

}  // namespace

// The bencoded seq and v fields without an enclosing dictionary. Sequence 1000 with a 248-byte
// value gives "3:seqi1000e1:v248:" followed by the raw value.
Bytes bep44_signing_input(int64_t seq, ByteView value) {
    const std::string head = "3:seqi" + std::to_string(seq) + "e1:v" + std::to_string(value.size()) + ":";
    return concat({as_bytes(head), value});
}

RemoteSealed remote_record_seal(RemoteKeyView ticket, const RemoteRecord& record, int64_t seq) {
    const crypto::Ed25519KeyPair day_key = lookup_signing_key(ticket, day_of(seq));
    RemoteSealed sealed;
    sealed.public_key.assign(day_key.public_key.begin(), day_key.public_key.end());
    sealed.seq = seq;
    sealed.value.resize(kSealedValueSize);
    // Points into sealed.value, which must keep its size from here on; nonce and ciphertext are
    // written in place.
    const MutableByteView value(sealed.value);
    try {
        crypto::fill_random(value.first(kNonceSize));
    } catch (const NetError&) {
        refuse(RecordRefusal::sealed);
    }
    RecordPlaintext plaintext;
    // Stands outside both try blocks, so too many entries surface as format and not as sealed.
    remote_record_write(record, plaintext);
    const RemoteKey seal_key = record_seal_key(ticket);
    try {
        crypto::aead_seal(crypto::Aead::ChaCha20Poly1305, seal_key, value.first(kNonceSize),
                          record_aad(sealed.public_key, seq), plaintext, value.subspan(kNonceSize));
    } catch (const NetError&) {
        refuse(RecordRefusal::sealed);
    }
    // Signed last, because the signature covers the finished value, nonce included.
    const auto signature = crypto::ed25519_sign(day_key, bep44_signing_input(seq, sealed.value));
    sealed.signature.assign(signature.begin(), signature.end());
    return sealed;
}

std::vector<RecordEntry> remote_record_open(RemoteKeyView ticket, const RemoteSealed& sealed, int64_t now,
                                            std::optional<int64_t> last_accepted) {
    // Only today's key of this ticket may sign a record of this sequence: an item of another
    // ticket, or one moved to another day, fails here.
    const crypto::Ed25519PublicKey day_key = lookup_public_key(ticket, day_of(sealed.seq));
    // The exact size also keeps the nonce split below in range.
    if (!crypto::equal_ct(sealed.public_key, day_key) || sealed.value.size() != kSealedValueSize) {
        refuse(RecordRefusal::signature);
    }
    if (!crypto::ed25519_verify(sealed.public_key, bep44_signing_input(sealed.seq, sealed.value), sealed.signature)) {
        refuse(RecordRefusal::signature);
    }
    // A signed comparison: with 0 accepted, -1 is stale. An equal sequence passes, so the same
    // item can be opened again.
    if (last_accepted && sealed.seq < *last_accepted) refuse(RecordRefusal::stale);

    const ByteView value(sealed.value);
    RecordPlaintext plaintext;
    const RemoteKey seal_key = record_seal_key(ticket);
    if (!crypto::aead_open(crypto::Aead::ChaCha20Poly1305, seal_key, value.first(kNonceSize),
                           record_aad(sealed.public_key, sealed.seq), value.subspan(kNonceSize), plaintext)) {
        refuse(RecordRefusal::sealed);
    }
    RemoteRecord record = remote_record_parse(plaintext);
    // Casting -5 directly would give a time near 2^64 and expire almost everything; raised to 0,
    // it leaves an expiry of 1 valid.
    const uint64_t reader_now = now < 0 ? 0 : static_cast<uint64_t>(now);
    if (record.expiry <= reader_now) refuse(RecordRefusal::expired);
    return std::move(record.entries);
}

}  // namespace vorblen::net
