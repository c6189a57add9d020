#include "vorblen_net/remote/ticket/remote_ticket.h"

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/remote/ticket/utc_day.h"

namespace vorblen::net {

RemoteKey remote_new_master() {
    RemoteKey master;
    try {
        crypto::fill_random(master);
    } catch (const NetError&) {
        throw NetError("internal", "random");
    }
    return master;
}

RemoteKey remote_ticket(ByteView master, ByteView host_public_key, ByteView device_public_key) {
    if (host_public_key.size() != kPublicKeySize || device_public_key.size() != kPublicKeySize) {
        throw NetError("remote", "ticket");
    }
    return derive_ticket_key(master, PublicKeyView(host_public_key.data(), kPublicKeySize),
                             PublicKeyView(device_public_key.data(), kPublicKeySize));
}

std::array<crypto::Ed25519PublicKey, 2> remote_lookup_keys(ByteView ticket, int64_t now) {
    if (ticket.size() != kRemoteKeySize) throw NetError("remote", "ticket");
    const RemoteKeyView fixed(ticket.data(), kRemoteKeySize);
    // Cannot overflow: the day number of any i64 time is far from the i64 ends. The cast
    // gives the wrapped u64 the key derivation takes.
    const int64_t today = utc_day_number(now);
    return {lookup_public_key(fixed, static_cast<uint64_t>(today)),
            lookup_public_key(fixed, static_cast<uint64_t>(today - 1))};
}

}  // namespace vorblen::net
