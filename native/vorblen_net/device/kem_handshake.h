// The device's session handshake, run once on a fresh connection before it is handed out: an
// ML-KEM-1024 key agreement on a plain stream of its own, optionally joined by the proof that the
// device holds a remote ticket. The result is the session's ChannelKeys: the post-quantum layer
// always, the ticket layer only when a ticket was proved and the host confirmed it. Both layers
// are salted with exporters of this connection's TLS session.
//
// Secrets of the exchange live only in this coroutine's frame and are wiped when it ends. No
// deadline of its own: the dialer bounds it. Runs inside the dial task; shares nothing.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/connection.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"
#include "vorblen_net/seal/channel_keys.h"

namespace vorblen::net {

// The remote-ticket part of a dial request.
struct TicketUse {
    std::optional<RemoteKey> ticket;
    bool require_ticket = false;  // the host must confirm the ticket, else the dial fails
    bool veil = false;            // dial through the veil keyed from the ticket
};

// NetError("refused", reason) when the host refuses, or ("refused", "ticket") when the ticket
// agreement fails; "protocol" for an unexpected or malformed reply or a missing exporter;
// "connection" for the transport.
asio::awaitable<ChannelKeys> kem_handshake(quic::Connection connection, const IdentityKey& identity,
                                           crypto::Ed25519PublicKey host_key, const TicketUse& ticket_use);

// ("refused", "ticket"): the host refused the ticket, or the dial needs one it does not have.
NetError ticket_refusal();

}  // namespace vorblen::net
