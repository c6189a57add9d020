/*
 * Builds and checks the two datagrams of a discovery exchange. make_ask() sends out a nonce,
 * consume_ask() returns it on the other side, make_answer() repeats it next to a port, and
 * consume_answer() accepts that port only for the nonce it is given. Both sides need the same key,
 * since each datagram ends in a tag computed with it. Asks and answers use different labels in the
 * tag input.
 */
#include "vorblen_net/discovery/discovery_datagram.h"

#include <algorithm>

#include "vorblen_net/crypto/kdf.h"
#include "vorblen_net/crypto/secret.h"

namespace vorblen::net {
namespace {

constexpr size_t kMagicSize = 5;
constexpr size_t kNonceAt = 5;
constexpr size_t kAskTagAt = 21;
// An ask has its tag where an answer has its port: 5 bytes of magic and 16 of nonce come first in
// both. The port takes 2 bytes, so the answer's tag starts at 23.
constexpr size_t kPortAt = 21;
constexpr size_t kAnswerTagAt = 23;

static_assert(kAskLabel.size() == 17 && kAnswerLabel.size() == 17);
static_assert(kAskMagic.size() == kMagicSize && kAnswerMagic.size() == kMagicSize);
static_assert(kAskTagAt + kDiscoveryTagSize == kAskSize && kAnswerTagAt + kDiscoveryTagSize == kAnswerSize);

// Reads as many bytes as magic has without looking at the datagram's length, so callers must check
// the size first.
bool starts_with(ByteView datagram, std::string_view magic) {
    return std::equal(magic.begin(), magic.end(), datagram.begin(),
                      [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

}  // namespace

// The tag is the leading part of the full HMAC, cut to the size of DiscoveryTag.
DiscoveryTag hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts) {
    const auto full = crypto::hmac_sha256(key, parts);
    DiscoveryTag tag{};
    std::copy_n(full.begin(), tag.size(), tag.begin());
    return tag;
}

AskDatagram make_ask(const DiscoveryKey& key, const DiscoveryNonce& nonce) {
    AskDatagram ask{};
    std::copy(kAskMagic.begin(), kAskMagic.end(), ask.begin());
    std::copy(nonce.begin(), nonce.end(), ask.begin() + kNonceAt);
    const auto tag = hmac_sha256_parts(key, {as_bytes(kAskLabel), nonce});
    std::copy(tag.begin(), tag.end(), ask.begin() + kAskTagAt);
    return ask;
}

std::optional<DiscoveryNonce> consume_ask(const DiscoveryKey& key, ByteView datagram) {
    // The exact size is tested first; the fixed offsets below, and the tag running to the end of
    // the datagram, depend on it.
    if (datagram.size() != kAskSize || !starts_with(datagram, kAskMagic)) return std::nullopt;
    DiscoveryNonce nonce{};
    std::copy_n(datagram.begin() + kNonceAt, nonce.size(), nonce.begin());
    const auto tag = hmac_sha256_parts(key, {as_bytes(kAskLabel), nonce});
    if (!crypto::equal_ct(tag, datagram.subspan(kAskTagAt))) return std::nullopt;
    return nonce;
}

AnswerDatagram make_answer(const DiscoveryKey& key, const DiscoveryNonce& nonce, uint16_t port) {
    AnswerDatagram answer{};
    std::copy(kAnswerMagic.begin(), kAnswerMagic.end(), answer.begin());
    std::copy(nonce.begin(), nonce.end(), answer.begin() + kNonceAt);
    answer[kPortAt] = static_cast<uint8_t>(port >> 8);
    answer[kPortAt + 1] = static_cast<uint8_t>(port);
    // The tag covers the port bytes, so they must be written before it is computed.
    const auto tag = hmac_sha256_parts(key, {as_bytes(kAnswerLabel), nonce, ByteView(answer).subspan(kPortAt, 2)});
    std::copy(tag.begin(), tag.end(), answer.begin() + kAnswerTagAt);
    return answer;
}

std::optional<uint16_t> consume_answer(const DiscoveryKey& key, const DiscoveryNonce& nonce, ByteView datagram) {
    if (datagram.size() != kAnswerSize || !starts_with(datagram, kAnswerMagic)) return std::nullopt;
    // An answer to some other ask stops here, before any HMAC is computed.
    if (!crypto::equal_ct(nonce, datagram.subspan(kNonceAt, kDiscoveryNonceSize))) return std::nullopt;
    const auto tag = hmac_sha256_parts(key, {as_bytes(kAnswerLabel), nonce, datagram.subspan(kPortAt, 2)});
    if (!crypto::equal_ct(tag, datagram.subspan(kAnswerTagAt))) return std::nullopt;
    // The high byte comes first: 0x1f, 0x90 gives 0x1f90, which is port 8080.
    return static_cast<uint16_t>(datagram[kPortAt] << 8 | datagram[kPortAt + 1]);
}

}  // namespace vorblen::net
