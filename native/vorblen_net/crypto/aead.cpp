/*
 * Seals and opens messages with one of two ciphers under a single layout, ciphertext followed by
 * its tag. The overloads that write into a caller's span check sizes and pick the cipher: GCM goes
 * through the EVP helpers, the other straight to libsodium. The overloads that return a buffer
 * size it and call the span ones. GCM opening writes plaintext before the tag is judged, so the
 * public open function clears the output when the helper reports failure.
 */
#include "vorblen_net/crypto/aead.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <sodium.h>

#include "vorblen_net/crypto/secret.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net::crypto {
namespace {

// Frees the context on each way out, the throw in gcm_seal included; EVP_CIPHER_CTX_free also
// clears the key material held in it.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP counts in int: feed very large buffers in pieces.
constexpr size_t kEvpChunk = size_t{1} << 30;

void check_sizes(ByteView key, ByteView nonce) {
    // Both libraries get the key and nonce as bare pointers and read a fixed number of bytes, so a
    // shorter view would be read past its end.
    if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize) {
        throw std::invalid_argument("aead: key must be 32 bytes and nonce 12 bytes");
    }
}

// GCM works as a stream: each update must return as many bytes as it took, which keeps out + done
// in step with the input. 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB; empty input makes no call
// and succeeds.
bool gcm_update_all(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView input, uint8_t* out) {
    size_t done = 0;
    while (done < input.size()) {
        const size_t n = std::min(kEvpChunk, input.size() - done);
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, input.data() + done, static_cast<int>(n))
                               : EVP_DecryptUpdate(ctx, out + done, &written, input.data() + done, static_cast<int>(n));
        if (ok != 1 || static_cast<size_t>(written) != n) return false;
        done += n;
    }
    return true;
}

bool gcm_aad(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView aad) {
    size_t done = 0;
    while (done < aad.size()) {
        const size_t n = std::min(kEvpChunk, aad.size() - done);
        int written = 0;
        // A null output pointer tells EVP that these bytes are associated data. They must go in
        // after the key and nonce and before the first byte of text.
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.data() + done, static_cast<int>(n))
                               : EVP_DecryptUpdate(ctx, nullptr, &written, aad.data() + done, static_cast<int>(n));
        if (ok != 1) return false;
        done += n;
    }
    return true;
}

void gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, uint8_t* out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    // The chain stops at the first failure and fixes the order: the tag can be read only after the
    // final call. That call is given the tag's place as its output but must write nothing there,
    // hence the test on written.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        !gcm_aad(ctx.get(), true, aad) || !gcm_update_all(ctx.get(), true, plaintext, out) ||
        EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAeadTagSize, out + plaintext.size()) != 1) {
        throw NetError("seal");
    }
}

bool gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed, uint8_t* out) {
    // The caller must have made sure that sealed holds a whole tag, or this subtraction wraps.
    const size_t n = sealed.size() - kAeadTagSize;
    uint8_t tag[kAeadTagSize];
    std::memcpy(tag, sealed.data() + n, kAeadTagSize);  // the output may overwrite the input
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    // The final call compares the tags, so the expected one has to be set before it.
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
           gcm_aad(ctx.get(), false, aad) && gcm_update_all(ctx.get(), false, sealed.first(n), out) &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAeadTagSize, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out + n, &written) == 1;
}

}  // namespace

void aead_seal(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out) {
    check_sizes(key, nonce);
    if (out.size() != plaintext.size() + kAeadTagSize) throw std::invalid_argument("aead: output size");
    if (aead == Aead::Aes256Gcm) {
        gcm_seal(key, nonce, aad, plaintext, out.data());
        return;
    }
    ensure_initialised();
    unsigned long long tag_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plaintext.size(), &tag_len,
                                                           plaintext.data(), plaintext.size(), aad.data(), aad.size(),
                                                           nullptr, nonce.data(), key.data()) != 0) {
        throw NetError("seal");
    }
}

bool aead_open(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out) {
    check_sizes(key, nonce);
    // Has to precede the subtraction below: 15 - 16 would wrap to a huge size.
    if (sealed.size() < kAeadTagSize) return false;
    if (out.size() != sealed.size() - kAeadTagSize) throw std::invalid_argument("aead: output size");
    bool ok;
    if (aead == Aead::Aes256Gcm) {
        ok = gcm_open(key, nonce, aad, sealed, out.data());
    } else {
        ensure_initialised();
        const size_t n = out.size();
        ok =
            crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), n, sealed.data() + n,
                                                               aad.data(), aad.size(), nonce.data(), key.data()) == 0;
    }
    if (!ok) wipe(out);
    return ok;
}

Bytes aead_seal(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    Bytes out(plaintext.size() + kAeadTagSize);
    aead_seal(aead, key, nonce, aad, plaintext, out);
    return out;
}

std::optional<Bytes> aead_open(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    // Checked here as well because the buffer is sized before the inner call. Exactly 16 bytes is
    // a sealed empty message: it opens to an empty Bytes, which differs from nullopt.
    if (sealed.size() < kAeadTagSize) return std::nullopt;
    Bytes out(sealed.size() - kAeadTagSize);
    if (!aead_open(aead, key, nonce, aad, sealed, out)) return std::nullopt;
    return out;
}

}  // namespace vorblen::net::crypto
