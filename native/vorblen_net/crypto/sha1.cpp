/*
 * Hashes data in one EVP_Digest call and throws unless OpenSSL reports success and exactly 20
 * bytes written.
 */
#include "vorblen_net/crypto/sha1.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace vorblen::net::crypto {

Sha1Digest sha1(ByteView data) {
    Sha1Digest out;
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha1(), nullptr) != 1 || length != out.size()) {
        throw std::runtime_error("sha1 digest failed");
    }
    return out;
}

}  // namespace vorblen::net::crypto
