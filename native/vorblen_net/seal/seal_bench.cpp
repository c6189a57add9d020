// Sealing and opening 1 MiB of 16 KiB frames in one and two layers, against bare libsodium
// ChaCha20-Poly1305 and bare OpenSSL AES-256-GCM (key schedule set up once) over the same
// plaintext bytes, in the same process. Prints figures only.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/seal/channel_seal.h"

namespace vorblen::net {
namespace {

// Sizes here are chosen together: 64 frames of 16384 bytes make 1048576 bytes, which the printed
// text calls 1 MiB, so changing either constant also means changing that text.
constexpr size_t kFrameSize = 16384;
constexpr uint32_t kFrames = 64;  // 1 MiB of frames
constexpr int kRounds = 200;
// Must stay below 256, because nonce_of puts it in a single nonce byte.
constexpr uint64_t kStream = 4;

template <typename F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds the 12-byte nonce for the bare ciphers: the stream id sits in byte 7, the low byte of a
// big-endian 64-bit field, and the counter follows big-endian in bytes 8 to 11. Counter 0x01020304
// is written as 01 02 03 04, since the shift goes 24, 16, 8, 0.
std::array<uint8_t, 12> nonce_of(uint32_t counter) {
    std::array<uint8_t, 12> nonce{};
    nonce[7] = kStream;
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    return nonce;
}

// AES-256-GCM as a program sealing one stream would hold it: one context per direction, keyed once.
class BareGcm {
public:
    BareGcm(ByteView key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
        // Sets cipher, direction and key but no nonce, so the key expansion is paid here and each
        // run only supplies a nonce.
        if (EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
            std::abort();
        }
    }
    ~BareGcm() { EVP_CIPHER_CTX_free(ctx_); }
    BareGcm(const BareGcm&) = delete;
    BareGcm& operator=(const BareGcm&) = delete;

    // In place over n bytes; the tag follows them.
    void run(const uint8_t* nonce, ByteView aad, uint8_t* data, size_t n) {
        int len = 0;
        // Null cipher and key keep what the constructor set, and -1 keeps the direction. The
        // associated data goes in first, with a null output, as GCM takes it before any payload.
        bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
                  EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                  EVP_CipherUpdate(ctx_, data, &len, data, static_cast<int>(n)) == 1;
        // Encrypting yields the tag only after the final call, while decrypting needs the expected
        // tag before it, because that call does the comparison. Either way data must have 16 bytes
        // beyond n.
        if (encrypt_) {
            ok = ok && EVP_CipherFinal_ex(ctx_, data + n, &len) == 1 &&
                 EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, data + n) == 1;
        } else {
            ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, data + n) == 1 &&
                 EVP_CipherFinal_ex(ctx_, data + n, &len) == 1;
        }
        if (!ok) std::abort();
    }

private:
    EVP_CIPHER_CTX* ctx_;
    bool encrypt_;
};

ChannelKeys keys_of(ChannelRole role, size_t layers) {
    // Drawn once per process, so the device and host calls derive from the same inputs and get
    // matching keys. Offsets 0 and 32 feed the inner layer, 64 and 96 the outer; 128 and 160 are
    // the host and device identity keys.
    static const Bytes secret = crypto::random_bytes(32 * 6);
    const uint8_t* s = secret.data();
    const PublicKeyView host(s + 128, 32), device(s + 160, 32);
    ChannelKeys keys =
        derive_channel_keys_pq_v2(role, KeyMaterialView(s, 32), KeyMaterialView(s + 32, 32), host, device);
    if (layers == 2) {
        keys =
            derive_channel_keys_v1(keys, role, KeyMaterialView(s + 64, 32), KeyMaterialView(s + 96, 32), host, device);
    }
    return keys;
}

// Takes seconds and prints milliseconds and decimal megabytes per second: 1.048576 MB in 0.0005 s
// is about 2097 MB/s. A ratio above 1 means ours was faster.
void print(const char* what, size_t layers, double ours, double bare) {
    const double mb = static_cast<double>(kFrames * kFrameSize) / 1e6;
    std::printf(
        "%s, %zu layer%s, 1 MiB in 16 KiB frames: ours %.3f ms (%.0f MB/s), bare %.3f ms, ratio (bare/ours) %.3f\n",
        what, layers, layers == 1 ? " " : "s", ours * 1e3, mb / ours, bare * 1e3, bare / ours);
}

TEST(SealBench, FramesAgainstBareCiphers) {
    if (sodium_init() < 0) std::abort();
    const Bytes inner_aad = {'v', 'o', 'r', 'b', 'l', 'e', 'n', '/', '3'};
    const Bytes outer_aad = {'v', 'o', 'r', 'b', 'l', 'e', 'n', '/', '3', '+', 't', 'i', 'c', 'k', 'e', 't'};
    for (size_t layers : {1, 2}) {
        const ChannelKeys device = keys_of(ChannelRole::Device, layers), host = keys_of(ChannelRole::Host, layers);
        const size_t sealed_size = kFrameSize - 8;
        // Each layer adds a 16-byte tag and the plaintext holds 4 bytes besides the payload: 16376
        // sealed gives 16360 and 16356 for one layer, 16344 and 16340 for two.
        const size_t plain_size = sealed_size - 16 * layers;
        const size_t payload_size = plain_size - 4;  // fills the 16 KiB bucket exactly
        ASSERT_EQ(channel_sealed_size(device, payload_size), sealed_size);
        const Bytes payload = crypto::random_bytes(payload_size);

        // Both sides write into buffers they already own, as a frame writer reusing its buffer does.
        std::vector<Bytes> ours(kFrames, Bytes(sealed_size)), bare(kFrames, Bytes(sealed_size));
        std::vector<Bytes> ours_work = ours, bare_work = bare;

        const auto ours_seal = [&] {
            for (uint32_t i = 0; i < kFrames; ++i) channel_seal_frame(device, kStream, i, payload, ours[i]);
        };
        const auto ours_open = [&] {
            for (uint32_t i = 0; i < kFrames; ++i) {
                if (channel_open_frame(host, kStream, i, ours_work[i]).size() != payload_size) std::abort();
            }
        };

        // With one layer there is no outer key, so the context takes the inner one merely to be
        // constructible; run is called for two layers only.
        BareGcm gcm_seal(device.outer ? ByteView(device.outer->send) : ByteView(device.inner.send), true);
        BareGcm gcm_open(host.outer ? ByteView(host.outer->receive) : ByteView(host.inner.receive), false);
        const auto bare_seal = [&] {
            for (uint32_t i = 0; i < kFrames; ++i) {
                const auto nonce = nonce_of(i);
                uint8_t* data = bare[i].data();
                std::copy(payload.begin(), payload.end(), data);  // the same bytes in, no framing
                // Works in place over plain_size, 4 bytes more than the payload, so the cipher
                // covers the whole plaintext length of our frames; the tag lands right behind.
                crypto_aead_chacha20poly1305_ietf_encrypt_detached(data, data + plain_size, nullptr, data, plain_size,
                                                                   inner_aad.data(), inner_aad.size(), nullptr,
                                                                   nonce.data(), device.inner.send.data());
                // The outer cipher covers the inner ciphertext and its tag, 16344 + 16 bytes, and
                // its own tag ends at 16376, the buffer's size.
                if (layers == 2) gcm_seal.run(nonce.data(), outer_aad, data, plain_size + 16);
            }
        };
        const auto bare_open = [&] {
            for (uint32_t i = 0; i < kFrames; ++i) {
                const auto nonce = nonce_of(i);
                uint8_t* data = bare_work[i].data();
                // Layers come off in reverse: the inner tag is readable only once the outer layer
                // is decrypted.
                if (layers == 2) gcm_open.run(nonce.data(), outer_aad, data, plain_size + 16);
                if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                        data, nullptr, data, plain_size, data + plain_size, inner_aad.data(), inner_aad.size(),
                        nonce.data(), host.inner.receive.data()) != 0) {
                    std::abort();
                }
            }
        };

        // Interleaved, best of each, after a warm-up: caches and the allocator favour neither side.
        // Opening works in place, so the sealed frames are copied back between rounds, untimed.
        ours_seal();
        bare_seal();
        double seal_ours = 1e300, seal_bare = 1e300, open_ours = 1e300, open_bare = 1e300;
        for (int r = 0; r < kRounds; ++r) {
            seal_bare = std::min(seal_bare, seconds(bare_seal));
            seal_ours = std::min(seal_ours, seconds(ours_seal));
            ours_work = ours;
            bare_work = bare;
            open_bare = std::min(open_bare, seconds(bare_open));
            open_ours = std::min(open_ours, seconds(ours_open));
        }
        print("seal", layers, seal_ours, seal_bare);
        print("open", layers, open_ours, open_bare);
    }
}

}  // namespace
}  // namespace vorblen::net
