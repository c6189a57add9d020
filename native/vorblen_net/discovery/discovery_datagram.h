// The two LAN discovery datagrams: the device's ask ("VBN2?", 29 bytes) and the host's answer
// ("VBN2!", 31 bytes), each with an 8-byte HMAC-SHA256 tag keyed with the host's identity public
// key. That key is not secret, so a valid tag only shows that the sender knows which host is
// meant: an answer tells the device where to dial, never who answers (the TLS pin decides that).
// Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"

namespace vorblen::net {

// Fixed by the wire.
inline constexpr size_t kAskSize = 29;
inline constexpr size_t kAnswerSize = 31;
inline constexpr size_t kDiscoveryNonceSize = 16;
inline constexpr size_t kDiscoveryTagSize = 8;
inline constexpr std::string_view kAskMagic = "VBN2?";
inline constexpr std::string_view kAnswerMagic = "VBN2!";
// 17 bytes each, used for these tags only.
inline constexpr std::string_view kAskLabel = "vorblen-lan-ask-2";
inline constexpr std::string_view kAnswerLabel = "vorblen-lan-ans-2";

using DiscoveryKey = crypto::Ed25519PublicKey;  // the host's identity public key
using DiscoveryNonce = std::array<uint8_t, kDiscoveryNonceSize>;
using DiscoveryTag = std::array<uint8_t, kDiscoveryTagSize>;
using AskDatagram = std::array<uint8_t, kAskSize>;
using AnswerDatagram = std::array<uint8_t, kAnswerSize>;

// The first 8 bytes of HMAC-SHA256 over the parts taken as one string.
DiscoveryTag hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts);

AskDatagram make_ask(const DiscoveryKey& key, const DiscoveryNonce& nonce);
// The ask's nonce when the datagram is an ask meant for the host of this key.
std::optional<DiscoveryNonce> consume_ask(const DiscoveryKey& key, ByteView datagram);

AnswerDatagram make_answer(const DiscoveryKey& key, const DiscoveryNonce& nonce, uint16_t port);
// The announced port when the datagram is this key's host answering the ask with this nonce.
std::optional<uint16_t> consume_answer(const DiscoveryKey& key, const DiscoveryNonce& nonce, ByteView datagram);

}  // namespace vorblen::net
