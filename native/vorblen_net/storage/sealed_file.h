// Sealed files: the on-disk form of the application's settings ("VBN2", AES-256-GCM under a
// per-file key derived from the storage key, the file's salt and a label) and of older files
// ("VBN1", AES-256-GCM under the storage key itself). Pure functions on buffers: nothing here
// touches the disk or keeps a key. Any thread.
//
// Errors are NetError with an empty detail: "format", "key", "open", "seal", "random".
// A file that fails to open yields no content at all.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorblen_net/bytes.h"

namespace vorblen::net {

inline constexpr size_t kStorageKeySize = 32;

Bytes seal_file(ByteView storage_key, std::string_view label, ByteView content);
Bytes seal_file_legacy(ByteView storage_key, ByteView content);
Bytes open_file(ByteView storage_key, std::string_view label, ByteView sealed);

// Length and magic only; never fail.
bool is_sealed_file(ByteView buffer);
uint32_t sealed_file_version(ByteView buffer);  // 0, 1 or 2

}  // namespace vorblen::net
