// The security configuration as it is stored: "security.json" in the security folder, sealed with
// the configuration key, and a plain copy in the secret store (the only one when there is no
// folder). Of the two the higher revision wins; a tie keeps the file. A copy that does not open
// with the key, or is no JSON object, counts as absent.
//
// What a write guarantees: the sealed file waits beside its target until the secret copy is
// stored, so a failure of either step leaves both copies as they were. A "security.json" found
// not to open is renamed aside, never overwritten, by the next write. Without the key the secret
// copy alone is written.
//
// Not guaranteed: anything against another process writing the same entry or file, or against
// two writes at once: each writes what it was given. Main thread only; the key vault owns one.
#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>

#include "app/core/async/liveness_guard.h"
#include "app/core/secret_store.h"
#include "app/store/config_cipher.h"
#include "app/store/security_config.h"

namespace vorblen {

namespace vault_entry {
inline const QString kConfigCopy = QStringLiteral("vorblen_security_config_v1");
}  // namespace vault_entry

inline const QString kSecurityFileName = QStringLiteral("security.json");

class SecurityConfigFile {
public:
    struct Loaded {
        SecurityConfig config;  // the winner; the empty configuration when neither copy is there
        // The winner is not stored sealed in both places yet (a plain file, a copy that won).
        bool writeBack = false;
    };

    // `directory` empty: no file, the secret copy alone. `key` gives the configuration key.
    SecurityConfigFile(std::shared_ptr<SecretStore> secrets, QString directory, ConfigKeySource key);
    SecurityConfigFile(const SecurityConfigFile&) = delete;
    SecurityConfigFile& operator=(const SecurityConfigFile&) = delete;

    // Fails, choosing nothing, when the key cannot be had, the file cannot be read or the store
    // fails.
    QCoro::Task<Loaded> load();
    // Writes `next` whole, with the revision after `stored`'s, and answers it as written. `stored`
    // is what both copies hold now: a failed rename puts the secret copy back to it.
    QCoro::Task<SecurityConfig> save(SecurityConfig next, SecurityConfig stored);
    // Whether either copy is there, readable or not: then something is sealed under the key.
    QCoro::Task<bool> anyStored();
    // Removes the secret copy. Its slots open the content key: a fresh vault must not keep it.
    QCoro::Task<> removeCopy();
    // The configuration key was replaced: the present file no longer opens, keep it aside.
    void keepAsideOnNextWrite() { m_keepAside = true; }

    // Empty without a folder.
    QString path() const;

private:
    std::shared_ptr<SecretStore> m_secrets;
    QString m_directory;
    ConfigKeySource m_key;
    bool m_keepAside = false;  // the file did not open: rename it aside before replacing it
    LivenessGuard m_guard;
};

}  // namespace vorblen
