// A ConfigCipher over the native library's sealed files, keyed by a configuration key the caller
// gives (the host driver's --config-key), for running the host controller without the key vault.
// Reads open "VBN2" and older sealed files and take other files as strict UTF-8; a file that is
// not in the current sealed form is sealed again and rewritten when it did not change meanwhile.
// Needs NativeLib initialised. Main thread only.
#pragma once

#include <string>

#include "app/core/config_cipher.h"

namespace vorblen {

class NativeConfigCipher : public ConfigCipher {
public:
    explicit NativeConfigCipher(std::string key) : m_key(std::move(key)) {}

    QCoro::Task<std::string> read(QString path) override;
    QCoro::Task<> write(QString path, std::string text) override;
    QCoro::Task<std::string> seal(QString label, std::string text) override;
    QCoro::Task<std::string> open(QString label, std::string bytes) override;

private:
    std::string sealNow(const QString& label, const std::string& text) const;
    std::string openNow(const QString& label, const std::string& bytes) const;

    std::string m_key;
};

}  // namespace vorblen
