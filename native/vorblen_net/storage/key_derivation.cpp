/*
 * Produces 32-byte keys by derivation or at random, refusing a short secret in derive_key and a
 * short salt in password_key.
 */
#include "vorblen_net/storage/key_derivation.h"

#include "vorblen_net/crypto/kdf.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kMinSecret = 16;
constexpr size_t kMinSalt = 16;
constexpr std::string_view kDeriveInfo = "vorblen/derive/v1";

}  // namespace

Bytes derive_key(ByteView secret, ByteView salt, std::string_view label) {
    if (secret.size() < kMinSecret) throw NetError("secret");
    // The zero byte marks where the fixed prefix ends and the caller's label begins.
    const Bytes info = concat({as_bytes(kDeriveInfo), Bytes{0}, as_bytes(label)});
    Bytes key(kKeySize);
    crypto::hkdf_sha256(salt, secret, info, key);
    return key;
}

Bytes password_key(std::string_view password, ByteView salt, uint32_t iterations) {
    if (salt.size() < kMinSalt) throw NetError("salt");
    Bytes key(kKeySize);
    // A count of 0 is run as 1, as PBKDF2 needs at least one iteration.
    crypto::pbkdf2_hmac_sha256(as_bytes(password), salt, iterations == 0 ? 1 : iterations, key);
    return key;
}

Bytes new_storage_key() {
    return crypto::random_bytes(kKeySize);
}

}  // namespace vorblen::net
