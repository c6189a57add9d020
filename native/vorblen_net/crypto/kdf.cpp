/*
 * Derives keys and computes HMACs by describing each job to OpenSSL as a list of parameters. Both
 * key derivations build such a list and hand it to one shared helper, which makes a context for
 * that call; HMAC drives its own context through init, update and final. The algorithm handles are
 * shared between calls, and failures surface as the same NetError.
 */
#include "vorblen_net/crypto/kdf.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "vorblen_net/net_error.h"

namespace vorblen::net::crypto {
namespace {

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Fetched once: fetching per call costs more than a short derivation.
EVP_KDF* hkdf_algorithm() {
    // Initialised on first use, which C++ makes thread-safe. A failed fetch is kept too: the
    // pointer stays null and later calls throw in derive.
    static EVP_KDF* algorithm = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    return algorithm;
}

EVP_KDF* pbkdf2_algorithm() {
    static EVP_KDF* algorithm = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr);
    return algorithm;
}

EVP_MAC* hmac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    return mac;
}

// OpenSSL takes non-const pointers for input parameters it only reads.
void* in(ByteView bytes) {
    // An empty view may hold a null pointer, so it is swapped for the address of a real byte. The
    // length passed beside it is still 0, so that byte is not read.
    static uint8_t empty = 0;
    return bytes.empty() ? &empty : const_cast<uint8_t*>(bytes.data());
}

void derive(EVP_KDF* algorithm, OSSL_PARAM* params, MutableByteView out) {
    if (algorithm == nullptr) throw NetError("derive");
    KdfCtx ctx(EVP_KDF_CTX_new(algorithm));
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw NetError("derive");
}

}  // namespace

void hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, MutableByteView out) {
    // The HKDF block counter is one byte and starts at 1, so at most 255 blocks of 32 bytes, 8160
    // in all, can be produced.
    if (out.empty() || out.size() > 255 * 32) throw NetError("derive");
    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end marker. Counting with n leaves no gap when salt
    // or info is omitted; with both absent the marker sits at index 2.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, in(input_key), input_key.size());
    // An absent salt is HashLen zero bytes, which is what RFC 5869 means by an empty one.
    if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, in(salt), salt.size());
    if (!info.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, in(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    derive(hkdf_algorithm(), params, out);
}

Hmac256 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    EVP_MAC* algorithm = hmac();
    if (algorithm == nullptr) throw NetError("derive");
    MacCtx ctx(EVP_MAC_CTX_new(algorithm));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) throw NetError("derive");
    for (auto part : parts) {
        if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) throw NetError("derive");
    }
    Hmac256 out;
    size_t written = 0;
    // The tag must fill the whole array, or unset bytes would be returned.
    if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
        throw NetError("derive");
    }
    return out;
}

void pbkdf2_hmac_sha256(ByteView password, ByteView salt, uint64_t iterations, MutableByteView out) {
    if (iterations == 0 || out.empty()) throw NetError("derive");
    char digest[] = "SHA256";
    // pkcs5 = 1 turns off the provider's minimum salt and key sizes; callers set their own rules.
    int pkcs5 = 1;
    // The list stores pointers, not values: digest, iterations and pkcs5 have to stay alive until
    // derive returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, in(password), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, in(salt), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    derive(pbkdf2_algorithm(), params, out);
}

}  // namespace vorblen::net::crypto
