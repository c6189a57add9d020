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

// The same into a buffer of exactly the size given for it, for a caller that owns where the
// bytes go: nothing else is allocated for the payload and nothing is written twice. A buffer of
// another size is NetError "seal" or "open"; open_file_into leaves zeros behind when it fails.
size_t sealed_file_size(size_t content_size);
size_t sealed_file_legacy_size(size_t content_size);
void seal_file_into(ByteView storage_key, std::string_view label, ByteView content, MutableByteView file);
void seal_file_legacy_into(ByteView storage_key, ByteView content, MutableByteView file);
// The content's size; NetError "format" for a buffer that is not a sealed file.
size_t opened_file_size(ByteView sealed);
void open_file_into(ByteView storage_key, std::string_view label, ByteView sealed, MutableByteView content);

// Length and magic only; never fail.
bool is_sealed_file(ByteView buffer);
uint32_t sealed_file_version(ByteView buffer);  // 0, 1 or 2

}  // namespace vorblen::net
