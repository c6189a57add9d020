// Sealing of the application's settings files with the device's configuration key, which the key
// vault owns. A file's label is its base name ("settings.json"): a file sealed under one name does
// not open under another. Bytes and texts are std::string; texts are UTF-8.
//
// The contract every implementation keeps:
// - read(path): the whole file; a sealed file is opened with the key under its base name, any
//   other file is taken as strict UTF-8 text; a plain or older sealed file is sealed again in the
//   current form and rewritten in place when its bytes did not change meanwhile (a failure of
//   that rewrite is ignored). Fails with FileSystemError when the file is missing or unreadable,
//   with FormatError "Unsupported or incomplete encrypted configuration" for a damaged sealed
//   head, and with the key source's or the native library's error when it does not open.
// - seal(label, text): the bytes to store. Fails with the key source's error when the key cannot
//   be had: settings hold keys, so nothing is ever stored in the clear as a fallback.
// - open(label, bytes): the inverse of seal; plain bytes are decoded as strict UTF-8.
// - write(path, text): seals as seal() does, then replaces the file through a temporary file
//   beside it and a rename; on failure the old file stays.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>
#include <string>

#include "app/core/app_scope.h"

namespace vorblen {

class ConfigCipher {
public:
    virtual ~ConfigCipher() = default;

    virtual QCoro::Task<std::string> read(QString path) = 0;
    virtual QCoro::Task<> write(QString path, std::string text) = 0;
    virtual QCoro::Task<std::string> seal(QString label, std::string text) = 0;
    virtual QCoro::Task<std::string> open(QString label, std::string bytes) = 0;
};

// The application's cipher, bound to the key vault's configuration key (app/store/config_cipher.cpp).
std::shared_ptr<ConfigCipher> makeConfigCipher(AppScope& scope);

inline const Provider<ConfigCipher> configCipherProvider{"configCipher", makeConfigCipher};

}  // namespace vorblen
