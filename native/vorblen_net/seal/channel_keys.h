// The keys of one connection's own sealing layers inside TLS: the post-quantum layer
// (ChaCha20-Poly1305, keyed from the ML-KEM shared secret) and, when the device proved it holds
// a remote ticket, the ticket layer around it (AES-256-GCM, keyed from the session PSK). Each
// derivation is salted with a TLS exporter value, which binds the keys to that TLS session.
// Created once per connection, then read-only: share one instance through a shared pointer
// between the connection's stream tasks, no lock needed. Holds no counters; those are per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vorblen_net/crypto/secret.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"

namespace vorblen::net {

// TLS exporter labels (empty context, 32 bytes) of the two layers; the ticket one also salts
// the ticket proof.
inline constexpr std::string_view kPqExporterLabel = "EXPORTER-vorblen-pq-v2";
inline constexpr std::string_view kTicketExporterLabel = "EXPORTER-vorblen-ticket-v1";

inline constexpr size_t kChannelKeySize = 32;
// An exporter value, an ML-KEM shared secret or a session PSK.
using KeyMaterialView = std::span<const uint8_t, 32>;

enum class ChannelRole { Device, Host };

struct ChannelKeyPair {
    crypto::SecretArray<kChannelKeySize> send;
    crypto::SecretArray<kChannelKeySize> receive;
};

struct ChannelKeys {
    ChannelKeyPair inner;                 // ChaCha20-Poly1305; always present
    std::optional<ChannelKeyPair> outer;  // AES-256-GCM; present exactly when the ticket layer is on

    size_t layers() const { return outer ? 2 : 1; }
};

// The post-quantum layer alone. salt: the "EXPORTER-vorblen-pq-v2" value.
ChannelKeys derive_channel_keys_pq_v2(ChannelRole role, KeyMaterialView salt, KeyMaterialView shared_secret,
                                      PublicKeyView host_public_key, PublicKeyView device_public_key);

// A copy of `keys` with the ticket layer set. salt: the "EXPORTER-vorblen-ticket-v1" value.
ChannelKeys derive_channel_keys_v1(const ChannelKeys& keys, ChannelRole role, KeyMaterialView session_psk,
                                   KeyMaterialView salt, PublicKeyView host_public_key,
                                   PublicKeyView device_public_key);

}  // namespace vorblen::net
