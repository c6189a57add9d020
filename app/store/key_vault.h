// The key vault: the configuration key that seals settings files, the content key that seals chat
// content, and the lock. While the lock is off the content key lives in the secret store; with the
// lock on it exists only wrapped in the unlock slots (passwords and unlock methods). Passwords
// have roles: the real one opens the real content, a decoy one opens a decoy view with its own
// content key, a destroy one erases all content and becomes the only password of a fresh vault.
//
// What it guarantees about keys: a key entry is made only while nothing can be sealed under it
// yet (no "security.json" and no configuration copy for the configuration key, no sealed chat
// content for the content key), and used only once it reads back equal. A store failure, a
// damaged entry or a missing key with something sealed under it fails the request and writes
// nothing; only reset() then makes new keys. A configuration that cannot be loaded for such a
// reason sets loadError; the vault retries on every operation and every ten seconds and writes
// nothing until it loads.
//
// Password guesses are counted and slowed by a PasswordThrottle: from the fifth consecutive
// failure each attempt first waits, doubling up to five minutes. The configuration is stored by a
// SecurityConfigFile; a failed save leaves the state and both stored copies as they were.
//
// Not guaranteed: anything against another process using the same entries and files. Main
// thread only; there are no locks: callers that need the content key while it is locked away share
// one waiter, the configuration key and the content-key load are one shared request each.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/notifier.h"
#include "app/core/secret_store.h"
#include "app/store/content_store.h"
#include "app/store/password_throttle.h"
#include "app/store/security_config.h"
#include "app/store/security_config_file.h"
#include "app/store/shared_request.h"
#include "app/store/unlock_method.h"

class QTimer;

namespace vorblen {

// The vault's own entries; the configuration's copy and the failure count are named beside their
// owners (security_config_file.h, password_throttle.h).
namespace vault_entry {
inline const QString kConfigKey = QStringLiteral("vorblen_config_key_v1");
inline const QString kContentKey = QStringLiteral("hjagyjb_ttptwl_gfanqpk_mim_b6");
}  // namespace vault_entry

struct VaultState {
    bool loaded = false;
    SecurityConfig config;  // the real, stored configuration
    bool sessionUnlocked = false;
    std::optional<SecurityConfig> decoyConfig;  // while the decoy view is open: what the screens show
    std::optional<PasswordRoles> roles;
    int epoch = 0;                     // raised whenever the content key in use changes from the one last handed out
    std::optional<QString> loadError;  // why the configuration could not be loaded (retried)

    // Loaded, the lock on and no slot at all: only a reset opens it.
    bool broken() const { return loaded && config.lockEnabled && config.keySlots.empty(); }
    bool decoyView() const { return decoyConfig.has_value(); }
    // The configuration the screens show.
    const SecurityConfig& shown() const { return decoyConfig ? *decoyConfig : config; }
};

class KeyVault : public Notifier<VaultState> {
public:
    struct Services {
        std::shared_ptr<SecretStore> secrets;
        QString directory;  // the security folder; empty when unknown
        int passwordIterations = kDefaultPasswordIterations;
        std::shared_ptr<ContentStore> content;
        std::shared_ptr<UnlockMethods> methods;
        // The chat folders whose content is sealed under the content key.
        QStringList contentFolders;
        AttemptDelay attemptDelay;
        std::chrono::milliseconds loadRetryInterval{10'000};
    };

    // Starts loading at once.
    explicit KeyVault(Services services, QObject* parent = nullptr);
    ~KeyVault() override;

    QCoro::Task<std::string> configKey();
    // May wait for an unlock.
    QCoro::Task<std::string> contentKey();
    void lock();
    QCoro::Task<> unlock(KeySlot slot, UnlockPrompt prompt);
    QCoro::Task<> unlockWithPassword(QString password);
    QCoro::Task<> cancelUnlock(QString kind);
    QCoro::Task<> setPassword(QString password);
    QCoro::Task<> removePassword();
    QCoro::Task<> setSpecialPassword(QString password, bool decoy, QString localeTag);
    QCoro::Task<> clearSpecialPassword(bool decoy);
    QCoro::Task<KeySlot> addSlot(QString kind, QString name, UnlockPrompt prompt, std::optional<QString> deviceId);
    QCoro::Task<> removeSlot(QString id);
    QCoro::Task<> setLockEnabled(bool on);
    QCoro::Task<> setPrivacyLevel(int level);
    QCoro::Task<> setIdleMinutes(int minutes);
    QCoro::Task<> setBlockedApps(std::vector<QString> apps);
    // Erases everything through `wipe`, forgets the unlock methods, and leaves a vault with the lock
    // off and a new content key. Also the way out of a configuration key that is damaged or lost:
    // then a new one is made and the "security.json" that no longer opens is kept aside.
    QCoro::Task<> reset(std::function<QCoro::Task<>()> wipe);

    // The password attempt that comes next counts as number failures + 1.
    static std::chrono::seconds attemptDelayFor(int attempt) { return PasswordThrottle::attemptDelayFor(attempt); }

private:
    QCoro::Task<> ensureLoaded();
    QCoro::Task<bool> runLoad();
    QCoro::Task<> retryLoad();
    QCoro::Task<std::string> readOrMakeConfigKey();
    QCoro::Task<std::string> readOrMakeContentKey();
    QCoro::Task<std::string> storeNewKey(QString name);
    QCoro::Task<> save(SecurityConfig config);
    // Changes the configuration the screens show, once loaded: the decoy view's in memory only,
    // the real one sealed and written whole. A change that answers false leaves both as they were.
    QCoro::Task<> updateConfig(std::function<bool(SecurityConfig&)> change);
    // The opening of an operation on the real configuration: loaded, and not locked away or
    // behind the decoy view (UnlockException unavailable: "locked").
    QCoro::Task<> openRealView();
    QCoro::Task<> dropStaleContentEntry(std::string key);
    QCoro::Task<> destroy(std::string master);

    void enterKey(const std::string& key, const PasswordRoles& roles, std::optional<SecurityConfig> decoy);
    void setKey(std::optional<std::string> key);
    std::shared_ptr<UnlockMethod> methodFor(const QString& kind) const;
    QCoro::Task<> forgetSlots(std::vector<KeySlot> keySlots);
    bool sealedContentExists() const;

    Services m_services;
    SecurityConfigFile m_file;
    PasswordThrottle m_throttle;
    std::optional<std::string> m_configKey;
    SharedRequest<std::string> m_configKeyRequest;
    bool m_configKeyMade = false;  // a new configuration key that no file marks yet
    std::optional<std::string> m_key;
    std::optional<std::string> m_lastKey;
    SharedRequest<std::string> m_keyLoad;
    int m_keyGeneration = 0;  // raised when a pending content-key load must not land
    std::vector<Completer<std::string>> m_unlockWaiters;
    SharedRequest<bool> m_load;
    QTimer* m_retryTimer = nullptr;
};

inline const Provider<int> passwordIterationsProvider{
    "passwordIterations", [](AppScope&) { return std::make_shared<int>(kDefaultPasswordIterations); }};

// The application data folder; empty when the platform names none.
QString defaultSecurityDirectory();
inline const Provider<QString> securityDirectoryProvider{
    "securityDirectory", [](AppScope&) { return std::make_shared<QString>(defaultSecurityDirectory()); }};

inline const Provider<AttemptDelay> attemptDelayProvider{
    "attemptDelay", [](AppScope&) { return std::make_shared<AttemptDelay>(AttemptDelay{}); }};

std::shared_ptr<KeyVault> makeKeyVault(AppScope& scope);
inline const Provider<KeyVault> keyVaultProvider{"keyVault", makeKeyVault};

}  // namespace vorblen
