// The device's half of pairing: dial the host accepting whatever raw key it presents, run the
// code-authenticated exchange (SPAKE2, then a MAC each way over the pairing transcript, which
// binds the code, this TLS session and both keys) on one plain stream, and return the host's key
// once both sides have proved they know the same code. The caller stores and pins that key.
//
// The whole pairing, dial included, is bounded by 60 seconds: a host that keeps the connection
// alive but never answers would otherwise hold it forever. Whatever the outcome, the connection
// is closed with code 0 "paired" and the endpoint drained, so the host sees an orderly close.
// Each call owns all its state; any number may run at once on the "vorblen-net" runtime.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/quic/close_reason.h"
#include "vorblen_net/quic/datagram_socket.h"

namespace vorblen::net {

// Values we chose.
inline constexpr std::chrono::seconds kPairingLimit{60};
// Fixed by the link.
inline constexpr std::string_view kPairedReason = "paired";

// The host's raw Ed25519 key. NetError("refused", reason) when the host refuses, ("refused",
// "wrong_code") when the codes differ, ("refused", "pairing_closed") when the host's window no
// longer admits us; "protocol" for a malformed or unexpected answer; "connect" with "timed out"
// after `limit`; the dialer's errors, except that a host whose TLS layer refused our key (its
// window is closed) is ("refused", "pairing_closed") too.
asio::awaitable<crypto::Ed25519PublicKey> pair_with_host(IdentityKey identity, quic::Address host, std::string code,
                                                         std::string device_name,
                                                         std::chrono::milliseconds limit = kPairingLimit);

// The host's close of a connection its pairing window does not admit: application code 3, or a
// TLS alert from its verifier.
bool is_pairing_refusal(const quic::CloseReason& reason);

}  // namespace vorblen::net
