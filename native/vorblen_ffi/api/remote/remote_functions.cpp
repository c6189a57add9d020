/*
 * Carries values between the table's wire types and the remote-route types of vorblen_net, with
 * one service call in between. Arguments arrive by value, so their buffers can be moved onward
 * instead of copied. Keys and tickets leave as plain byte vectors, and candidate kinds cross by
 * number in both directions.
 */
#include "vorblen_ffi/api/remote/remote_functions.h"

#include <utility>

#include "vorblen_net/remote/record/address_text.h"
#include "vorblen_net/remote/record/remote_seal.h"
#include "vorblen_net/remote/ticket/remote_ticket.h"

namespace vorblen::ffi::functions {
namespace {

// Both sides number the kinds alike (the application's order); the wire reader has checked
// the index.
net::RemoteCandidateKind to_net(RemoteCandidateKind kind) {
    return static_cast<net::RemoteCandidateKind>(static_cast<uint8_t>(kind));
}

RemoteCandidateKind candidate_kind_to_wire(net::RemoteCandidateKind kind) {
    return static_cast<RemoteCandidateKind>(static_cast<int32_t>(kind));
}

}  // namespace

net::AddressScope address_scope(std::string address) {
    // The net:: qualifier matters: the unqualified name would call this function again without
    // end.
    return net::address_scope(address);
}

std::vector<net::Bytes> remote_lookup_keys(net::Bytes ticket, int64_t now) {
    const auto keys = net::remote_lookup_keys(ticket, now);
    std::vector<net::Bytes> out;
    // Order is kept: the key for the day of now comes first, then the day before.
    for (const auto& key : keys) out.emplace_back(key.begin(), key.end());
    return out;
}

net::Bytes remote_new_master() {
    const net::RemoteKey master = net::remote_new_master();
    return net::Bytes(master.begin(), master.end());
}

std::vector<RemoteCandidate> remote_open(net::Bytes ticket, RemoteSealed record, int64_t now,
                                         std::optional<int64_t> last_seen_sequence) {
    // Filled by position, so the order must stay public key, sequence, value, signature.
    const net::RemoteSealed sealed{std::move(record.public_key), record.seq, std::move(record.value),
                                   std::move(record.signature)};
    std::vector<RemoteCandidate> out;
    // The loop keeps the returned list alive, which lets each address be moved out of it.
    for (auto& candidate : net::remote_open(ticket, sealed, now, last_seen_sequence)) {
        out.push_back({candidate_kind_to_wire(candidate.kind), std::move(candidate.address)});
    }
    return out;
}

RemoteSealed remote_seal(net::Bytes ticket, std::vector<RemoteCandidate> candidates, int64_t expiry, int64_t sequence) {
    std::vector<net::RemoteCandidate> entries;
    for (auto& candidate : candidates) entries.push_back({to_net(candidate.kind), std::move(candidate.address)});
    net::RemoteSealed sealed = net::remote_seal(ticket, entries, expiry, sequence);
    return RemoteSealed{std::move(sealed.public_key), sealed.seq, std::move(sealed.value), std::move(sealed.signature)};
}

net::Bytes remote_ticket(net::Bytes master, net::Bytes host_public_key, net::Bytes device_public_key) {
    // All three are plain byte vectors, so swapping the host and device keys would still compile.
    const net::RemoteKey ticket = net::remote_ticket(master, host_public_key, device_public_key);
    return net::Bytes(ticket.begin(), ticket.end());
}

}  // namespace vorblen::ffi::functions
