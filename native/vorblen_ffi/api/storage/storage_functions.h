// Bodies of the table's storage and identity functions: each converts its decoded arguments and
// calls one storage service. A failure is the service's NetError ("key:", "open:", "salt:", ...).
// Stateless; any thread (password_key runs on the worker pool, the others on the caller).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorblen_ffi/wire/wire_types.h"
#include "vorblen_net/bytes.h"

namespace vorblen::ffi::functions {

net::Bytes derive_key(net::ByteView secret, net::ByteView salt, std::string_view context);
IdentityKeys generate_identity();
net::Bytes identity_public_key(net::ByteView document);
bool is_sealed_file(net::ByteView data);
net::Bytes new_storage_key();
std::string normalize_pairing_code(std::string code);
// The file functions write their result straight into the result message; their arguments are
// views into the request, alive until the result is written.
BytesInto open_file(net::ByteView key, std::string_view label, net::ByteView sealed);
net::Bytes password_key(std::string password, net::Bytes salt, uint32_t iterations);
BytesInto seal_file(net::ByteView key, std::string_view label, net::ByteView plaintext);
BytesInto seal_file_legacy(net::ByteView key, net::ByteView plaintext);
uint32_t sealed_file_version(net::ByteView data);

}  // namespace vorblen::ffi::functions
