/*
 * Keeps the key that seals the app's content, along with the configuration recording how that key
 * can be recovered. The configuration is loaded first, and the operations that depend on it wait
 * for that load. With the lock off the content key comes from the secret store; with it on, a
 * password or unlock method must open a slot holding it, and enterKey then publishes the state and
 * wakes callers waiting in contentKey. Changes edit a copy of the configuration, and save writes
 * and publishes it. The vault may be destroyed during any wait, so coroutines check a QPointer
 * before touching members again.
 */
#include "app/store/key_vault.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <utility>

#include <sodium.h>

#include "app/bridge/storage.h"
#include "app/core/content_folders.h"
#include "app/core/errors.h"

namespace vorblen {

namespace {

// With the real slot this makes 2 + 1 = 3 password slots, the same count as kFirstPasswordSlots,
// so a configuration rebuilt by destroy has as many as one with a fresh password. Change the two
// together.
constexpr int kDummyPasswordSlots = 2;      // beside the real one, after a destroy
// All three start as dummies and setPassword turns one into the real slot. The other two leave
// room for a decoy and a destroy password without the count growing.
constexpr int kFirstPasswordSlots = 3;      // made with the first password
// Compared with QString::size(), so the length is counted in UTF-16 code units: five letters are
// refused, six pass.
constexpr qsizetype kShortestPassword = 6;  // characters
// The files of a chat folder sealed under the content key (the decoy view's live under ".s").
const char* const kContentFiles[] = {"chat_groups.json", "memory.json", "mcp.json"};

// Ends a coroutine whose vault was destroyed while it was suspended. It uses no member, so it can
// be called when self is null.
[[noreturn]] void throwGone() {
    throw StateError(QStringLiteral("key vault closed"));
}

// No matching slot, a dummy slot and an unknown role all end in this one error, so the caller
// cannot tell them apart.
UnlockException wrongKey() {
    return UnlockException(UnlockError::failed, QStringLiteral("wrong key"));
}

}  // namespace

// The configuration file gets a callback instead of a key, so the configuration key is read or
// made only when the file asks for it. The first load starts here without being waited for;
// operations that need its result go through ensureLoaded.
KeyVault::KeyVault(Services services, QObject* parent)
    : Notifier<VaultState>(VaultState{}, parent),
      m_services(std::move(services)),
      m_file(m_services.secrets, m_services.directory, [this] { return configKey(); }),
      m_throttle(m_services.secrets, m_services.attemptDelay) {
    // An empty set of methods makes methodFor answer "unavailable" for each kind, so it needs no
    // null check on the set itself.
    if (!m_services.methods) m_services.methods = std::make_shared<UnlockMethods>();
    // destroy and the decoy operations call the content store without a null check, so there must
    // be one.
    if (!m_services.content) m_services.content = std::make_shared<ContentStore>(inertContentStore());
    // Only prepared here: runLoad starts it when a load fails and stops it when one succeeds.
    m_retryTimer = new QTimer(this);
    m_retryTimer->setInterval(m_services.loadRetryInterval);
    // A tick does nothing once the state is loaded or while a load is still running, so slow loads
    // do not pile up.
    connect(m_retryTimer, &QTimer::timeout, this, [this] {
        if (!state().loaded && !m_load.running()) detach(retryLoad(), QStringLiteral("key vault retry"));
    });
    detach(retryLoad(), QStringLiteral("key vault load"));
}

// Wipes the three keys the vault holds. Copies handed out by configKey and contentKey are separate
// strings and are not reached from here.
KeyVault::~KeyVault() {
    if (m_key) wipeKey(*m_key);
    if (m_lastKey) wipeKey(*m_lastKey);
    if (m_configKey) wipeKey(*m_configKey);
}

// ---------------------------------------------------------------------------------------------
// Keys

QCoro::Task<std::string> KeyVault::configKey() {
    // A cached key answers without a store read. Otherwise callers join one request, so that two
    // of them do not each make a new key.
    if (m_configKey) {
        const std::string copy = *m_configKey;
        co_return copy;
    }
    auto request = m_configKeyRequest.join([this] { return readOrMakeConfigKey(); });
    co_return co_await std::move(request);
}

// Writes a new key under the name and answers it once it reads back equal.
QCoro::Task<std::string> KeyVault::storeNewKey(QString name) {
    QPointer self(this);
    // The local pointer keeps the store alive across the waits even if the vault goes, so self
    // needs checking only at the end.
    const std::shared_ptr<SecretStore> secrets = m_services.secrets;
    std::string key = newStorageKey();
    auto writing = secrets->write(name, key);
    co_await std::move(writing);
    // A write that reports no error does not prove the entry can be read. Files sealed under a key
    // that cannot be read back would be lost, so the key is answered only after this comparison.
    auto reading = secrets->readText(name);
    const std::optional<QString> back = co_await std::move(reading);
    const auto stored = back ? decodeSecretText(*back) : std::nullopt;
    if (!stored || !sameKey(*stored, key)) throw StateError(QStringLiteral("key not stored"));
    if (!self) throwGone();
    co_return key;
}

QCoro::Task<std::string> KeyVault::readOrMakeConfigKey() {
    QPointer self(this);
    const std::shared_ptr<SecretStore> secrets = m_services.secrets;
    auto reading = secrets->readText(vault_entry::kConfigKey);
    const std::optional<QString> text = co_await std::move(reading);
    if (!self) throwGone();
    if (text) {
        auto key = decodeSecretText(*text);
        // An entry that does not decode or has the wrong length is an error, not an absent key:
        // replacing it here would shut out whatever is sealed under the original. Only reset goes
        // on from this point with a new key.
        if (!key || key->size() != kStorageKeyBytes) throw StateError(QStringLiteral("key damaged"));
        m_configKey = *key;
        co_return *key;
    }
    // Gone while something may be sealed under it: a new key would lose every sealed file.
    auto looking = m_file.anyStored();
    const bool stored = co_await std::move(looking);
    if (!self) throwGone();
    if (stored) throw StateError(QStringLiteral("key missing"));
    auto storing = storeNewKey(vault_entry::kConfigKey);
    std::string key = co_await std::move(storing);
    if (!self) throwGone();
    m_configKey = key;
    // runLoad takes this flag and saves the configuration once more, so that it is stored under
    // the new key.
    m_configKeyMade = true;
    co_return key;
}

// Searches the fixed files of each content folder and everything below its conversations folder,
// hidden files included, and stops at the first sealed one. A file that cannot be opened, such as
// a fixed name that does not exist, is passed over.
bool KeyVault::sealedContentExists() const {
    for (const QString& folder : m_services.contentFolders) {
        const QDir dir(folder);
        QStringList files;
        for (const char* name : kContentFiles) files << dir.filePath(QString::fromLatin1(name));
        QDirIterator conversations(dir.filePath(kConversationsFolder), QDir::Files | QDir::Hidden,
                                   QDirIterator::Subdirectories);
        while (conversations.hasNext()) files << conversations.next();
        for (const QString& path : files) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) continue;
            // The head is enough for isSealedFile, so long conversations are not read in full.
            const QByteArray head = file.read(64);
            if (isSealedFile(head.toStdString())) return true;
        }
    }
    return false;
}

QCoro::Task<std::string> KeyVault::readOrMakeContentKey() {
    QPointer self(this);
    // Taken before the first wait. setLockEnabled, destroy and reset raise the counter when they
    // withdraw or replace the stored key; a read begun earlier then fails the comparison below
    // instead of putting an outdated key into m_key.
    const int generation = m_keyGeneration;
    const std::shared_ptr<SecretStore> secrets = m_services.secrets;
    auto reading = secrets->readText(vault_entry::kContentKey);
    const std::optional<QString> text = co_await std::move(reading);
    if (!self) throwGone();
    std::string key;
    if (text) {
        auto stored = decodeSecretText(*text);
        if (!stored || stored->size() != kStorageKeyBytes) throw StateError(QStringLiteral("key damaged"));
        key = *stored;
    } else {
        // With sealed files on disk and no stored key, a new key could not open them, so this
        // fails and leaves them as they are.
        if (sealedContentExists()) throw StateError(QStringLiteral("key missing"));
        auto storing = storeNewKey(vault_entry::kContentKey);
        key = co_await std::move(storing);
        if (!self) throwGone();
    }
    if (generation != m_keyGeneration) throw StateError(QStringLiteral("content key replaced"));
    setKey(key);
    VaultState next = state();
    // The password index is sealed under the content key, so which slot has which role can be read
    // only once the key is here.
    next.roles = openRoles(next.config.passwordIndex, key);
    setState(std::move(next));
    co_return key;
}

// Changes of m_key go through here so that the old key is wiped first; nullopt just forgets it.
// The parameter is a copy, so a value taken from m_key itself survives the wipe.
void KeyVault::setKey(std::optional<std::string> key) {
    if (m_key) wipeKey(*m_key);
    m_key = std::move(key);
}

// Answers in one of three ways: from m_key if it is set, from the secret store if the lock is off,
// or by waiting until enterKey delivers a key. That wait has no time limit, so a caller on a
// locked vault stays suspended until an unlock, a destroy or a reset.
QCoro::Task<std::string> KeyVault::contentKey() {
    QPointer self(this);
    auto loading = ensureLoaded();
    co_await std::move(loading);
    if (!self) throwGone();
    std::string key;
    if (m_key) {
        key = *m_key;
    } else if (!state().config.lockEnabled) {
        auto request = m_keyLoad.join([this] { return readOrMakeContentKey(); });
        key = co_await std::move(request);
    } else {
        Completer<std::string> waiter;
        m_unlockWaiters.push_back(waiter);
        auto unlocked = waiter.future();
        key = co_await std::move(unlocked);
    }
    if (!self) throwGone();
    // Remembers the last key handed out, which enterKey compares with the next one to see whether
    // readers now face different content.
    m_lastKey = key;
    co_return key;
}

// Key and state are both in place before the waiters are completed, because a resumed waiter may
// read either at once. Passing no decoy configuration puts the vault back in the real view.
void KeyVault::enterKey(const std::string& key, const PasswordRoles& roles, std::optional<SecurityConfig> decoy) {
    const bool changed = m_lastKey && !sameKey(*m_lastKey, key);
    setKey(key);
    VaultState next = state();
    next.sessionUnlocked = true;
    next.decoyConfig = std::move(decoy);
    next.roles = roles;
    // Unlocking again with the same key leaves the epoch alone. Going from the real key to a decoy
    // key, or to the new key after a destroy, raises it by one, provided a key had been handed out
    // before.
    if (changed) ++next.epoch;
    setState(std::move(next));
    // The queue is emptied before anyone is woken, so a waiter that calls contentKey again and has
    // to wait does not change the vector being walked.
    auto waiters = std::exchange(m_unlockWaiters, {});
    for (auto& waiter : waiters) waiter.complete(key);
}

// Looks at the lock setting of the view on show, so a decoy view whose own lock is switched off
// does not lock either.
void KeyVault::lock() {
    if (!state().shown().lockEnabled || !state().sessionUnlocked) return;
    // The decoy key is dropped, so contentKey waits until the next unlock. When the real view
    // locks, m_key stays and contentKey goes on answering with it. The decoy configuration remains
    // in the state until enterKey replaces it.
    if (state().decoyView()) setKey(std::nullopt);
    VaultState next = state();
    next.sessionUnlocked = false;
    setState(std::move(next));
}

// The password operations and addSlot call this first. It refuses both in the decoy view and while
// the real view is locked, with the same error for each.
QCoro::Task<> KeyVault::openRealView() {
    QPointer self(this);
    auto loading = ensureLoaded();
    co_await std::move(loading);
    if (!self) throwGone();
    const VaultState& s = state();
    if (s.decoyView() || (s.loaded && s.config.lockEnabled && !s.sessionUnlocked)) {
        throw UnlockException(UnlockError::unavailable, QStringLiteral("locked"));
    }
}

// An unknown kind and a null entry both end as "unavailable", so callers get either a usable
// method or an exception.
std::shared_ptr<UnlockMethod> KeyVault::methodFor(const QString& kind) const {
    auto found = m_services.methods->find(kind);
    if (found == m_services.methods->end() || !found->second) {
        throw UnlockException(UnlockError::unavailable, QStringLiteral("kind ") + kind);
    }
    return found->second;
}

// ---------------------------------------------------------------------------------------------
// Load and save

// A load that is still writing the chosen configuration back is waited for too, so that no
// operation saves beside it.
QCoro::Task<> KeyVault::ensureLoaded() {
    // loaded turns true in runLoad before the write-back is done, which is why the running load is
    // tested as well.
    if (state().loaded && !m_load.running()) co_return;
    auto loading = m_load.join([this] { return runLoad(); });
    co_await std::move(loading);
}

// For the constructor and the timer, which start a load detached and have nobody to take an
// exception.
QCoro::Task<> KeyVault::retryLoad() {
    try {
        auto loading = ensureLoaded();
        co_await std::move(loading);
    } catch (const std::exception&) {
        // In the state's loadError; tried again.
    }
}

// Publishes the loaded configuration, or records the error in the state, starts the retry timer
// and rethrows to whoever joined the load.
QCoro::Task<bool> KeyVault::runLoad() {
    QPointer self(this);
    std::exception_ptr failure;
    std::optional<SecurityConfig> chosen;
    bool resave = false;
    try {
        auto loading = m_file.load();
        SecurityConfigFile::Loaded loaded = co_await std::move(loading);
        if (!self) throwGone();
        chosen = std::move(loaded.config);
        // Either the file asks to be written back or configKey made a new key during this load;
        // one save serves both.
        resave = loaded.writeBack || std::exchange(m_configKeyMade, false);
    } catch (...) {
        failure = std::current_exception();
    }
    // throwGone inside the try lands in the catch as well, so self is checked again before the
    // failure path writes to the state.
    if (!self) throwGone();
    if (failure) {
        qWarning("key vault: cannot load the security configuration: %s", qUtf8Printable(errorText(failure)));
        VaultState next = state();
        next.loadError = errorText(failure);
        setState(std::move(next));
        // Starting a running QTimer would begin its interval anew, so an active one is left alone.
        if (!m_retryTimer->isActive()) m_retryTimer->start();
        std::rethrow_exception(failure);
    }
    m_retryTimer->stop();
    VaultState next = state();
    next.loaded = true;
    next.config = *chosen;
    // With the lock off there is nothing to open, so the session counts as unlocked from the
    // start.
    next.sessionUnlocked = !chosen->lockEnabled;
    next.epoch = 0;
    next.loadError.reset();
    setState(std::move(next));
    if (resave) {
        // A failed write-back does not undo the load: the configuration is already in the state,
        // and only the stored one is behind.
        try {
            // Calls save directly. updateConfig would go through ensureLoaded and wait for the
            // very load this is part of.
            auto saving = save(*chosen);
            co_await std::move(saving);
        } catch (const std::exception& error) {
            qWarning("key vault: saving the loaded configuration again failed: %s", error.what());
        }
    }
    qInfo("key vault: loaded");
    co_return true;
}

// Publishes what the file answers, not what was passed in, and only after the write succeeded; a
// failed write throws and leaves the old configuration in force. The state is read again after the
// wait, so other fields changed in the meantime are kept.
QCoro::Task<> KeyVault::save(SecurityConfig config) {
    QPointer self(this);
    auto writing = m_file.save(std::move(config), state().config);
    SecurityConfig saved = co_await std::move(writing);
    if (!self) throwGone();
    VaultState next = state();
    next.config = std::move(saved);
    setState(std::move(next));
}

// Applies a change to the view on show. In the decoy view only the configuration in the state is
// edited and nothing is written; in the real view a copy is edited and saved. A change that
// returns false leaves both state and file as they were.
QCoro::Task<> KeyVault::updateConfig(std::function<bool(SecurityConfig&)> change) {
    QPointer self(this);
    auto loading = ensureLoaded();
    co_await std::move(loading);
    if (!self) throwGone();
    if (state().decoyView()) {
        VaultState next = state();
        if (change(*next.decoyConfig)) setState(std::move(next));
        co_return;
    }
    SecurityConfig config = state().config;
    if (!change(config)) co_return;
    auto saving = save(std::move(config));
    co_await std::move(saving);
}

// ---------------------------------------------------------------------------------------------
// Unlocking

QCoro::Task<> KeyVault::unlock(KeySlot slot, UnlockPrompt prompt) {
    QPointer self(this);
    auto loading = ensureLoaded();
    co_await std::move(loading);
    if (!self) throwGone();
    const std::shared_ptr<UnlockMethod> method = methodFor(slot.kind);
    // The method produces the secret and the slot is opened with it. A secret that does not fit
    // ends as the wrong-key error with the state untouched.
    auto asking = method->secret(slot, std::move(prompt));
    std::string secret = co_await std::move(asking);
    if (!self) throwGone();
    const auto key = openMethodSlot(slot, secret);
    // Wiped before the result is looked at, so the failing path leaves no copy either.
    wipeKey(secret);
    if (!key) throw wrongKey();
    enterKey(*key, openRoles(state().config.passwordIndex, *key), std::nullopt);
    // Opening by a method also clears what failed password attempts built up, although attempts
    // made here do not pass through the throttle.
    auto clearing = m_throttle.clear();
    co_await std::move(clearing);
    // The vault was unlocked before this wait, so a vault that is gone now is not reported as an
    // error.
    if (!self) co_return;
    auto dropping = dropStaleContentEntry(*key);
    co_await std::move(dropping);
}

// A content-key entry left behind when the lock went on is removed once the key is in hand again
// and shows it is the same key.
QCoro::Task<> KeyVault::dropStaleContentEntry(std::string key) {
    // With the lock off the entry is where contentKey reads the key from and must stay; in the
    // decoy view the key in hand is not the real one. After this check no member is used, so the
    // waits need no test of self.
    if (!state().config.lockEnabled || state().decoyView()) co_return;
    const std::shared_ptr<SecretStore> secrets = m_services.secrets;
    try {
        auto reading = secrets->readText(vault_entry::kContentKey);
        const std::optional<QString> text = co_await std::move(reading);
        const auto stored = text ? decodeSecretText(*text) : std::nullopt;
        // An entry that does not decode or holds a different key is left alone.
        if (stored && sameKey(*stored, key)) {
            auto removing = secrets->remove(vault_entry::kContentKey);
            co_await std::move(removing);
        }
    } catch (const std::exception& error) {
        // Only logged, because the unlock itself has succeeded; the next unlock tries again.
        qWarning("key vault: removing the content key left in the secret store failed: %s", error.what());
    }
    wipeKey(key);
}

// Derives one master from the password and the salt shared by the password slots, tries it on each
// of them, and acts on the role found in the slot that opens: show the real content, show the
// decoy, or destroy.
QCoro::Task<> KeyVault::unlockWithPassword(QString password) {
    QPointer self(this);
    auto loading = ensureLoaded();
    co_await std::move(loading);
    if (!self) throwGone();
    if (!state().config.hasPassword()) throw UnlockException(UnlockError::unavailable, QStringLiteral("no password"));

    // Held until the attempt ends, however it ends.
    auto beginning = m_throttle.beginAttempt();
    const TurnQueue::Turn turn = co_await std::move(beginning);
    if (!self) throwGone();
    // Read again after waiting for the turn: an attempt ahead of this one may have run destroy and
    // replaced the slots.
    const SecurityConfig config = state().config;
    if (!config.hasPassword()) throw UnlockException(UnlockError::unavailable, QStringLiteral("no password"));
    auto deriving = passwordMaster(std::move(password), *config.passwordSalt, config.passwordIterations);
    std::string master = co_await std::move(deriving);
    if (!self) throwGone();

    // Every slot is tried, also after a match, so the time does not tell which one opened.
    std::optional<std::string> plain;
    std::optional<KeySlot> opened;
    for (const KeySlot& slot : config.passwordSlots()) {
        auto candidate = openPasswordSlot(slot, master);
        if (candidate && !plain) {
            plain = std::move(candidate);
            opened = slot;
        } else if (candidate) {
            wipeKey(*candidate);
        }
    }
    if (!plain) {
        wipeKey(master);
        throw wrongKey();
    }
    // The opened text is one role byte followed by the key, so substr(1) is the key alone.
    const auto role = static_cast<uint8_t>((*plain)[0]);
    std::string key = plain->substr(1);
    wipeKey(*plain);
    // The upper bound relies on destroy having the highest role value. A role added behind it
    // would be refused here as a wrong password until this bound is raised.
    if (role == static_cast<uint8_t>(PasswordRole::dummy) || role > static_cast<uint8_t>(PasswordRole::destroy)) {
        wipeKey(master);
        wipeKey(key);
        throw wrongKey();
    }
    // Cleared before the roles part ways, so a decoy or destroy password resets the throttle just
    // as the real one does.
    auto clearing = m_throttle.clear();
    co_await std::move(clearing);
    if (!self) throwGone();

    if (role == static_cast<uint8_t>(PasswordRole::real)) {
        wipeKey(master);
        enterKey(key, openRoles(state().config.passwordIndex, key), std::nullopt);
        auto dropping = dropStaleContentEntry(key);
        co_await std::move(dropping);
    } else if (role == static_cast<uint8_t>(PasswordRole::decoy)) {
        wipeKey(master);
        const SecurityConfig& real = state().config;
        // The decoy view gets a configuration that lives only in the state. It copies the settings
        // but carries just the slot that was opened, so the other slots do not appear in it.
        SecurityConfig decoy;
        decoy.level = real.level;
        decoy.blockedApps = real.blockedApps;
        decoy.idleMinutes = real.idleMinutes;
        decoy.lockEnabled = true;
        decoy.keySlots = {*opened};
        decoy.passwordSalt = real.passwordSalt;
        decoy.passwordIterations = real.passwordIterations;
        // The opened slot is entered as the real one, so within this view its password looks like
        // an ordinary password.
        enterKey(key, PasswordRoles{opened->id, std::nullopt, std::nullopt}, std::move(decoy));
    } else {
        // A destroy slot holds random bytes in place of a key, so only the master is still of use:
        // destroy makes this same password the real one for the emptied vault.
        wipeKey(key);
        auto destroying = destroy(std::move(master));
        co_await std::move(destroying);
    }
}

// Each slot has its own try, so a method that fails or is unavailable does not keep the remaining
// ones from being asked.
QCoro::Task<> KeyVault::forgetSlots(std::vector<KeySlot> keySlots) {
    for (const KeySlot& slot : keySlots) {
        try {
            const std::shared_ptr<UnlockMethod> method = methodFor(slot.kind);
            auto forgetting = method->forget(slot);
            co_await std::move(forgetting);
        } catch (const std::exception&) {
            // Forgetting is best effort: the slot itself is gone either way.
        }
    }
}

// Wipes the content, then sets up a new content key that the typed password opens, ending in the
// unlocked real view. A step that throws stops the sequence, and the steps before it stay done.
QCoro::Task<> KeyVault::destroy(std::string master) {
    QPointer self(this);
    // The copy in the secret store (and its backup companion) still holds the old slots, which
    // open the old content key: it goes before anything else.
    auto removingCopy = m_file.removeCopy();
    co_await std::move(removingCopy);
    if (!self) throwGone();
    const std::shared_ptr<ContentStore> content = m_services.content;
    auto wiping = content->wipe();
    co_await std::move(wiping);
    if (!self) throwGone();
    auto forgetting = forgetSlots(state().config.otherSlots());
    co_await std::move(forgetting);
    if (!self) throwGone();

    std::string key = newStorageKey();
    const QString id = newSlotId();
    std::vector<KeySlot> keySlots{makePasswordSlot(id, master, PasswordRole::real, key)};
    for (int i = 0; i < kDummyPasswordSlots; ++i) keySlots.push_back(makeDummyPasswordSlot(newSlotId()));
    wipeKey(master);
    // A Fisher-Yates shuffle: with three slots, i = 2 swaps with one of 0..2, then i = 1 with one
    // of 0..1. Without it the real slot would always come first and be known by its place.
    for (size_t i = keySlots.size() - 1; i > 0; --i) {
        std::swap(keySlots[i], keySlots[randombytes_uniform(static_cast<uint32_t>(i + 1))]);
    }

    auto removingKey = m_services.secrets->remove(vault_entry::kContentKey);
    co_await std::move(removingKey);
    if (!self) throwGone();
    // Later callers must not join a load of the old key, and one already running must not store
    // its result; the drop sees to the first and the raised generation to the second.
    m_keyLoad.drop();
    ++m_keyGeneration;

    const PasswordRoles roles{id, std::nullopt, std::nullopt};
    // Salt and iteration count are carried over from the current configuration, because the master
    // that seals the new slot was derived with them.
    SecurityConfig config = state().config;
    config.lockEnabled = true;
    config.keySlots = std::move(keySlots);
    config.passwordIndex = sealRoles(roles, key);
    auto saving = save(std::move(config));
    co_await std::move(saving);
    if (!self) throwGone();
    // Comes after the save, so nobody waiting for a key starts sealing under one that no stored
    // slot can give back.
    enterKey(key, roles, std::nullopt);
    wipeKey(key);
}

// Only UnlockException is swallowed; other errors from the method reach the caller.
QCoro::Task<> KeyVault::cancelUnlock(QString kind) {
    try {
        const std::shared_ptr<UnlockMethod> method = methodFor(kind);
        auto cancelling = method->cancel();
        co_await std::move(cancelling);
    } catch (const UnlockException&) {
        // Nothing was waiting, or the method cannot be asked.
    }
}

// ---------------------------------------------------------------------------------------------
// Passwords and slots

QCoro::Task<> KeyVault::setPassword(QString password) {
    QPointer self(this);
    auto opening = openRealView();
    co_await std::move(opening);
    if (!self) throwGone();
    if (password.size() < kShortestPassword) throw StateError(QStringLiteral("short"));
    // Goes through contentKey instead of m_key because with the lock off the key may not have been
    // read, or even made, yet.
    auto keyRequest = contentKey();
    const std::string key = co_await std::move(keyRequest);
    if (!self) throwGone();

    SecurityConfig config = state().config;
    PasswordRoles roles = state().roles ? *state().roles : openRoles(config.passwordIndex, key);
    // The first password keeps the method slots and adds three dummies, a new salt and an
    // iteration count held within 1..kMaxPasswordIterations, so 0 becomes 1. A later change keeps
    // salt and count, since the decoy and destroy slots were sealed with them and would no longer
    // open.
    if (!config.hasPassword()) {
        config.keySlots = config.otherSlots();
        for (int i = 0; i < kFirstPasswordSlots; ++i) config.keySlots.push_back(makeDummyPasswordSlot(newSlotId()));
        config.passwordSalt = randomBytes(kSlotSaltBytes);
        config.passwordIterations = std::clamp(m_services.passwordIterations, 1, kMaxPasswordIterations);
        roles = {};
    }
    auto deriving = passwordMaster(std::move(password), *config.passwordSalt, config.passwordIterations);
    std::string master = co_await std::move(deriving);
    if (!self) throwGone();

    // The new password must not open another slot, since unlocking takes the first match and could
    // act on the wrong role. The real slot is skipped, so setting the current password again is
    // allowed.
    for (const KeySlot& slot : config.passwordSlots()) {
        if (roles.real == slot.id) continue;
        if (auto plain = openPasswordSlot(slot, master)) {
            wipeKey(*plain);
            wipeKey(master);
            throw StateError(QStringLiteral("same"));
        }
    }
    // The slot is picked in three steps: the current real one if it still exists, else a password
    // slot no role holds, else a new one. For a first password no role is held, so one of the
    // three dummies is taken and the count stays at three.
    QString realId;
    for (const KeySlot& slot : config.passwordSlots()) {
        if (roles.real == slot.id) realId = slot.id;
    }
    if (realId.isEmpty()) {
        for (const KeySlot& slot : config.passwordSlots()) {
            if (!roles.holds(slot.id)) {
                realId = slot.id;
                break;
            }
        }
    }
    if (realId.isEmpty()) {
        realId = newSlotId();
        // Added as a dummy so that the loop below, which replaces by id, fills it like an existing
        // slot.
        config.keySlots.push_back(makeDummyPasswordSlot(realId));
    }
    for (KeySlot& slot : config.keySlots) {
        if (slot.id == realId) slot = makePasswordSlot(realId, master, PasswordRole::real, key);
    }
    wipeKey(master);
    roles.real = realId;
    config.passwordIndex = sealRoles(roles, key);
    auto saving = save(std::move(config));
    co_await std::move(saving);
    if (!self) throwGone();
    // Roles are published only after the save, so the state does not show an assignment that
    // failed to be stored.
    VaultState next = state();
    next.roles = roles;
    setState(std::move(next));
}

// Sets the decoy password or, when decoy is false, the destroy password. Both need an existing
// real password, whose salt and iteration count they share, because unlocking derives a single
// master for all password slots.
QCoro::Task<> KeyVault::setSpecialPassword(QString password, bool decoy, QString localeTag) {
    QPointer self(this);
    auto opening = openRealView();
    co_await std::move(opening);
    if (!self) throwGone();
    if (password.size() < kShortestPassword) throw StateError(QStringLiteral("short"));
    auto keyRequest = contentKey();
    const std::string key = co_await std::move(keyRequest);
    if (!self) throwGone();
    SecurityConfig config = state().config;
    PasswordRoles roles = state().roles ? *state().roles : openRoles(config.passwordIndex, key);
    if (!config.hasPassword() || !roles.real) throw StateError(QStringLiteral("no password"));

    auto deriving = passwordMaster(std::move(password), *config.passwordSalt, config.passwordIterations);
    std::string master = co_await std::move(deriving);
    if (!self) throwGone();
    std::optional<QString> target = decoy ? roles.decoy : roles.destroy;
    for (const KeySlot& slot : config.passwordSlots()) {
        // Giving a role its present password again is allowed. Without a slot for the role target
        // is empty and equals no id, so each password slot is checked, the real one included.
        if (target == slot.id) continue;
        if (auto plain = openPasswordSlot(slot, master)) {
            wipeKey(*plain);
            wipeKey(master);
            throw StateError(QStringLiteral("same"));
        }
    }
    // A role without a slot takes over one that no role holds: with slots A, B and C and only A
    // held, B is chosen. A new slot is added only when none is free.
    if (!target) {
        for (const KeySlot& slot : config.passwordSlots()) {
            if (!roles.holds(slot.id)) {
                target = slot.id;
                break;
            }
        }
    }
    if (!target) {
        target = newSlotId();
        config.keySlots.push_back(makeDummyPasswordSlot(*target));
    }

    KeySlot replacement;
    if (decoy) {
        std::string decoyKey = newStorageKey();
        const std::shared_ptr<ContentStore> content = m_services.content;
        // The old decoy files go first because the new decoy key could not open them. Seeding
        // finishes before the slot is saved, so a newly stored decoy password finds its content in
        // place.
        auto wiping = content->wipeDecoy();
        co_await std::move(wiping);
        if (!self) throwGone();
        auto seeding = content->seed(decoyKey, std::move(localeTag));
        co_await std::move(seeding);
        if (!self) throwGone();
        replacement = makePasswordSlot(*target, master, PasswordRole::decoy, decoyKey);
        wipeKey(decoyKey);
        roles.decoy = target;
    } else {
        // The filler has the length of a storage key, so the sealed text is as long as in a slot
        // that holds one.
        replacement = makePasswordSlot(*target, master, PasswordRole::destroy, randomBytes(kStorageKeyBytes));
        roles.destroy = target;
    }
    wipeKey(master);
    // The decoy content was seeded from the state read before; take the slots as they are now.
    config = state().config;
    bool replaced = false;
    for (KeySlot& slot : config.keySlots) {
        if (slot.id == *target) {
            slot = replacement;
            replaced = true;
        }
    }
    // The target can be absent from the fresh configuration: a slot added above went only into the
    // earlier copy, and others may have been removed during the waits.
    if (!replaced) config.keySlots.push_back(replacement);
    config.passwordIndex = sealRoles(roles, key);
    auto saving = save(std::move(config));
    co_await std::move(saving);
    if (!self) throwGone();
    VaultState next = state();
    next.roles = roles;
    setState(std::move(next));
}

// The slot is refilled as a dummy under the same id instead of being erased, so the number of
// slots does not show that a role was given up. Clearing a role that has no slot returns without
// writing.
QCoro::Task<> KeyVault::clearSpecialPassword(bool decoy) {
    QPointer self(this);
    auto opening = openRealView();
    co_await std::move(opening);
    if (!self) throwGone();
    auto keyRequest = contentKey();
    const std::string key = co_await std::move(keyRequest);
    if (!self) throwGone();
    PasswordRoles roles = state().roles ? *state().roles : openRoles(state().config.passwordIndex, key);
    const std::optional<QString> target = decoy ? roles.decoy : roles.destroy;
    if (!target || !state().config.slot(*target)) co_return;
    if (decoy) {
        const std::shared_ptr<ContentStore> content = m_services.content;
        auto wiping = content->wipeDecoy();
        co_await std::move(wiping);
        if (!self) throwGone();
        roles.decoy.reset();
    } else {
        roles.destroy.reset();
    }
    SecurityConfig config = state().config;
    for (KeySlot& slot : config.keySlots) {
        if (slot.id == *target) slot = makeDummyPasswordSlot(*target);
    }
    config.passwordIndex = sealRoles(roles, key);
    auto saving = save(std::move(config));
    co_await std::move(saving);
    if (!self) throwGone();
    VaultState next = state();
    next.roles = roles;
    setState(std::move(next));
}

QCoro::Task<> KeyVault::removePassword() {
    QPointer self(this);
    auto opening = openRealView();
    co_await std::move(opening);
    if (!self) throwGone();
    if (!state().config.hasPassword()) co_return;
    // With the lock on, the password slots may go only if a method slot remains that can still
    // give the key back.
    if (state().config.lockEnabled && state().config.otherSlots().empty()) throw StateError(QStringLiteral("last key"));
    auto keyRequest = contentKey();
    const std::string key = co_await std::move(keyRequest);
    if (!self) throwGone();
    const PasswordRoles roles = state().roles ? *state().roles : openRoles(state().config.passwordIndex, key);
    // The decoy slot disappears with the other password slots below, and its content could not be
    // opened after that, so it is wiped first.
    if (roles.decoy) {
        const std::shared_ptr<ContentStore> content = m_services.content;
        auto wiping = content->wipeDecoy();
        co_await std::move(wiping);
        if (!self) throwGone();
    }
    SecurityConfig config = state().config;
    config.keySlots = config.otherSlots();
    config.passwordSalt.reset();
    config.passwordIndex.reset();
    auto saving = save(std::move(config));
    co_await std::move(saving);
    if (!self) throwGone();
    VaultState next = state();
    next.roles = PasswordRoles{};
    setState(std::move(next));
}

// Enrolls the method, seals the content key under its secret and checks that the slot opens again
// before saving it. If any of this fails, the enrollment is forgotten and the configuration stays
// unchanged.
QCoro::Task<KeySlot> KeyVault::addSlot(QString kind, QString name, UnlockPrompt prompt,
                                       std::optional<QString> deviceId) {
    QPointer self(this);
    auto opening = openRealView();
    co_await std::move(opening);
    if (!self) throwGone();
    auto keyRequest = contentKey();
    const std::string key = co_await std::move(keyRequest);
    if (!self) throwGone();
    const std::shared_ptr<UnlockMethod> method = methodFor(kind);
    const QString id = newSlotId();
    auto enrolling = method->enroll(id, prompt, std::move(deviceId));
    Enrollment enrollment = co_await std::move(enrolling);
    if (!self) throwGone();

    // Filled in before the try, so that forget has an id, kind and parameters to work with even if
    // makeMethodSlot throws.
    KeySlot slot{id, kind, name, QDateTime::currentDateTime(), {}, {}, enrollment.params};
    std::exception_ptr failure;
    try {
        slot = makeMethodSlot(id, kind, name, enrollment.secret, key, enrollment.params);
        std::string again;
        // These two kinds are asked for the secret again, as an unlock would ask, which proves
        // that the method can reproduce it. For the others the enrolled secret itself is tried on
        // the slot.
        if (kind == slot_kind::kHello || kind == slot_kind::kSystem) {
            auto asking = method->secret(slot, prompt);
            again = co_await std::move(asking);
        } else {
            again = enrollment.secret;
        }
        const auto opened = openMethodSlot(slot, again);
        wipeKey(again);
        if (!opened || !sameKey(*opened, key)) throw UnlockException(UnlockError::failed, QStringLiteral("verify"));
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, and forgetting has to be awaited, so
        // the exception is carried out and rethrown afterwards.
        failure = std::current_exception();
    }
    wipeKey(enrollment.secret);
    if (failure) {
        try {
            auto forgetting = method->forget(slot);
            co_await std::move(forgetting);
        } catch (const std::exception&) {
            // The first failure is the one to report.
        }
        std::rethrow_exception(failure);
    }
    if (!self) throwGone();
    // Read only now, because the configuration may have changed while the method was enrolling.
    SecurityConfig config = state().config;
    config.keySlots.push_back(slot);
    auto saving = save(std::move(config));
    co_await std::move(saving);
    co_return slot;
}

// Removes a method slot. An unknown id, a password slot and the decoy view all return quietly with
// nothing changed.
QCoro::Task<> KeyVault::removeSlot(QString id) {
    QPointer self(this);
    auto loading = ensureLoaded();
    co_await std::move(loading);
    if (!self) throwGone();
    if (state().decoyView()) co_return;
    const KeySlot* found = state().config.slot(id);
    if (!found || found->isPassword()) co_return;
    // A copy, because found points into the state that save replaces, and the slot is still needed
    // to forget it.
    const KeySlot slot = *found;
    if (state().config.lockEnabled && state().config.keyCount() == 1) throw StateError(QStringLiteral("last key"));
    SecurityConfig config = state().config;
    config.keySlots.erase(
        std::remove_if(config.keySlots.begin(), config.keySlots.end(), [&](const KeySlot& s) { return s.id == id; }),
        config.keySlots.end());
    auto saving = save(std::move(config));
    co_await std::move(saving);
    if (!self) throwGone();
    // Forgotten only after the save, so a save that fails leaves a slot that still works.
    auto forgetting = forgetSlots({slot});
    co_await std::move(forgetting);
}

// ---------------------------------------------------------------------------------------------
// Lock and settings

QCoro::Task<> KeyVault::setLockEnabled(bool on) {
    QPointer self(this);
    auto loading = ensureLoaded();
    co_await std::move(loading);
    if (!self) throwGone();
    if (state().decoyView()) {
        // Only the decoy's own configuration changes, so the real lock stays on.
        VaultState next = state();
        next.decoyConfig->lockEnabled = on;
        setState(std::move(next));
        co_return;
    }
    if (state().config.lockEnabled == on) co_return;
    std::exception_ptr leftBehind;
    if (on) {
        if (state().config.keyCount() == 0) throw StateError(QStringLiteral("no key"));
        auto keyRequest = contentKey();
        const std::string key = co_await std::move(keyRequest);
        if (!self) throwGone();
        // Held in m_key before the stored entry is removed, since with the lock on contentKey no
        // longer reads the store.
        setKey(key);
        SecurityConfig config = state().config;
        config.lockEnabled = true;
        // Saved before the entry goes: the other way round, a failed save would leave the lock off
        // with no stored key to read.
        auto saving = save(std::move(config));
        co_await std::move(saving);
        if (!self) throwGone();
        // A read of the stored key that is still under way belongs to the unlocked setting, so it
        // must not be joined or allowed to finish normally.
        m_keyLoad.drop();
        ++m_keyGeneration;
        try {
            auto removing = m_services.secrets->remove(vault_entry::kContentKey);
            co_await std::move(removing);
        } catch (...) {
            // Kept until the state is published: the lock is already on, and only then is the
            // caller told that the key remains in the store. dropStaleContentEntry tries the
            // removal again at the next unlock.
            leftBehind = std::current_exception();
        }
        if (!self) throwGone();
    } else {
        if (!m_key || !state().sessionUnlocked) throw StateError(QStringLiteral("locked"));
        const std::string key = *m_key;
        // The mirror of switching on: the key is stored before the configuration says the lock is
        // off. If the save then fails, the lock stays on and the next unlock removes the extra
        // entry.
        auto writing = m_services.secrets->write(vault_entry::kContentKey, key);
        co_await std::move(writing);
        if (!self) throwGone();
        SecurityConfig config = state().config;
        config.lockEnabled = false;
        auto saving = save(std::move(config));
        co_await std::move(saving);
        if (!self) throwGone();
    }
    VaultState next = state();
    // Switching the lock on does not lock the running session; that takes a call to lock().
    next.sessionUnlocked = true;
    setState(std::move(next));
    if (leftBehind) {
        qWarning("key vault: the content key stays in the secret store until the next unlock: %s",
                 qUtf8Printable(errorText(leftBehind)));
        throw StateError(QStringLiteral("key not removed"));
    }
}

// Accepts 0, 1 and 2; other values are ignored without an error. The level is captured by value
// because the change runs only after the load has been awaited.
QCoro::Task<> KeyVault::setPrivacyLevel(int level) {
    return updateConfig([level](SecurityConfig& config) {
        if (level < 0 || level > 2) return false;
        config.level = level;
        return true;
    });
}

QCoro::Task<> KeyVault::setIdleMinutes(int minutes) {
    return updateConfig([minutes](SecurityConfig& config) {
        if (!SecurityConfig::isIdleMinutes(minutes)) return false;
        config.idleMinutes = minutes;
        return true;
    });
}

QCoro::Task<> KeyVault::setBlockedApps(std::vector<QString> apps) {
    // Empty names are dropped. What is left replaces the whole list, so an empty result blocks
    // nothing.
    apps.erase(std::remove_if(apps.begin(), apps.end(), [](const QString& app) { return app.isEmpty(); }), apps.end());
    return updateConfig([apps](SecurityConfig& config) {
        config.blockedApps = apps;
        return true;
    });
}

// Starts over with a new content key, the lock off and no slots, running the caller's wipe on the
// way if there is one. It works even when the configuration cannot be loaded, so a failed load is
// noted here and not passed on.
QCoro::Task<> KeyVault::reset(std::function<QCoro::Task<>()> wipe) {
    QPointer self(this);
    bool loadFailed = false;
    try {
        auto loading = ensureLoaded();
        co_await std::move(loading);
    } catch (const std::exception&) {
        loadFailed = true;
    }
    if (!self) throwGone();
    // No retry while the reset starts over: one that lands after the reset's save would put the
    // old file's error back in the state. A reset that fails leaves the retries to go on.
    struct RetriesHeld {
        QPointer<KeyVault> vault;
        // Runs on every way out, exceptions included. A reset that succeeded has set loaded by
        // then, so the timer stays off.
        ~RetriesHeld() {
            if (vault && !vault->state().loaded) vault->m_retryTimer->start();
        }
    };
    std::optional<RetriesHeld> held;
    if (loadFailed) {
        m_retryTimer->stop();
        held.emplace(RetriesHeld{self});
    }
    const std::shared_ptr<SecretStore> secrets = m_services.secrets;
    // As with the destroy password: the old copy's slots must not survive in the store.
    auto removingCopy = m_file.removeCopy();
    co_await std::move(removingCopy);
    if (!self) throwGone();
    if (wipe) {
        auto wiping = wipe();
        co_await std::move(wiping);
        if (!self) throwGone();
    }
    // Without a loaded configuration no slots are known, so there is none to forget.
    auto forgetting = forgetSlots(state().loaded ? state().config.otherSlots() : std::vector<KeySlot>{});
    co_await std::move(forgetting);
    if (!self) throwGone();

    if (loadFailed) {
        // The store answers (the copy went), so the configuration key itself is damaged or lost,
        // or the file could not be read: start again, keeping the file that no longer opens.
        auto reading = secrets->readText(vault_entry::kConfigKey);
        const std::optional<QString> text = co_await std::move(reading);
        if (!self) throwGone();
        const auto current = text ? decodeSecretText(*text) : std::nullopt;
        // A configuration key that still reads correctly is kept; only a missing or damaged one is
        // replaced.
        if (current && current->size() == kStorageKeyBytes) {
            m_configKey = *current;
        } else {
            auto storing = storeNewKey(vault_entry::kConfigKey);
            const std::string key = co_await std::move(storing);
            if (!self) throwGone();
            m_configKey = key;
        }
        m_configKeyRequest.drop();
        m_configKeyMade = false;
        m_file.keepAsideOnNextWrite();
        // A load still running during the waits above may have failed and started the timer again.
        m_retryTimer->stop();
    }

    // Stored before the configuration is saved, since with the lock off contentKey expects to find
    // it in the secret store.
    auto storing = storeNewKey(vault_entry::kContentKey);
    std::string key = co_await std::move(storing);
    if (!self) throwGone();
    m_keyLoad.drop();
    ++m_keyGeneration;
    // A loaded configuration keeps its other settings, such as privacy level and blocked apps;
    // otherwise the defaults apply.
    SecurityConfig config = state().loaded ? state().config : SecurityConfig{};
    config.lockEnabled = false;
    config.keySlots.clear();
    config.passwordSalt.reset();
    config.passwordIndex.reset();
    auto saving = save(std::move(config));
    co_await std::move(saving);
    if (!self) throwGone();
    VaultState next = state();
    // save publishes only the configuration, so a state whose load failed is marked as loaded
    // here, which also keeps RetriesHeld from restarting the timer.
    next.loaded = true;
    next.loadError.reset();
    setState(std::move(next));
    enterKey(key, PasswordRoles{}, std::nullopt);
    wipeKey(key);
}

// ---------------------------------------------------------------------------------------------
// Providers

QString defaultSecurityDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// Gathers the services from the scope. Only the security directory and the content folders may be
// absent; an exception from another provider reaches the caller.
std::shared_ptr<KeyVault> makeKeyVault(AppScope& scope) {
    KeyVault::Services services;
    services.secrets = scope.shared(secretStoreProvider);
    try {
        services.directory = scope.read(securityDirectoryProvider);
    } catch (const std::exception& error) {
        qWarning("key vault: no security folder, only the secret store's copy: %s", error.what());
    }
    services.passwordIterations = scope.read(passwordIterationsProvider);
    services.content = scope.shared(contentStoreProvider);
    services.methods = scope.shared(unlockMethodsProvider);
    // These are the folders sealedContentExists searches before a new content key is made, so a
    // further place for sealed files has to be listed here as well.
    for (const Provider<QString>* folder :
         {&deviceDirectoryProvider, &localChatDirectoryProvider, &phoneChatDirectoryProvider}) {
        try {
            services.contentFolders << scope.read(*folder);
        } catch (const std::exception&) {
            // No such folder on this platform: nothing in it is sealed.
        }
    }
    services.attemptDelay = scope.read(attemptDelayProvider);
    return std::make_shared<KeyVault>(std::move(services));
}

}  // namespace vorblen
