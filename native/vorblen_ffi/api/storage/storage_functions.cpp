#include "vorblen_ffi/api/storage/storage_functions.h"

#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/pairing/pairing_code.h"
#include "vorblen_net/storage/key_derivation.h"
#include "vorblen_net/storage/sealed_file.h"

namespace vorblen::ffi::functions {

net::Bytes derive_key(net::Bytes secret, net::Bytes salt, std::string context) {
    return net::derive_key(secret, salt, context);
}

IdentityKeys generate_identity() {
    const net::IdentityKeys keys = net::generate_identity();
    return IdentityKeys{net::Bytes(keys.secret_key.begin(), keys.secret_key.end()),
                        net::Bytes(keys.public_key.begin(), keys.public_key.end())};
}

net::Bytes identity_public_key(net::Bytes document) {
    const auto public_key = net::identity_public_key(document);
    return net::Bytes(public_key.begin(), public_key.end());
}

bool is_sealed_file(net::Bytes data) {
    return net::is_sealed_file(data);
}

net::Bytes new_storage_key() {
    return net::new_storage_key();
}

std::string normalize_pairing_code(std::string code) {
    return net::pairing_code_normalize(code);
}

net::Bytes open_file(net::Bytes key, std::string label, net::Bytes sealed) {
    return net::open_file(key, label, sealed);
}

net::Bytes password_key(std::string password, net::Bytes salt, uint32_t iterations) {
    return net::password_key(password, salt, iterations);
}

net::Bytes seal_file(net::Bytes key, std::string label, net::Bytes plaintext) {
    return net::seal_file(key, label, plaintext);
}

net::Bytes seal_file_legacy(net::Bytes key, net::Bytes plaintext) {
    return net::seal_file_legacy(key, plaintext);
}

uint32_t sealed_file_version(net::Bytes data) {
    return net::sealed_file_version(data);
}

}  // namespace vorblen::ffi::functions
