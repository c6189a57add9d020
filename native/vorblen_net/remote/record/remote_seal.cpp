/*
 * Turns application candidates into a sealed record and an opened record back into candidates.
 * Sealing parses and checks the texts before remote_record_seal encrypts and signs; opening lets
 * remote_record_open verify and decrypt, then drops addresses that are not global. Argument
 * lengths are settled first, since the inner functions take fixed-size key views.
 */
#include "vorblen_net/remote/record/remote_seal.h"

#include "vorblen_net/address/address_scope.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/remote/record/address_text.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"

namespace vorblen::net {

RemoteSealed remote_seal(ByteView ticket, std::span<const RemoteCandidate> candidates, int64_t expiry, int64_t seq) {
    // The key view below is built from the pointer with a fixed size, so a shorter ticket has to
    // stop here.
    if (ticket.size() != kRemoteKeySize) refuse(RecordRefusal::ticket);
    RemoteRecord record;
    for (const auto& candidate : candidates) {
        const auto address = parse_socket_address(trim_unicode_space(candidate.address));
        if (!address) throw NetError("remote", "address");
        if (!is_global_address(*address)) throw NetError("remote", "unpublishable");
        record.entries.push_back({static_cast<uint8_t>(static_cast<uint8_t>(candidate.kind) + 1), *address});
    }
    // Has to come before the cast, which would turn -1 into 2^64 - 1, an expiry no reader's clock
    // reaches.
    if (expiry < 0) refuse(RecordRefusal::format);
    record.expiry = static_cast<uint64_t>(expiry);
    return remote_record_seal(RemoteKeyView(ticket.data(), kRemoteKeySize), record, seq);
}

std::vector<RemoteCandidate> remote_open(ByteView ticket, const RemoteSealed& sealed, int64_t now,
                                         std::optional<int64_t> last_accepted) {
    if (ticket.size() != kRemoteKeySize) refuse(RecordRefusal::ticket);
    if (sealed.public_key.size() != kPublicKeySize || sealed.signature.size() != kSignatureSize) {
        refuse(RecordRefusal::signature);
    }
    const auto entries = remote_record_open(RemoteKeyView(ticket.data(), kRemoteKeySize), sealed, now, last_accepted);
    return record_to_candidates(entries);
}

std::vector<RemoteCandidate> record_to_candidates(std::span<const RecordEntry> entries) {
    std::vector<RemoteCandidate> candidates;
    for (const auto& entry : entries) {
        if (!is_global_address(entry.address)) continue;
        // Undoes the plus one of sealing: a stored 3 becomes manual, which is 2.
        candidates.push_back({static_cast<RemoteCandidateKind>(entry.kind - 1), socket_address_text(entry.address)});
    }
    return candidates;
}

}  // namespace vorblen::net
