/*
 * Forwards storage and identity calls to the vorblen::net services and turns their keys into the
 * byte type the wire layer carries. Short results come back as finished values. The three file
 * functions return a BytesInto instead: a size worked out first, and a lambda that writes into a
 * buffer supplied later. Their sealing or opening call sits in that lambda and runs only when it
 * is invoked.
 */
#include "vorblen_ffi/api/storage/storage_functions.h"

#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/pairing/pairing_code.h"
#include "vorblen_net/storage/key_derivation.h"
#include "vorblen_net/storage/sealed_file.h"

namespace vorblen::ffi::functions {

net::Bytes derive_key(net::ByteView secret, net::ByteView salt, std::string_view context) {
    return net::derive_key(secret, salt, context);
}

IdentityKeys generate_identity() {
    const net::IdentityKeys keys = net::generate_identity();
    return IdentityKeys{net::Bytes(keys.secret_key.begin(), keys.secret_key.end()),
                        net::Bytes(keys.public_key.begin(), keys.public_key.end())};
}

net::Bytes identity_public_key(net::ByteView document) {
    const auto public_key = net::identity_public_key(document);
    return net::Bytes(public_key.begin(), public_key.end());
}

bool is_sealed_file(net::ByteView data) {
    return net::is_sealed_file(data);
}

net::Bytes new_storage_key() {
    return net::new_storage_key();
}

std::string normalize_pairing_code(std::string code) {
    return net::pairing_code_normalize(code);
}

BytesInto open_file(net::ByteView key, std::string_view label, net::ByteView sealed) {
    // The capture copies the views, not the bytes behind them, so the lambda must not outlive the
    // memory of key, label or sealed.
    return BytesInto{net::opened_file_size(sealed),
                     [=](net::MutableByteView content) { net::open_file_into(key, label, sealed, content); }};
}

net::Bytes password_key(std::string password, net::Bytes salt, uint32_t iterations) {
    return net::password_key(password, salt, iterations);
}

BytesInto seal_file(net::ByteView key, std::string_view label, net::ByteView plaintext) {
    // The format adds 64 bytes: 16 bytes of plaintext make an 80-byte file.
    return BytesInto{net::sealed_file_size(plaintext.size()),
                     [=](net::MutableByteView file) { net::seal_file_into(key, label, plaintext, file); }};
}

BytesInto seal_file_legacy(net::ByteView key, net::ByteView plaintext) {
    // This format takes no label and adds 32 bytes, so 16 bytes of plaintext make a 48-byte file.
    return BytesInto{net::sealed_file_legacy_size(plaintext.size()),
                     [=](net::MutableByteView file) { net::seal_file_legacy_into(key, plaintext, file); }};
}

uint32_t sealed_file_version(net::ByteView data) {
    return net::sealed_file_version(data);
}

}  // namespace vorblen::ffi::functions
