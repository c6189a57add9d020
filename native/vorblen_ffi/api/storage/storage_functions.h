// Bodies of the table's storage and identity functions: each converts its decoded arguments and
// calls one storage service. A failure is the service's NetError ("key:", "open:", "salt:", ...).
// Stateless; any thread (password_key runs on the worker pool, the others on the caller).
#pragma once

#include <cstdint>
#include <string>

#include "vorblen_ffi/wire/wire_types.h"
#include "vorblen_net/bytes.h"

namespace vorblen::ffi::functions {

net::Bytes derive_key(net::Bytes secret, net::Bytes salt, std::string context);
IdentityKeys generate_identity();
net::Bytes identity_public_key(net::Bytes document);
bool is_sealed_file(net::Bytes data);
net::Bytes new_storage_key();
std::string normalize_pairing_code(std::string code);
net::Bytes open_file(net::Bytes key, std::string label, net::Bytes sealed);
net::Bytes password_key(std::string password, net::Bytes salt, uint32_t iterations);
net::Bytes seal_file(net::Bytes key, std::string label, net::Bytes plaintext);
net::Bytes seal_file_legacy(net::Bytes key, net::Bytes plaintext);
uint32_t sealed_file_version(net::Bytes data);

}  // namespace vorblen::ffi::functions
