/*
 * Seals and opens datagrams laid out as nonce | encrypted block | tag, the block being payload
 * length, minute stamp, payload and zero padding. Sealing draws the nonce and padding choice,
 * builds the block in the output buffer and encrypts it in place. Opening authenticates first and
 * only then looks at the stamp, length and padding. A failed seal throws NetError, while a refused
 * datagram gives nullopt without a reason. The cipher contexts are per thread, so calls on
 * different threads share no state here.
 */
#include "vorblen_net/remote/veil/veil_datagram.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

// Big-endian, the counterpart of write_u16: bytes 0x01 0x2C read as 300.
uint16_t read_u16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

void write_u16(uint8_t* at, size_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// OpenSSL's ChaCha20-Poly1305 measured about 1.6 times as fast as libsodium's on veil-sized
// datagrams. One context per thread and direction, made once and given the key and nonce of each
// datagram, so that a datagram costs the cipher and no allocation. Both are RFC 8439: the bytes
// are the same.
struct CipherContexts {
    struct Free {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    using Context = std::unique_ptr<EVP_CIPHER_CTX, Free>;

    // Picks the cipher once without key or nonce; later inits pass a null cipher to keep it. If
    // setup fails the pointer stays null, and seal_block and open_block then report failure.
    CipherContexts() : seal(EVP_CIPHER_CTX_new()), open(EVP_CIPHER_CTX_new()) {
        if (seal && EVP_EncryptInit_ex(seal.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1)
            seal.reset();
        if (open && EVP_DecryptInit_ex(open.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1)
            open.reset();
    }
    Context seal;
    Context open;
};

CipherContexts& cipher_contexts() {
    thread_local CipherContexts contexts;
    return contexts;
}

// Encrypts block in place and writes the tag after it.
bool seal_block(RemoteKeyView key, ByteView nonce, MutableByteView block, uint8_t* tag) {
    // OpenSSL needs this order: key and nonce, associated data (null output), the block, final,
    // and only then the tag.
    EVP_CIPHER_CTX* ctx = cipher_contexts().seal.get();
    int written = 0;
    return ctx && EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
           EVP_EncryptUpdate(ctx, nullptr, &written, reinterpret_cast<const uint8_t*>(kVeilAssociatedData.data()),
                             static_cast<int>(kVeilAssociatedData.size())) == 1 &&
           EVP_EncryptUpdate(ctx, block.data(), &written, block.data(), static_cast<int>(block.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx, block.data() + written, &written) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kVeilTagSize), tag) == 1;
}

// Decrypts ciphertext | tag into out; on false out holds zeros only.
bool open_block(RemoteKeyView key, ByteView nonce, ByteView sealed, MutableByteView out) {
    EVP_CIPHER_CTX* ctx = cipher_contexts().open.get();
    uint8_t tag[kVeilTagSize];
    // sealed must be exactly out.size() plus the tag long. The copy is needed because the control
    // call takes a non-const pointer.
    std::memcpy(tag, sealed.data() + out.size(), kVeilTagSize);
    int written = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &written, reinterpret_cast<const uint8_t*>(kVeilAssociatedData.data()),
                          static_cast<int>(kVeilAssociatedData.size())) == 1 &&
        EVP_DecryptUpdate(ctx, out.data(), &written, sealed.data(), static_cast<int>(out.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kVeilTagSize), tag) == 1 &&
        EVP_DecryptFinal_ex(ctx, out.data() + written, &written) == 1;
    // The tag is not verified until the final call, when out already holds decrypted bytes;
    // clearing them keeps unauthenticated data from the caller.
    if (!ok) std::fill(out.begin(), out.end(), uint8_t{0});
    return ok;
}

}  // namespace

VeilKeyPair veil_key_pair(RemoteKeyView ticket) {
    return {veil_direction_key(ticket, VeilDirection::DeviceToHost),
            veil_direction_key(ticket, VeilDirection::HostToDevice)};
}

// Wraps every 65536 minutes, about 45 days, so stamps may only be compared with the circular
// helpers below. A clock before 1970 counts as minute 0.
uint16_t veil_minute(int64_t unix_seconds) {
    if (unix_seconds < 0) return 0;
    return static_cast<uint16_t>(static_cast<uint64_t>(unix_seconds / 60) & 0xFFFF);
}

// Shortest way round the circle: for 2 and 65533 the 16-bit difference is 5, and swapped it is -5,
// giving 5 again. Negating as int keeps the extreme -32768 from overflowing.
int minute_distance(uint16_t a, uint16_t b) {
    const int difference = static_cast<int16_t>(static_cast<uint16_t>(a - b));
    return difference < 0 ? -difference : difference;
}

// True if a is ahead of b by less than half the circle, so 2 is after 65533. Equal minutes, and
// minutes exactly 32768 apart, are after each other in neither direction.
bool minute_after(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0;
}

// Only payloads up to the limit are padded, by the low bits of the drawn byte; larger ones get
// none.
size_t veil_padding_size(size_t payload_size, uint8_t draw) {
    return payload_size <= kVeilPaddedPayloadLimit ? draw & kVeilPaddingMask : 0;
}

void veil_seal_datagram(RemoteKeyView key, ByteView payload, uint16_t minute, const VeilRandom& random, Bytes& out) {
    out.clear();
    veil_append_sealed_datagram(key, payload, minute, random, out);
}

// Keeps what out already holds and adds one datagram after it. On a NetError out has its former
// contents, since the checks and the draw come before the resize. payload must not view out,
// because growing out can move its storage.
void veil_append_sealed_datagram(RemoteKeyView key, ByteView payload, uint16_t minute, const VeilRandom& random,
                                 Bytes& out) {
    if (payload.size() > kVeilMaxPayloadSize) throw NetError("io", "datagram too large");
    // One draw supplies both the nonce and, in its last byte, the padding choice.
    std::array<uint8_t, kVeilNonceSize + 1> draw;
    try {
        random(draw);
    } catch (const NetError&) {
        throw NetError("io", "random");
    }
    const size_t padding = veil_padding_size(payload.size(), draw[kVeilNonceSize]);
    const size_t block = kVeilHeaderSize + payload.size() + padding;
    const size_t start = out.size();
    // The new bytes start as zero and the padding is never written afterwards, which is what the
    // opener's zero check relies on.
    out.resize(start + kVeilNonceSize + block + kVeilTagSize);
    std::copy_n(draw.begin(), kVeilNonceSize, out.begin() + static_cast<std::ptrdiff_t>(start));
    uint8_t* plain = out.data() + start + kVeilNonceSize;
    write_u16(plain, payload.size());
    write_u16(plain + 2, minute);
    if (!payload.empty()) std::memcpy(plain + kVeilHeaderSize, payload.data(), payload.size());
    if (!seal_block(key, ByteView(draw).first(kVeilNonceSize), MutableByteView(plain, block), plain + block)) {
        // Cuts off the unfinished datagram, which may still hold plaintext.
        out.resize(start);
        throw NetError("io", "seal");
    }
}

Bytes veil_seal_datagram(RemoteKeyView key, ByteView payload, uint16_t minute, const VeilRandom& random) {
    Bytes out;
    veil_seal_datagram(key, payload, minute, random, out);
    return out;
}

// The returned payload is a view into plaintext, so it is valid only while that buffer lives and
// is not reused for another open.
std::optional<VeilOpened> veil_open_datagram(RemoteKeyView key, ByteView datagram, uint16_t now_minute,
                                             VeilPlaintext& plaintext) {
    // Must come first: with fewer bytes than nonce and tag together, the subtraction below would
    // wrap to a huge block.
    if (datagram.size() < kVeilMinDatagramSize || datagram.size() > kVeilMaxDatagramSize) return std::nullopt;
    const size_t block = datagram.size() - kVeilNonceSize - kVeilTagSize;
    const MutableByteView out = MutableByteView(plaintext).first(block);
    if (!open_block(key, datagram.first(kVeilNonceSize), datagram.subspan(kVeilNonceSize), out)) return std::nullopt;
    const uint16_t minute = read_u16(out.data() + 2);
    // Works both ways, for stamps behind or ahead of the clock: 5 minutes apart passes, 6 does
    // not.
    if (minute_distance(minute, now_minute) > kVeilMinuteWindow) return std::nullopt;
    const size_t length = read_u16(out.data());
    // Without this check a length beyond the block would put the subspans below out of range.
    if (length > block - kVeilHeaderSize) return std::nullopt;
    const auto padding = out.subspan(kVeilHeaderSize + length);
    if (std::any_of(padding.begin(), padding.end(), [](uint8_t byte) { return byte != 0; })) return std::nullopt;
    return VeilOpened{out.subspan(kVeilHeaderSize, length), minute};
}

}  // namespace vorblen::net
