// Sealed files and keys through the native library: sealing and opening files, telling a sealed
// file and its format version, keys derived from a secret or stretched from a password, and new
// random storage keys.
//
// Every function first checks that NativeLib is initialised (else the StateError, and nothing is
// allocated) and fails with NativeException carrying the library's text ("open:", "key:", ...).
// Arguments are views, read before the function returns (an asynchronous one included): nothing
// here keeps a copy of a key. Functions of two or more arguments of one type take a struct with
// designated initializers, so that a swap cannot compile. Main thread only.
#pragma once

#include <QCoroTask>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorblen {

struct SealFileArgs {
    std::string_view key;
    std::string_view label;  // UTF-8
    std::string_view plain;
};

struct OpenFileArgs {
    std::string_view key;
    std::string_view label;  // UTF-8
    std::string_view sealed;
};

struct DeriveKeyArgs {
    std::string_view secret;
    std::string_view salt;
    std::string_view label;  // UTF-8
};

struct PasswordKeyArgs {
    std::string_view password;  // UTF-8
    std::string_view salt;
    uint32_t iterations = 0;
};

std::string sealFile(const SealFileArgs& args);
std::string openFile(const OpenFileArgs& args);
// Never fails: anything that is not a sealed file answers false, or version 0.
bool isSealedFile(std::string_view file);
uint32_t sealedFileVersion(std::string_view file);
std::string deriveKey(const DeriveKeyArgs& args);
std::string newStorageKey();
// Runs on the library's worker pool; the loop stays free.
QCoro::Task<std::string> passwordKey(const PasswordKeyArgs& args);

}  // namespace vorblen
