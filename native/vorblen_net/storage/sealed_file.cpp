#include "vorblen_net/storage/sealed_file.h"

#include <algorithm>

#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/crypto/kdf.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/crypto/secret.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

using crypto::Aead;
using crypto::kAeadNonceSize;
using crypto::kAeadTagSize;

// Fixed by the file format.
constexpr std::string_view kMagicV1 = "VBN1";
constexpr std::string_view kMagicV2 = "VBN2";
constexpr size_t kMagicSize = 4;
constexpr size_t kSaltSize = 32;
constexpr size_t kHeaderV1 = kMagicSize + kAeadNonceSize;              // 16
constexpr size_t kHeaderV2 = kMagicSize + kSaltSize + kAeadNonceSize;  // 48
constexpr size_t kMinV1 = kHeaderV1 + kAeadTagSize;                    // 32
constexpr size_t kMinV2 = kHeaderV2 + kAeadTagSize;                    // 64
constexpr std::string_view kFileKeyInfo = "vorblen/file/v2";

bool has_magic(ByteView buffer, std::string_view magic) {
    return std::equal(magic.begin(), magic.end(), buffer.begin(),
                      [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

void require_key(ByteView storage_key) {
    if (storage_key.size() != kStorageKeySize) throw NetError("key");
}

crypto::SecretArray<32> derive_file_key(ByteView storage_key, ByteView salt, std::string_view label) {
    require_key(storage_key);
    const Bytes info = concat({as_bytes(kFileKeyInfo), Bytes{0}, as_bytes(label)});
    crypto::SecretArray<32> key;
    crypto::hkdf_sha256(salt, storage_key, info, key);
    return key;
}

Bytes associated_data_v2(std::string_view label) {
    return concat({as_bytes(kMagicV2), as_bytes(label)});
}

}  // namespace

uint32_t sealed_file_version(ByteView buffer) {
    if (buffer.size() < kMinV1) return 0;
    if (has_magic(buffer, kMagicV1)) return 1;
    if (buffer.size() >= kMinV2 && has_magic(buffer, kMagicV2)) return 2;
    return 0;
}

bool is_sealed_file(ByteView buffer) {
    return sealed_file_version(buffer) != 0;
}

Bytes seal_file(ByteView storage_key, std::string_view label, ByteView content) {
    // One allocation: the content is encrypted straight into its place in the file.
    Bytes file(kHeaderV2 + content.size() + kAeadTagSize);
    std::copy(kMagicV2.begin(), kMagicV2.end(), file.begin());
    const MutableByteView salt = MutableByteView(file).subspan(kMagicSize, kSaltSize);
    const MutableByteView nonce = MutableByteView(file).subspan(kMagicSize + kSaltSize, kAeadNonceSize);
    crypto::fill_random(salt);
    crypto::fill_random(nonce);
    const auto key = derive_file_key(storage_key, salt, label);
    crypto::aead_seal(Aead::Aes256Gcm, key, nonce, associated_data_v2(label), content,
                      MutableByteView(file).subspan(kHeaderV2));
    return file;
}

Bytes seal_file_legacy(ByteView storage_key, ByteView content) {
    require_key(storage_key);
    Bytes file(kHeaderV1 + content.size() + kAeadTagSize);
    std::copy(kMagicV1.begin(), kMagicV1.end(), file.begin());
    const MutableByteView nonce = MutableByteView(file).subspan(kMagicSize, kAeadNonceSize);
    crypto::fill_random(nonce);
    crypto::aead_seal(Aead::Aes256Gcm, storage_key, nonce, as_bytes(kMagicV1), content,
                      MutableByteView(file).subspan(kHeaderV1));
    return file;
}

Bytes open_file(ByteView storage_key, std::string_view label, ByteView sealed) {
    const uint32_t version = sealed_file_version(sealed);
    if (version == 0) throw NetError("format");
    Bytes content;
    bool opened = false;
    if (version == 2) {
        const auto key = derive_file_key(storage_key, sealed.subspan(kMagicSize, kSaltSize), label);
        const ByteView body = sealed.subspan(kHeaderV2);
        content.resize(body.size() - kAeadTagSize);
        opened = crypto::aead_open(Aead::Aes256Gcm, key, sealed.subspan(kMagicSize + kSaltSize, kAeadNonceSize),
                                   associated_data_v2(label), body, content);
    } else {
        require_key(storage_key);
        const ByteView body = sealed.subspan(kHeaderV1);
        content.resize(body.size() - kAeadTagSize);
        opened = crypto::aead_open(Aead::Aes256Gcm, storage_key, sealed.subspan(kMagicSize, kAeadNonceSize),
                                   as_bytes(kMagicV1), body, content);
    }
    if (!opened) throw NetError("open");  // aead_open has already zeroed the buffer
    return content;
}

}  // namespace vorblen::net
