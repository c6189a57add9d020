// The application's configuration cipher: settings files sealed with the configuration key
// through the native library, in the sealed formats "VBN1" (read only) and "VBN2". The contract is
// ConfigCipher's (app/core/config_cipher.h): a file's label is its base name; plain and older
// sealed files are read and rewritten sealed when their bytes did not change meanwhile; without a
// key nothing is sealed and nothing written.
//
// Writes replace the file whole: a temporary file beside it (".cc" + a process-wide counter +
// ".tmp"), synced, renamed over the file. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/core/config_cipher.h"

namespace vorblen {

// Gives the 32-byte configuration key; may fail.
using ConfigKeySource = std::function<QCoro::Task<std::string>()>;

class NativeConfigCipher : public ConfigCipher {
public:
    explicit NativeConfigCipher(ConfigKeySource keySource);

    QCoro::Task<std::string> read(QString path) override;
    QCoro::Task<> write(QString path, std::string text) override;
    QCoro::Task<std::string> seal(QString label, std::string text) override;
    QCoro::Task<std::string> open(QString label, std::string bytes) override;

    // 0 for plain bytes, else the sealed format's version. FormatError "Unsupported or incomplete
    // encrypted configuration" for bytes that begin "VBN" but are no whole head of either format.
    static int version(std::string_view bytes);

    // Temporary files made by all ciphers of the process.
    static uint64_t writeCountForTesting();

private:
    ConfigKeySource m_keySource;
};

}  // namespace vorblen
