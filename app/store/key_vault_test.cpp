// The key vault over the real native library, real files in a temporary folder and the in-memory
// secret store with its faults. Unlock methods are fakes: the real ones need a person.
#include "app/store/key_vault.h"

#include <QDir>
#include <QFile>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "app/core/app_scope.h"
#include "app/core/content_folders.h"
#include "app/core/errors.h"
#include "app/store/content_store.h"
#include "tests/support/file_bytes.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/task_failure.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using test::fileBytes;
using test::putFile;

namespace fs = std::filesystem;
using test::MemorySecretStore;
using test::runTask;
using test::spinFor;
using test::spinUntil;
using Operation = MemorySecretStore::Operation;

// Drives KeyVault through its public operations and compares its state with what lies in the
// secret store and the security folder. The fixture owns the store, the folder and the fake unlock
// methods, so a test can destroy one vault and open another over the same data, as a restart
// would. Settings and keys are planted before openVault(), which returns once the load has
// succeeded or failed. Store faults are switched on and off around single operations, and write
// counts taken before a step show whether it stored anything. The low iteration count keeps each
// password derivation short.
constexpr int kLowIterations = 2;
const QString kReal = QStringLiteral("correct horse");
const QString kDecoy = QStringLiteral("holiday photos");
const QString kDestroy = QStringLiteral("burn it all");

// The library instance is shared by the whole process, so the first fixture initialises it and
// later ones find it ready.
void useRealVaultLibrary() {
    if (!NativeLib::instance().isInitialized()) {
        runTask(NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
    }
}

// Stands in for an unlock method: enroll() hands out a fixed secret, and secret() returns the same
// one unless a test sets another answer. The counters show which calls the vault made.
class FakeMethod : public UnlockMethod {
public:
    QCoro::Task<Enrollment> enroll(QString, UnlockPrompt, std::optional<QString> deviceId) override {
        ++enrolls;
        // The device id goes into the slot's parameters, as an empty string when none was given,
        // so a test can read it back with param("device").
        co_return Enrollment{enrolled, {{QStringLiteral("device"), deviceId.value_or(QString())}}};
    }
    QCoro::Task<std::string> secret(KeySlot, UnlockPrompt) override {
        ++secrets;
        co_return answer.value_or(enrolled);
    }
    QCoro::Task<> forget(KeySlot) override {
        ++forgets;
        co_return;
    }
    QCoro::Task<> cancel() override {
        ++cancels;
        co_return;
    }

    // Random for each object, so assigning a fresh FakeMethod also replaces the enrolled secret.
    std::string enrolled = randomBytes(32);
    std::optional<std::string> answer;  // what secret() gives instead of the enrolled secret
    int enrolls = 0, secrets = 0, forgets = 0, cancels = 0;
};

// Held through a shared pointer that the content callbacks copy, so the vault's callbacks and the
// test look at the same counters.
struct ContentCalls {
    int wipes = 0;
    int decoyWipes = 0;
    std::optional<std::string> seededKey;
};

// "UnlockException(failed: wrong key)", "Bad state: short", or "" when it succeeded.
template <typename T>
QString failureText(QCoro::Task<T> task) {
    // An error becomes its text and a success an empty string, so one comparison covers both the
    // kind of failure and its reason.
    return errorText(test::failureOf(std::move(task)));
}

class KeyVaultTest : public ::testing::Test {
public:  // the case tables arrange through the fixture
    KeyVaultTest() {
        useRealVaultLibrary();
        m_methods = std::make_shared<UnlockMethods>();
        for (const QString& kind : {slot_kind::kHello, slot_kind::kFido, slot_kind::kSystem, slot_kind::kPhone}) {
            auto method = std::make_shared<FakeMethod>();
            // The vault's map and m_fakes point to the same object. What a test changes through
            // m_fakes is what the vault then calls.
            m_fakes[kind] = method;
            (*m_methods)[kind] = method;
        }
    }

    QString folder(const char* name) const { return QString::fromStdString(m_dir.file(name).string()); }
    QString securityFile() const { return QDir(folder("support")).filePath(kSecurityFileName); }
    // The configuration in "security.json", opened with the stored configuration key.
    std::optional<SecurityConfig> fileConfig() const {
        // Reads the disk, not the vault's state, so it proves what was really stored. The result
        // is empty when the file or the key entry is absent.
        const auto bytes = fileBytes(securityFile());
        const auto key = m_secrets->value(vault_entry::kConfigKey);
        if (!bytes || !key) return std::nullopt;
        return SecurityConfig::fromText(openFile({.key = *key, .label = "security", .sealed = *bytes}));
    }
    std::optional<SecurityConfig> copyConfig() const {
        // value() gives the decoded entry, while text() and setText() deal with the stored text as
        // it is.
        const auto text = m_secrets->value(vault_entry::kConfigCopy);
        return text ? SecurityConfig::fromText(*text) : std::nullopt;
    }
    // Seals the file under m_configKey but does not store that key. A vault can open the file only
    // if the test also calls plantConfigKey(); leaving that out gives the "key missing" cases.
    void plantConfig(const SecurityConfig& fileCopy, const std::optional<SecurityConfig>& secretCopy) {
        putFile(securityFile(), sealFile({.key = m_configKey, .label = "security", .plain = fileCopy.toText()}));
        if (secretCopy) m_secrets->setText(vault_entry::kConfigCopy, encodeSecretText(secretCopy->toText()));
    }
    void plantConfigKey() { m_secrets->setText(vault_entry::kConfigKey, encodeSecretText(m_configKey)); }

    // Runs anew for each openVault(), so m_secrets, m_scope and m_retryInterval count as they
    // stand at that moment. Changing them later affects only vaults opened afterwards.
    KeyVault::Services services() {
        KeyVault::Services s;
        s.secrets = m_secrets;
        s.directory = folder("support");
        s.passwordIterations = kLowIterations;
        if (m_scope) {
            s.content = std::make_shared<ContentStore>(appContentStore(*m_scope));
        } else {
            auto calls = m_content;
            // These lambdas are not coroutines themselves; they return the task of count(). Its
            // argument is copied into the coroutine's frame, whereas a coroutine lambda would
            // reach its captures through the closure object, which must then outlive it.
            s.content = std::make_shared<ContentStore>(
                ContentStore{.wipe = [calls]() -> QCoro::Task<> { return count(&calls->wipes); },
                             .wipeDecoy = [calls]() -> QCoro::Task<> { return count(&calls->decoyWipes); },
                             .seed = [calls](std::string key, QString) -> QCoro::Task<> {
                                 calls->seededKey = key;
                                 return count(nullptr);
                             }});
        }
        s.methods = m_methods;
        s.contentFolders = {folder("host-chat")};
        // Records the wait that was asked for and finishes at once, so tests can check delays of
        // seconds without spending them. It captures the fixture, which outlives the vaults
        // because those are locals of the test bodies.
        s.attemptDelay = [this](std::chrono::seconds delay) -> QCoro::Task<> {
            m_delays.push_back(delay);
            return count(nullptr);
        };
        s.loadRetryInterval = m_retryInterval;
        return s;
    }
    // A null counter is allowed and gives a task that just completes.
    static QCoro::Task<> count(int* counter) {
        if (counter) ++*counter;
        co_return;
    }

    // A vault whose load has ended, loaded or failed.
    std::unique_ptr<KeyVault> openVault() {
        auto vault = std::make_unique<KeyVault>(services());
        // A failed load also ends the wait, so callers that need one outcome must check loaded or
        // loadError themselves.
        const bool settled = spinUntil([&] { return vault->state().loaded || vault->state().loadError.has_value(); });
        // An ASSERT macro would not compile here, since it returns without a value and this
        // function returns a vault.
        EXPECT_TRUE(settled);
        return vault;
    }

    // An unlocked vault with the real password set and the lock on.
    std::unique_ptr<KeyVault> lockedWithPassword() {
        auto vault = openVault();
        // The password must come first: turning the lock on with no slot fails with "no key".
        // Turning it on does not close the session, so tests that need a locked vault call lock()
        // as well.
        runTask(vault->setPassword(kReal));
        runTask(vault->setLockEnabled(true));
        return vault;
    }

    test::TempDir m_dir;
    std::shared_ptr<MemorySecretStore> m_secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<UnlockMethods> m_methods;
    std::map<QString, std::shared_ptr<FakeMethod>> m_fakes;
    std::shared_ptr<ContentCalls> m_content = std::make_shared<ContentCalls>();
    std::unique_ptr<AppScope> m_scope;  // set: the real content store over folders in m_dir
    std::vector<std::chrono::seconds> m_delays;
    // Long enough that the retry timer plays no part unless a test shortens it.
    std::chrono::milliseconds m_retryInterval{10'000};
    std::string m_configKey = randomBytes(32);
};

TEST_F(KeyVaultTest, AFirstStartMakesTheKeyAndMarksItWithASealedFileThatLaterStartsReuse) {
    auto vault = openVault();
    EXPECT_TRUE(vault->state().loaded);
    // With the lock off there is nothing to unlock, so the session counts as open right after
    // loading.
    EXPECT_TRUE(vault->state().sessionUnlocked);
    const auto key = m_secrets->value(vault_entry::kConfigKey);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);
    const auto stored = fileConfig();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->revision, 1);
    EXPECT_EQ(copyConfig(), stored);
    EXPECT_EQ(runTask(vault->configKey()), *key);
    // This resets the smart pointer and so destroys the vault; it is not KeyVault::reset(). The
    // store and the folder stay, which makes the next openVault() a restart.
    vault.reset();

    const auto file = fileBytes(securityFile());
    const int writes = m_secrets->writeCount();
    auto again = openVault();
    EXPECT_TRUE(again->state().loaded);
    EXPECT_EQ(runTask(again->configKey()), *key);
    // A second start must only read. Unchanged file bytes and an unchanged write count together
    // rule out a needless save.
    EXPECT_EQ(fileBytes(securityFile()), file);
    EXPECT_EQ(m_secrets->writeCount(), writes);
}

TEST_F(KeyVaultTest, TheHigherRevisionWinsAndOnlyAWinningCopyIsWrittenBack) {
    struct Case {
        const char* name;
        std::optional<int> sealedFile;  // revision of a sealed "security.json"
        bool plainFile;                 // or a plain one, revision 3
        std::optional<int> secretCopy;
        int idleChosen;                // the file says 5, the copy 15
        std::optional<int> rewritten;  // the revision both copies then hold
    };
    // A copy that wins is saved one revision higher: copy 5 beats file 4 and both places end at 6.
    // A plain file at 3 is sealed as 4. In the last case the copy at 2 wins although the plain
    // file says 3, and both end at 3, so revisions decide only against a sealed file.
    const Case cases[] = {
        {"copy 5 over file 4", 4, false, 5, 15, 6},
        {"a tie keeps the file", 5, false, 5, 5, std::nullopt},
        {"file alone", 5, false, std::nullopt, 5, std::nullopt},
        {"plain file alone", std::nullopt, true, std::nullopt, 5, 4},
        {"copy over a plain file", std::nullopt, true, 2, 15, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store per case starts the write count at zero. Planting through setText() is not
        // counted, so the later check for zero writes sees the vault's writes alone.
        m_secrets = std::make_shared<MemorySecretStore>();
        plantConfigKey();
        // The folder is shared by all cases, so the file of the previous one has to go first.
        QFile::remove(securityFile());
        SecurityConfig fileCopy;
        fileCopy.idleMinutes = 5;
        fileCopy.revision = c.sealedFile.value_or(3);
        if (c.sealedFile) plantConfig(fileCopy, std::nullopt);
        if (c.plainFile) putFile(securityFile(), fileCopy.toText());
        if (c.secretCopy) {
            SecurityConfig copy;
            copy.idleMinutes = 15;
            copy.revision = *c.secretCopy;
            m_secrets->setText(vault_entry::kConfigCopy, encodeSecretText(copy.toText()));
        }
        const auto before = fileBytes(securityFile());
        auto vault = openVault();
        EXPECT_EQ(vault->state().config.idleMinutes, c.idleChosen);
        if (c.rewritten) {
            EXPECT_EQ(vault->state().config.revision, *c.rewritten);
            ASSERT_TRUE(fileConfig().has_value());
            EXPECT_EQ(fileConfig()->revision, *c.rewritten);
            EXPECT_EQ(copyConfig()->revision, *c.rewritten);
        } else {
            // Where the sealed file is kept, nothing is stored at all; even a missing copy is not
            // filled in by loading.
            EXPECT_EQ(m_secrets->writeCount(), 0);
            EXPECT_EQ(fileBytes(securityFile()), before);
        }
    }
}

TEST_F(KeyVaultTest, AKeyThatCannotBeHadFailsTheLoadAndNothingIsWritten) {
    SecurityConfig stored;
    // The planted configuration has the lock on, so putting a default one in its place would
    // silently open the vault.
    stored.lockEnabled = true;
    struct Case {
        const char* name;
        std::function<void(KeyVaultTest&)> arrange;
        const char* error;
    };
    const Case cases[] = {
        {"keyring outage",
         [](KeyVaultTest& t) {
             t.plantConfigKey();
             t.m_secrets->failOn(Operation::Read, SecretStoreError::Kind::Unavailable);
         },
         nullptr},
        {"not base64", [](KeyVaultTest& t) { t.m_secrets->setText(vault_entry::kConfigKey, "not*base64"); },
         "key damaged"},
        {"31 bytes",
         [](KeyVaultTest& t) { t.m_secrets->setText(vault_entry::kConfigKey, encodeSecretText(randomBytes(31))); },
         "key damaged"},
        {"absent beside a sealed file", [](KeyVaultTest&) {}, "key missing"},
        {"absent beside the copy only", [](KeyVaultTest& t) { QFile::remove(t.securityFile()); }, "key missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_secrets = std::make_shared<MemorySecretStore>();
        // Planted before arrange() runs, so a case can take parts away again, as the one that
        // removes the file and leaves only the copy does.
        plantConfig(stored, stored);
        c.arrange(*this);
        // Taken after arrange(), since that step may itself change the file or the key entry. The
        // raw text is compared because a damaged entry has no decoded value.
        const auto file = fileBytes(securityFile());
        const auto keyText = m_secrets->text(vault_entry::kConfigKey);
        auto vault = openVault();
        EXPECT_FALSE(vault->state().loaded);
        ASSERT_TRUE(vault->state().loadError.has_value());
        if (c.error) {
            EXPECT_TRUE(vault->state().loadError->contains(QString::fromLatin1(c.error)))
                << vault->state().loadError->toStdString();
        }
        // Operations try again and fail the same way.
        EXPECT_FALSE(failureText(vault->setIdleMinutes(5)).isEmpty());
        EXPECT_FALSE(failureText(vault->contentKey()).isEmpty());
        EXPECT_FALSE(failureText(vault->configKey()).isEmpty());
        // The failed load and the three failed operations must leave the store alone. A new key
        // written here would make the sealed configuration impossible to open.
        EXPECT_EQ(m_secrets->writeCount(), 0);
        EXPECT_EQ(m_secrets->removeCount(), 0);
        EXPECT_EQ(m_secrets->text(vault_entry::kConfigKey), keyText);
        EXPECT_EQ(fileBytes(securityFile()), file);
    }
}

TEST_F(KeyVaultTest, AfterAnOutageTheVaultLoadsOnItsOwnAndOnTheNextOperation) {
    plantConfigKey();
    SecurityConfig stored;
    stored.idleMinutes = 30;
    stored.revision = 2;
    plantConfig(stored, stored);
    m_secrets->failOn(Operation::Read, SecretStoreError::Kind::Unavailable);
    // The interval is read when the vault is made. The first vault retries every 20 ms; the second
    // would wait a minute, so only the operation below can get it loaded in time.
    m_retryInterval = std::chrono::milliseconds(20);
    auto retrying = openVault();
    m_retryInterval = std::chrono::milliseconds(60'000);
    auto asking = openVault();
    ASSERT_TRUE(retrying->state().loadError.has_value());
    ASSERT_TRUE(asking->state().loadError.has_value());
    m_secrets->clearFailure(Operation::Read);

    // No operation is called on this vault, so a successful load here can come only from its retry
    // timer.
    EXPECT_TRUE(spinUntil([&] { return retrying->state().loaded; }));
    EXPECT_FALSE(retrying->state().loadError.has_value());
    EXPECT_EQ(retrying->state().config.idleMinutes, 30);
    // The operation loads first and then changes the value, so the stored 30 becomes 15 in a
    // single call.
    runTask(asking->setIdleMinutes(15));
    EXPECT_TRUE(asking->state().loaded);
    EXPECT_EQ(asking->state().config.idleMinutes, 15);
}

TEST_F(KeyVaultTest, TheContentKeyIsOneSharedLoadAndIsNeverMadeBesideSealedContent) {
    auto vault = openVault();
    // Both requests start before either is waited for, so the second must join the first. Two
    // separate loads could each make a key, which the write count of 1 rules out.
    auto first = vault->contentKey();
    auto second = vault->contentKey();
    const std::string a = runTask(std::move(first));
    const std::string b = runTask(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(m_secrets->value(vault_entry::kContentKey), a);
    EXPECT_EQ(m_secrets->writeCount(vault_entry::kContentKey), 1);
    vault.reset();

    // Now a conversation exists that was sealed under the lost key. Making a new key would hide
    // that loss and mix content sealed under two keys, so the request has to fail.
    runTask(m_secrets->remove(vault_entry::kContentKey));
    ASSERT_NO_FATAL_FAILURE(putFile(QDir(folder("host-chat")).filePath("conversations/c1.json"),
                                    sealFile({.key = a, .label = "conversation/c1", .plain = "{}"})));
    auto again = openVault();
    EXPECT_EQ(failureText(again->contentKey()), "Bad state: key missing");
    EXPECT_FALSE(m_secrets->contains(vault_entry::kContentKey));
}

TEST_F(KeyVaultTest, WithTheLockOnTheContentKeyWaitsForAnUnlockAndLockingKeepsItInMemory) {
    auto first = lockedWithPassword();
    const std::string key = runTask(first->contentKey());
    // Destroys the first vault and with it the key in memory. From here the key can come only out
    // of the password slots.
    first.reset();
    EXPECT_FALSE(m_secrets->contains(vault_entry::kContentKey));

    auto vault = openVault();
    EXPECT_TRUE(vault->state().config.lockEnabled);
    EXPECT_FALSE(vault->state().sessionUnlocked);
    auto waiting1 = vault->contentKey();
    auto waiting2 = vault->contentKey();
    // Turns the event loop for a while, so a request that wrongly finishes without an unlock would
    // show up as ready.
    spinFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(waiting1.isReady());
    EXPECT_EQ(failureText(vault->setPassword(QStringLiteral("another one"))), "UnlockException(unavailable: locked)");
    // One unlock must complete both pending requests with the same key.
    runTask(vault->unlockWithPassword(kReal));
    EXPECT_EQ(runTask(std::move(waiting1)), key);
    EXPECT_EQ(runTask(std::move(waiting2)), key);
    // The epoch counts changes from the key last handed out. This is the first key the vault hands
    // out, so nothing has changed yet.
    EXPECT_EQ(vault->state().epoch, 0);

    vault->lock();
    EXPECT_FALSE(vault->state().sessionUnlocked);
    auto cached = vault->contentKey();
    // The answer must be there without another turn of the event loop, because locking the real
    // view closes the session but keeps its key.
    EXPECT_TRUE(cached.isReady());
    EXPECT_EQ(runTask(std::move(cached)), key);
}

TEST_F(KeyVaultTest, PasswordRulesAndTheFirstPassword) {
    auto vault = openVault();
    EXPECT_EQ(failureText(vault->unlockWithPassword(kReal)), "UnlockException(unavailable: no password)");
    EXPECT_EQ(failureText(vault->setPassword(QStringLiteral("12345"))), "Bad state: short");
    EXPECT_EQ(failureText(vault->setSpecialPassword(kDecoy, true, "en")), "Bad state: no password");
    runTask(vault->setPassword(kReal));
    const SecurityConfig& config = vault->state().config;
    // Three slots exist although only the real password is set, so their number does not tell
    // which special passwords are in use.
    ASSERT_EQ(config.passwordSlots().size(), 3u);
    EXPECT_TRUE(config.hasPassword());
    EXPECT_EQ(config.passwordIterations, kLowIterations);
    ASSERT_TRUE(vault->state().roles.has_value());
    EXPECT_EQ(vault->state().roles->real, config.passwordSlots()[0].id);
    // Passwords must differ across roles. The check works both ways: the decoy may not equal the
    // real one, nor, further down, the real one an existing decoy. Setting a password to its own
    // value again is allowed.
    EXPECT_EQ(failureText(vault->setSpecialPassword(kReal, true, "en")), "Bad state: same");
    EXPECT_EQ(failureText(vault->setPassword(kReal)), "");  // its own value again
    runTask(vault->setSpecialPassword(kDecoy, true, "en"));
    EXPECT_EQ(failureText(vault->setPassword(kDecoy)), "Bad state: same");

    runTask(vault->setLockEnabled(true));
    vault->lock();
    EXPECT_EQ(failureText(vault->unlockWithPassword(QStringLiteral("not the one"))),
              "UnlockException(failed: wrong key)");
    EXPECT_FALSE(vault->state().sessionUnlocked);
    runTask(vault->unlockWithPassword(kReal));
    EXPECT_TRUE(vault->state().sessionUnlocked);
    EXPECT_FALSE(vault->state().decoyView());
}

TEST_F(KeyVaultTest, TheDecoyPasswordOpensItsOwnViewOverTheSeededContent) {
    // Must be set before the vault is made, because services() picks the real content store only
    // if m_scope exists by then.
    m_scope = std::make_unique<AppScope>();
    m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(folder("device")));
    m_scope->overrideWithValue(localChatDirectoryProvider, std::make_shared<QString>(folder("host-chat")));
    m_scope->overrideWithValue(phoneChatDirectoryProvider, std::make_shared<QString>(folder("phone-chat")));
    setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
    auto vault = lockedWithPassword();
    runTask(vault->setSpecialPassword(kDecoy, true, "en"));
    // A value other than the default 0, so the check on shown() proves that the decoy view took
    // over the real setting.
    runTask(vault->setIdleMinutes(5));
    // Handing out the real key matters for the epoch: opening the decoy view then changes the key
    // in use and raises it from 0 to 1.
    const std::string realKey = runTask(vault->contentKey());
    vault->lock();

    runTask(vault->unlockWithPassword(kDecoy));
    const VaultState& state = vault->state();
    ASSERT_TRUE(state.decoyView());
    EXPECT_EQ(state.epoch, 1);  // the real key had been handed out
    EXPECT_TRUE(state.shown().lockEnabled);
    EXPECT_EQ(state.shown().idleMinutes, 5);
    // The real configuration has three password slots, but the decoy view shows a single password,
    // so the screens do not give away the other roles.
    ASSERT_EQ(state.shown().keySlots.size(), 1u);
    EXPECT_TRUE(state.shown().keySlots[0].isPassword());
    EXPECT_EQ(state.shown().keyCount(), 1);
    const std::string decoyKey = runTask(vault->contentKey());
    EXPECT_NE(decoyKey, realKey);
    const QDir seeded(QDir(folder("host-chat")).filePath(".s/conversations"));
    const QStringList files = seeded.entryList(QDir::Files);
    ASSERT_EQ(files.size(), 3);
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        // The label is part of what opens a sealed file and is built from its name: c1.json is
        // opened as "conversation/c1".
        const std::string label = "conversation/" + QFileInfo(name).completeBaseName().toStdString();
        EXPECT_NO_THROW(openFile({.key = decoyKey, .label = label, .sealed = *fileBytes(seeded.filePath(name))}));
    }

    // Settings changes in the decoy view stay in memory.
    const int writes = m_secrets->writeCount();
    runTask(vault->setIdleMinutes(30));
    EXPECT_EQ(vault->state().shown().idleMinutes, 30);
    EXPECT_EQ(vault->state().config.idleMinutes, 5);
    EXPECT_EQ(m_secrets->writeCount(), writes);
    // Operations on the real configuration are refused in the decoy view with the same error as in
    // a locked vault.
    EXPECT_EQ(failureText(vault->addSlot(slot_kind::kFido, "key", {}, std::nullopt)),
              "UnlockException(unavailable: locked)");

    vault->lock();
    // Unlike after locking the real view, the key is not handed out from memory: the request waits
    // and must get the real key, not the decoy one.
    auto waiting = vault->contentKey();
    spinFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(waiting.isReady());
    runTask(vault->unlockWithPassword(kReal));
    EXPECT_EQ(runTask(std::move(waiting)), realKey);
    // The decoy key was handed out last, so the return to the real key is the second change.
    EXPECT_EQ(vault->state().epoch, 2);
    EXPECT_FALSE(vault->state().decoyView());
}

TEST_F(KeyVaultTest, TheDestroyPasswordLeavesAnEmptyVaultThatOnlyItOpens) {
    auto vault = lockedWithPassword();
    // Brings the vault to four slots, three for passwords and one for the method, so the check for
    // three afterwards proves that the method's slot is gone.
    runTask(vault->addSlot(slot_kind::kFido, "key", {}, std::nullopt));
    runTask(vault->setSpecialPassword(kDestroy, false, "en"));
    const std::string oldKey = runTask(vault->contentKey());
    vault->lock();

    runTask(vault->unlockWithPassword(kDestroy));
    const VaultState& state = vault->state();
    EXPECT_EQ(m_content->wipes, 1);
    EXPECT_EQ(m_fakes[slot_kind::kFido]->forgets, 1);
    EXPECT_TRUE(state.sessionUnlocked);
    EXPECT_FALSE(state.decoyView());
    EXPECT_TRUE(state.config.lockEnabled);
    EXPECT_EQ(state.config.keySlots.size(), 3u);
    EXPECT_EQ(state.config.passwordSlots().size(), 3u);
    // A wipe alone is not enough: if the old content key stayed in use, any surviving copy of the
    // content could still be opened.
    EXPECT_NE(runTask(vault->contentKey()), oldKey);
    EXPECT_EQ(copyConfig(), state.config);
    EXPECT_EQ(fileConfig(), state.config);

    vault->lock();
    // The former real password is now an ordinary wrong guess, because the old slots were replaced
    // as a whole.
    EXPECT_EQ(failureText(vault->unlockWithPassword(kReal)), "UnlockException(failed: wrong key)");
    runTask(vault->unlockWithPassword(kDestroy));
    EXPECT_EQ(m_content->wipes, 1);  // now the real password
    EXPECT_TRUE(vault->state().sessionUnlocked);
}

TEST_F(KeyVaultTest, EachUnlockMethodEnrollsVerifiesAndUnlocks) {
    struct Case {
        QString kind;
        int confirmations;  // secret() calls while adding
    };
    // When a Hello or system slot is added, the vault asks for the secret once more and compares
    // it. FIDO and phone slots are accepted on their enrollment alone.
    const Case cases[] = {
        {slot_kind::kHello, 1}, {slot_kind::kSystem, 1}, {slot_kind::kFido, 0}, {slot_kind::kPhone, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.toStdString());
        m_secrets = std::make_shared<MemorySecretStore>();
        QFile::remove(securityFile());
        FakeMethod& method = *m_fakes[c.kind];
        // Assigns into the existing object, so the vault's map still points to it. Counters return
        // to zero and a new secret is enrolled for this case.
        method = FakeMethod{};
        auto vault = openVault();
        const KeySlot slot = runTask(vault->addSlot(c.kind, "mine", {}, QStringLiteral("ab12")));
        EXPECT_EQ(method.secrets, c.confirmations);
        EXPECT_EQ(slot.param("device"), "ab12");
        EXPECT_EQ(vault->state().config.keySlots, std::vector<KeySlot>{slot});
        const std::string key = runTask(vault->contentKey());
        runTask(vault->setLockEnabled(true));
        vault->lock();

        // Makes the method itself succeed with the wrong secret. The vault must notice that the
        // slot does not open and keep the session closed.
        method.answer = randomBytes(32);
        EXPECT_EQ(failureText(vault->unlock(slot, {})), "UnlockException(failed: wrong key)");
        EXPECT_FALSE(vault->state().sessionUnlocked);
        method.answer.reset();
        runTask(vault->unlock(slot, {}));
        EXPECT_TRUE(vault->state().sessionUnlocked);
        EXPECT_EQ(runTask(vault->contentKey()), key);
        runTask(vault->cancelUnlock(c.kind));
        EXPECT_EQ(method.cancels, 1);
    }
    // The last case left a vault with its lock on, so the unknown kind is tried on a fresh one.
    // Adding such a slot is refused, while cancelling it ends without an error.
    m_secrets = std::make_shared<MemorySecretStore>();
    QFile::remove(securityFile());
    auto vault = openVault();
    EXPECT_EQ(failureText(vault->addSlot("bogus", "x", {}, std::nullopt)), "UnlockException(unavailable: kind bogus)");
    runTask(vault->cancelUnlock("bogus"));
}

TEST_F(KeyVaultTest, ASlotThatDoesNotVerifyIsForgottenAndNotSaved) {
    auto vault = openVault();
    FakeMethod& hello = *m_fakes[slot_kind::kHello];
    hello.answer = randomBytes(32);  // the confirmation gives another secret
    // Makes the content key entry now, so its write falls before the count is taken and cannot be
    // mistaken for a saved slot.
    runTask(vault->contentKey());
    const int writes = m_secrets->writeCount();
    EXPECT_EQ(failureText(vault->addSlot(slot_kind::kHello, "laptop", {}, std::nullopt)),
              "UnlockException(failed: verify)");
    // The method had already enrolled, so the vault must tell it to forget; otherwise the method
    // would keep something no slot refers to.
    EXPECT_EQ(hello.forgets, 1);
    EXPECT_TRUE(vault->state().config.keySlots.empty());
    EXPECT_EQ(m_secrets->writeCount(), writes);
}

TEST_F(KeyVaultTest, TheLastWayToUnlockStaysWhileTheLockIsOn) {
    auto vault = openVault();
    const KeySlot slot = runTask(vault->addSlot(slot_kind::kFido, "key", {}, std::nullopt));
    EXPECT_EQ(failureText(vault->setLockEnabled(false)), "");  // unchanged
    runTask(vault->setLockEnabled(true));
    // With the lock on and this the only slot, removing it would leave a vault that nothing but a
    // reset opens. Once a password is set, the same call succeeds.
    EXPECT_EQ(failureText(vault->removeSlot(slot.id)), "Bad state: last key");
    runTask(vault->setPassword(kReal));
    EXPECT_EQ(failureText(vault->removeSlot(slot.id)), "");
    EXPECT_EQ(m_fakes[slot_kind::kFido]->forgets, 1);
    EXPECT_EQ(failureText(vault->removePassword()), "Bad state: last key");
    runTask(vault->setLockEnabled(false));
    EXPECT_EQ(failureText(vault->removePassword()), "");
    EXPECT_FALSE(vault->state().config.hasPassword());
    EXPECT_TRUE(vault->state().config.keySlots.empty());
    // The same rule from the other side: the lock cannot go on without a slot, so broken() stays
    // false along this path.
    EXPECT_EQ(failureText(vault->setLockEnabled(true)), "Bad state: no key");
    EXPECT_FALSE(vault->state().broken());
}

TEST_F(KeyVaultTest, ValuesOutsideTheirSetsChangeNothing) {
    auto vault = openVault();
    // A first start shows as loaded before it has written its new configuration back: count the
    // writes from once that is on disk and in the state.
    ASSERT_TRUE(spinUntil([&] { return fileConfig() == vault->state().config; }));
    const int writes = m_secrets->writeCount();
    // A value outside the set is dropped without an error, so only the state and the write count
    // reveal it. Minutes of 7 and levels 3 and -1 are refused; level 2 below is accepted.
    runTask(vault->setIdleMinutes(7));
    runTask(vault->setPrivacyLevel(3));
    runTask(vault->setPrivacyLevel(-1));
    EXPECT_EQ(m_secrets->writeCount(), writes);
    EXPECT_EQ(vault->state().config.idleMinutes, 0);
    EXPECT_EQ(vault->state().config.level, 0);
    runTask(vault->setPrivacyLevel(2));
    runTask(vault->setBlockedApps({"a", "", "b"}));
    EXPECT_TRUE(vault->state().config.firewall());
    // The empty name is dropped before the list is stored, and the order of the others is kept.
    EXPECT_EQ(fileConfig()->blockedApps, (std::vector<QString>{"a", "b"}));
}

TEST_F(KeyVaultTest, GuessesAreCountedAcrossVaultsAndSlowedFromTheFifth) {
    auto vault = lockedWithPassword();
    vault->lock();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(failureText(vault->unlockWithPassword(QStringLiteral("guess ") + QString::number(attempt))),
                  "UnlockException(failed: wrong key)");
    }
    // Attempts one to four run at once and only the fifth waits, so five guesses leave one
    // recorded delay of 1 s.
    EXPECT_EQ(m_delays, (std::vector<std::chrono::seconds>{std::chrono::seconds(1)}));
    EXPECT_EQ(m_secrets->value(vault_entry::kPasswordFailures), "5");
    vault.reset();

    auto restarted = openVault();
    EXPECT_EQ(failureText(restarted->unlockWithPassword(QStringLiteral("guess 6"))),
              "UnlockException(failed: wrong key)");
    // The count lies in the secret store, so a restart does not clear it: the new vault's first
    // guess is attempt six and waits 2 s, and attempt seven waits 4 s.
    EXPECT_EQ(m_delays.back(), std::chrono::seconds(2));
    runTask(restarted->unlockWithPassword(kReal));
    EXPECT_EQ(m_delays.back(), std::chrono::seconds(4));  // the right one waits its turn too
    EXPECT_FALSE(m_secrets->contains(vault_entry::kPasswordFailures));
    restarted->lock();
    const size_t waits = m_delays.size();
    EXPECT_EQ(failureText(restarted->unlockWithPassword(QStringLiteral("again"))),
              "UnlockException(failed: wrong key)");
    // Success removed the stored count, so this wrong guess is attempt one again and adds no
    // delay.
    EXPECT_EQ(m_delays.size(), waits);
}

TEST_F(KeyVaultTest, AFailedSaveLeavesTheStateAndBothCopies) {
    auto vault = openVault();
    runTask(vault->setIdleMinutes(5));
    const SecurityConfig before = vault->state().config;
    const auto file = fileBytes(securityFile());
    const auto copy = m_secrets->text(vault_entry::kConfigCopy);
    // From here every store write fails, so a save cannot finish. Neither a plain setting nor a
    // new password may then appear in the state, the file or the copy.
    m_secrets->failOn(Operation::Write);
    EXPECT_EQ(failureText(vault->setIdleMinutes(15)), "SecretStoreError: failed");
    EXPECT_EQ(failureText(vault->setPassword(kReal)), "SecretStoreError: failed");
    EXPECT_EQ(vault->state().config, before);
    EXPECT_EQ(fileBytes(securityFile()), file);
    EXPECT_EQ(m_secrets->text(vault_entry::kConfigCopy), copy);
    // Also checks that the failed saves left no extra visible file beside the configuration.
    EXPECT_EQ(QDir(folder("support")).entryList(QDir::Files), QStringList{kSecurityFileName});
}

TEST_F(KeyVaultTest, AContentKeyLeftBesideTheLockIsRemovedAfterTheNextUnlock) {
    auto vault = openVault();
    runTask(vault->setPassword(kReal));
    const std::string key = runTask(vault->contentKey());
    m_secrets->failOn(Operation::Remove);
    // The lock is saved as on before the key entry is removed, so the call reports an error
    // although the lock holds. Code that catches this error must not take it to mean that the lock
    // is still off.
    EXPECT_EQ(failureText(vault->setLockEnabled(true)), "Bad state: key not removed");
    EXPECT_TRUE(vault->state().config.lockEnabled);
    EXPECT_EQ(m_secrets->value(vault_entry::kContentKey), key);
    m_secrets->clearFailure(Operation::Remove);
    vault->lock();
    // A successful unlock tries the removal again, now that the store allows it.
    runTask(vault->unlockWithPassword(kReal));
    EXPECT_FALSE(m_secrets->contains(vault_entry::kContentKey));
}

TEST_F(KeyVaultTest, ResetStartsOverAndKeepsAFileThatNoLongerOpensAside) {
    plantConfigKey();
    SecurityConfig stored;
    stored.lockEnabled = true;
    plantConfig(stored, stored);
    // Replaces the planted key with text that does not decode, so the sealed file can no longer be
    // opened and loading fails.
    m_secrets->setText(vault_entry::kConfigKey, "damaged!");
    const auto oldFile = fileBytes(securityFile());
    auto vault = openVault();
    ASSERT_TRUE(vault->state().loadError.has_value());

    int wipes = 0;
    // Reset has to work on a vault that never loaded, and it calls the given wipe exactly once.
    runTask(vault->reset([&wipes]() -> QCoro::Task<> { return count(&wipes); }));
    EXPECT_EQ(wipes, 1);
    EXPECT_TRUE(vault->state().loaded);
    EXPECT_FALSE(vault->state().loadError.has_value());
    // The planted configuration had the lock on. Finding it off shows that reset started from
    // defaults and took nothing over.
    EXPECT_FALSE(vault->state().config.lockEnabled);
    EXPECT_TRUE(vault->state().sessionUnlocked);
    const auto key = m_secrets->value(vault_entry::kConfigKey);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(fileConfig(), vault->state().config);
    const QStringList aside = QDir(folder("support")).entryList({QStringLiteral("security.json.unreadable-*")});
    ASSERT_EQ(aside.size(), 1);
    // The old file is set aside with its bytes unchanged, so it could still be opened if the old
    // key turned up again.
    EXPECT_EQ(fileBytes(QDir(folder("support")).filePath(aside[0])), oldFile);
    // With the lock off the content key lives in the store, so the key handed out and the entry
    // must agree.
    EXPECT_EQ(runTask(vault->contentKey()), m_secrets->value(vault_entry::kContentKey));

    // A second vault finds what the reset left.
    vault.reset();
    // Loading again proves that the new key, the file and the copy fit together on disk, not just
    // in the first vault's memory.
    auto again = openVault();
    EXPECT_TRUE(again->state().loaded);
    EXPECT_FALSE(again->state().config.lockEnabled);
}

}  // namespace
}  // namespace vorblen
