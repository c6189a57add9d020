// The older sealed-file form, made apart from the library so that readers' upgrades can be tested:
// "VBN1", a nonce, AES-256-GCM under the key itself with the magic as associated data, the tag.
#pragma once

#include <string>

#include <openssl/evp.h>

#include "app/store/security_config.h"

namespace vorblen::test {

inline std::string sealVersion1(const std::string& key, const std::string& plain) {
    const std::string nonce = randomBytes(12);
    std::string out = "VBN1" + nonce + std::string(plain.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(nonce.data()));
    EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>("VBN1"), 4);
    auto* body = reinterpret_cast<unsigned char*>(out.data() + 16);
    EVP_EncryptUpdate(ctx, body, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, body + length, &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, body + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

}  // namespace vorblen::test
