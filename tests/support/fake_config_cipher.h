// The one fake ConfigCipher of the application's tests. It seals reversibly under a key and the
// label (a file sealed under one key or name does not open under another), and fails on request
// as the real one fails: a key source that cannot give the key makes seal() and the opening of
// sealed files fail. Seals can be held back to order concurrent writes. With fake sealing it does
// not upgrade plain files on read: that belongs to the real cipher and is tested there.
//
// With native sealing the same seams sit over the real thing: seal() and open() seal and open
// through the native library under a 32-byte key made from the key text, and read() and write()
// are the application's cipher itself (which upgrades what it reads). NativeLib must be
// initialised.
#pragma once

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "app/core/async/completer.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/config_cipher.h"

namespace vorblen::test {

class FakeConfigCipher : public ConfigCipher {
public:
    enum class Sealing { fake, native };

    explicit FakeConfigCipher(std::string key = "fake configuration key", Sealing sealing = Sealing::fake);
    ~FakeConfigCipher() override;

    QCoro::Task<std::string> read(QString path) override;
    QCoro::Task<> write(QString path, std::string text) override;
    QCoro::Task<std::string> seal(QString label, std::string text) override;
    QCoro::Task<std::string> open(QString label, std::string bytes) override;

    // Files sealed under the old key stop opening.
    void setKey(std::string key);
    // While failing, getting the key throws StateError "configuration key unavailable".
    void setKeyFailing(bool failing) { m_keyFailing = failing; }
    // While holding, seals wait until releaseSeals() lets every waiting one go on.
    void setHoldingSeals(bool holding) { m_holding = holding; }
    void releaseSeals();
    int heldSeals() const { return static_cast<int>(m_held.size()); }
    // While holding, reads wait until releaseReads() lets every waiting one go on.
    void setHoldingReads(bool holding) { m_holdingReads = holding; }
    void releaseReads();
    int heldReads() const { return static_cast<int>(m_heldReads.size()); }
    int sealCount() const { return m_seals; }

    // Fixtures: the bytes seal() would give, synchronously.
    std::string sealedBytes(const QString& label, const std::string& text) const;
    static bool isSealed(const std::string& bytes);

private:
    void checkKey() const;
    static QCoro::Task<std::string> nativeKey(const FakeConfigCipher* cipher);

    std::string m_key;
    Sealing m_sealing;
    std::string m_nativeKey;  // 32 bytes made from m_key
    std::unique_ptr<ConfigCipher> m_native;
    bool m_keyFailing = false;
    bool m_holding = false;
    std::vector<Completer<void>> m_held;
    bool m_holdingReads = false;
    std::vector<Completer<void>> m_heldReads;
    int m_seals = 0;
    LivenessGuard m_guard;
};

}  // namespace vorblen::test
