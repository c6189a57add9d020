/*
 * Writes and reads two layouts: magic, nonce, ciphertext and tag for version 1, with a 32-byte
 * salt before the nonce for version 2. The functions ending in _into do the sealing and opening;
 * their counterparts size a buffer and pass it on. Opening takes the version from
 * sealed_file_version, which also guarantees the minimum length that the later offsets and
 * subtractions rely on.
 */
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

// Reads as many bytes as the magic has without looking at the buffer's length, so callers check
// that first.
bool has_magic(ByteView buffer, std::string_view magic) {
    return std::equal(magic.begin(), magic.end(), buffer.begin(),
                      [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

void require_key(ByteView storage_key) {
    if (storage_key.size() != kStorageKeySize) throw NetError("key");
}

crypto::SecretArray<32> derive_file_key(ByteView storage_key, ByteView salt, std::string_view label) {
    require_key(storage_key);
    // The fixed prefix differs from the one in derive_key, so the same secret, salt and label give
    // unrelated keys in the two places.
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
    // 32 bytes is an empty version 1 file and enough to read the magic. A version 2 magic on 40
    // bytes still gives 0, since that layout needs 64.
    if (buffer.size() < kMinV1) return 0;
    if (has_magic(buffer, kMagicV1)) return 1;
    if (buffer.size() >= kMinV2 && has_magic(buffer, kMagicV2)) return 2;
    return 0;
}

bool is_sealed_file(ByteView buffer) {
    return sealed_file_version(buffer) != 0;
}

size_t sealed_file_size(size_t content_size) {
    return kHeaderV2 + content_size + kAeadTagSize;
}

size_t sealed_file_legacy_size(size_t content_size) {
    return kHeaderV1 + content_size + kAeadTagSize;
}

void seal_file_into(ByteView storage_key, std::string_view label, ByteView content, MutableByteView file) {
    if (file.size() != sealed_file_size(content.size())) throw NetError("seal");
    std::copy(kMagicV2.begin(), kMagicV2.end(), file.begin());
    const MutableByteView salt = file.subspan(kMagicSize, kSaltSize);
    const MutableByteView nonce = file.subspan(kMagicSize + kSaltSize, kAeadNonceSize);
    // Salt and nonce are views into file, so filling them writes the header. The salt must be
    // filled before the key is derived from it, or the stored salt would not lead back to the key.
    crypto::fill_random(salt);
    crypto::fill_random(nonce);
    const auto key = derive_file_key(storage_key, salt, label);
    // The content is encrypted straight into its place in the file.
    crypto::aead_seal(Aead::Aes256Gcm, key, nonce, associated_data_v2(label), content, file.subspan(kHeaderV2));
}

void seal_file_legacy_into(ByteView storage_key, ByteView content, MutableByteView file) {
    require_key(storage_key);
    if (file.size() != sealed_file_legacy_size(content.size())) throw NetError("seal");
    std::copy(kMagicV1.begin(), kMagicV1.end(), file.begin());
    const MutableByteView nonce = file.subspan(kMagicSize, kAeadNonceSize);
    // There is no salt and so no per-file key here; this nonce alone separates the encryption of
    // files sealed under one storage key.
    crypto::fill_random(nonce);
    crypto::aead_seal(Aead::Aes256Gcm, storage_key, nonce, as_bytes(kMagicV1), content, file.subspan(kHeaderV1));
}

size_t opened_file_size(ByteView sealed) {
    // The subtractions cannot wrap, as the version test has checked the minimum: 164 sealed bytes
    // of version 2 hold 100 of content.
    switch (sealed_file_version(sealed)) {
        case 1:
            return sealed.size() - kMinV1;
        case 2:
            return sealed.size() - kMinV2;
        default:
            throw NetError("format");
    }
}

void open_file_into(ByteView storage_key, std::string_view label, ByteView sealed, MutableByteView content) {
    // Throws "format" for unrecognised input before the sizes are compared, so the else branch
    // below is left with version 1 only.
    if (content.size() != opened_file_size(sealed)) throw NetError("open");
    bool opened = false;
    if (sealed_file_version(sealed) == 2) {
        const auto key = derive_file_key(storage_key, sealed.subspan(kMagicSize, kSaltSize), label);
        opened = crypto::aead_open(Aead::Aes256Gcm, key, sealed.subspan(kMagicSize + kSaltSize, kAeadNonceSize),
                                   associated_data_v2(label), sealed.subspan(kHeaderV2), content);
    } else {
        require_key(storage_key);
        opened = crypto::aead_open(Aead::Aes256Gcm, storage_key, sealed.subspan(kMagicSize, kAeadNonceSize),
                                   as_bytes(kMagicV1), sealed.subspan(kHeaderV1), content);
    }
    if (!opened) throw NetError("open");  // aead_open has already zeroed the buffer
}

Bytes seal_file(ByteView storage_key, std::string_view label, ByteView content) {
    Bytes file(sealed_file_size(content.size()));
    seal_file_into(storage_key, label, content, file);
    return file;
}

Bytes seal_file_legacy(ByteView storage_key, ByteView content) {
    require_key(storage_key);
    Bytes file(sealed_file_legacy_size(content.size()));
    seal_file_legacy_into(storage_key, content, file);
    return file;
}

Bytes open_file(ByteView storage_key, std::string_view label, ByteView sealed) {
    // Sized from the sealed buffer; if opening throws, this local is destroyed and never returned.
    Bytes content(opened_file_size(sealed));
    open_file_into(storage_key, label, sealed, content);
    return content;
}

}  // namespace vorblen::net
