/*
 * Thin pass-throughs: each free function forwards its arguments to the matching storage call on
 * nativeApi() and returns that result unchanged.
 */
#include "app/bridge/storage.h"

#include "app/bridge/native_lib_api.h"

namespace vorblen {

std::string sealFile(const SealFileArgs& args) {
    return nativeApi().apiStorageSealFile(args);
}

std::string openFile(const OpenFileArgs& args) {
    return nativeApi().apiStorageOpenFile(args);
}

bool isSealedFile(std::string_view file) {
    return nativeApi().apiStorageIsSealedFile(file);
}

uint32_t sealedFileVersion(std::string_view file) {
    return nativeApi().apiStorageSealedFileVersion(file);
}

std::string deriveKey(const DeriveKeyArgs& args) {
    return nativeApi().apiStorageDeriveKey(args);
}

std::string newStorageKey() {
    return nativeApi().apiStorageNewStorageKey();
}

// Returns the task without being a coroutine itself, so no coroutine frame here outlives the call
// holding a reference to args.
QCoro::Task<std::string> passwordKey(const PasswordKeyArgs& args) {
    return nativeApi().apiStoragePasswordKey(args);
}

}  // namespace vorblen
