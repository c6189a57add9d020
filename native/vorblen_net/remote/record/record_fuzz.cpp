// Arbitrary items opened as the device opens them: no crash, and the only outcomes are a list
// of dialable global candidates or one of the record refusals.
//
// Input: mode (1) | seq (8) | now (8) | has last (1) | last (8) | rest.
// Forged signatures and ciphertexts would stop every input at the first checks, so the mode
// lets the harness do the host's part with the fixed ticket:
//   mode & 1: the rest is the value, re-signed with the day key of seq;
//   mode & 2: the rest is a plaintext (padded or cut to 220 bytes), sealed and signed properly;
//   otherwise: the rest is public key (32) | signature (64) | value, as found in the DHT.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/remote/record/address_text.h"
#include "vorblen_net/remote/record/remote_seal.h"
#include "vorblen_net/remote/ticket/utc_day.h"

namespace {

using namespace vorblen::net;

int64_t read_i64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | at[i];
    return static_cast<int64_t>(value);
}

RemoteKey fuzz_ticket() {
    RemoteKey ticket;
    ticket.fill(0x5A);
    return ticket;
}

void sign(const RemoteKey& ticket, RemoteSealed& item) {
    const auto keys = lookup_signing_key(ticket, static_cast<uint64_t>(utc_day_number(item.seq)));
    item.public_key.assign(keys.public_key.begin(), keys.public_key.end());
    const auto signature = crypto::ed25519_sign(keys, bep44_signing_input(item.seq, item.value));
    item.signature.assign(signature.begin(), signature.end());
}

void seal_plaintext(const RemoteKey& ticket, ByteView rest, RemoteSealed& item) {
    std::array<uint8_t, kRecordSize> plaintext{};
    std::copy_n(rest.begin(), std::min(rest.size(), plaintext.size()), plaintext.begin());
    const auto keys = lookup_signing_key(ticket, static_cast<uint64_t>(utc_day_number(item.seq)));
    std::array<uint8_t, 8> seq_be;
    for (size_t i = 0; i < 8; ++i) seq_be[i] = static_cast<uint8_t>(static_cast<uint64_t>(item.seq) >> (56 - 8 * i));
    const Bytes aad = concat({as_bytes("vorblen/remote/record/v1"), keys.public_key, seq_be});
    const std::array<uint8_t, 12> nonce{};  // a fixed nonce keeps runs reproducible
    item.value = concat(
        {nonce, crypto::aead_seal(crypto::Aead::ChaCha20Poly1305, record_seal_key(ticket), nonce, aad, plaintext)});
    sign(ticket, item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 1 + 8 + 8 + 1 + 8;
    if (size < kHeader) return 0;
    static const RemoteKey ticket = fuzz_ticket();
    static const std::set<std::string> refusals = {"remote:signature", "remote:stale", "remote:sealed", "remote:format",
                                                   "remote:expired"};
    const uint8_t mode = data[0];
    RemoteSealed item;
    item.seq = read_i64(data + 1);
    const int64_t now = read_i64(data + 9);
    const std::optional<int64_t> last = data[17] & 1 ? std::optional(read_i64(data + 18)) : std::nullopt;
    const ByteView rest(data + kHeader, size - kHeader);

    if (mode & 2) {
        seal_plaintext(ticket, rest, item);
    } else if (mode & 1) {
        item.value.assign(rest.begin(), rest.end());
        sign(ticket, item);
    } else {
        const auto key = rest.first(std::min<size_t>(rest.size(), 32));
        const auto signature = rest.subspan(key.size()).first(std::min<size_t>(rest.size() - key.size(), 64));
        item.public_key.assign(key.begin(), key.end());
        item.signature.assign(signature.begin(), signature.end());
        const auto value = rest.subspan(key.size() + signature.size());
        item.value.assign(value.begin(), value.end());
    }

    try {
        const auto candidates = remote_open(ticket, item, now, last);
        if (candidates.size() > kMaxRecordEntries) std::abort();
        for (const auto& candidate : candidates) {
            if (static_cast<uint8_t>(candidate.kind) > 2) std::abort();
            const auto endpoint = parse_socket_address(candidate.address);
            if (!endpoint || !is_global_address(*endpoint) || socket_address_text(*endpoint) != candidate.address) {
                std::abort();
            }
        }
    } catch (const NetError& error) {
        if (refusals.count(error.text()) == 0) std::abort();
    }
    return 0;
}
