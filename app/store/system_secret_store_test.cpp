// The companion rules over scripted entries, for the faults a real keyring cannot be made to
// show on demand; the keyring itself is in system_secret_store_e2e_test.cpp.
#include "app/store/system_secret_store.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// Paired with an entry name this is a key of a std::map; scoped enumerators compare with <, so the
// pair needs no comparator of its own.
enum class Op { Read, Write, Remove };
using Call = std::pair<Op, QString>;

// Entries in memory whose operations all pass through check() first. A scripted failure therefore
// leaves the texts untouched, and because the operations are coroutines it reaches the store when
// the task is awaited.
class ScriptedEntries : public KeyringEntries {
public:
    QCoro::Task<std::optional<QString>> readEntry(QString name) override {
        check(Op::Read, name);
        auto it = texts.find(name);
        co_return it == texts.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<> writeEntry(QString name, QString text) override {
        check(Op::Write, name);
        // A garbled write succeeds but stores "AQID?" for "AQID", so only reading it back reveals
        // the damage.
        texts[name] = garbleWrites ? text + QStringLiteral("?") : text;
        co_return;
    }
    QCoro::Task<> removeEntry(QString name) override {
        check(Op::Remove, name);
        texts.erase(name);
        co_return;
    }

    // Tests fill this before the store runs and inspect it afterwards; it stands for what the
    // keyring holds.
    std::map<QString, QString> texts;
    // A call fails from its n-th time on (1 = every time).
    std::map<Call, int> failFrom;
    // Holds failed calls too, as check() records before it throws.
    std::vector<Call> calls;
    bool garbleWrites = false;

private:
    void check(Op op, const QString& name) {
        calls.emplace_back(op, name);
        auto it = failFrom.find({op, name});
        // Counts down per operation and name. With 2, the first call lowers it to 1 and passes,
        // the second reaches 0 and throws, and later ones go negative and throw as well. A pair
        // that is not in the map never fails.
        if (it != failFrom.end() && --it->second <= 0) {
            throw SecretStoreError(SecretStoreError::Kind::Denied, QStringLiteral("scripted"));
        }
    }
};

const QString kName = QStringLiteral("vorblen_config_key_v1");
const QString kCompanion = kName + SystemSecretStore::kBackupSuffix;
const std::string kValue("\x01\x02\x03", 3);  // "AQID"

// Once the companion has been read, its value is returned whatever happens to the restore. The
// companion may go only after the main entry has read back equal.
TEST(SystemSecretStore, RestoreFailuresStillGiveTheCompanionsValue) {
    struct Case {
        const char* name;
        std::map<Call, int> failFrom;
        bool garbleWrites;
        bool mainHoldsValue;
        bool companionKept;
    };
    // "read back fails" uses 2 because the first read of the main name has to find it absent; the
    // second is the check after the write. "read back differs" leaves a main entry with the wrong
    // text, hence mainHoldsValue is false and the companion stays.
    const Case cases[] = {
        {"restored", {}, false, true, false},
        {"write back fails", {{{Op::Write, kName}, 1}}, false, false, true},
        {"read back fails", {{{Op::Read, kName}, 2}}, false, true, true},
        {"read back differs", {}, true, false, true},
        {"companion removal fails", {{{Op::Remove, kCompanion}, 1}}, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = std::make_shared<ScriptedEntries>();
        entries->texts[kCompanion] = QStringLiteral("AQID");
        // A copy, since check() counts the numbers down while the cases stay constant.
        entries->failFrom = c.failFrom;
        entries->garbleWrites = c.garbleWrites;
        SystemSecretStore store(entries);

        EXPECT_EQ(runTask(store.read(kName)), kValue);
        // The count comes first because operator[] on a missing name would insert an empty text.
        EXPECT_EQ(entries->texts.count(kName) && entries->texts[kName] == QStringLiteral("AQID"), c.mainHoldsValue);
        EXPECT_EQ(entries->texts.count(kCompanion) == 1, c.companionKept);
    }
}

// Unlike faults during a restore, these leave no value to return, so they must be thrown. The
// recorded calls show where each operation stopped.
TEST(SystemSecretStore, FailuresOfTheStoreItselfReachTheCaller) {
    struct Case {
        const char* name;
        std::map<Call, int> failFrom;
        std::function<QCoro::Task<>(SystemSecretStore&)> run;
        std::vector<Call> calls;
    };
    auto read = [](SystemSecretStore& s) -> QCoro::Task<> { co_await s.read(kName); };
    auto write = [](SystemSecretStore& s) -> QCoro::Task<> { co_await s.write(kName, "x"); };
    auto remove = [](SystemSecretStore& s) -> QCoro::Task<> { co_await s.remove(kName); };
    // A failed read of the entry must end there: going on to the companion would treat the failure
    // as absence. With no entry stored, the second case does reach the companion. A removal takes
    // the entry first, and if that fails the companion is not tried.
    const Case cases[] = {
        {"read of the entry", {{{Op::Read, kName}, 1}}, read, {{Op::Read, kName}}},
        {"read of its companion", {{{Op::Read, kCompanion}, 1}}, read, {{Op::Read, kName}, {Op::Read, kCompanion}}},
        {"write", {{{Op::Write, kName}, 1}}, write, {{Op::Write, kName}}},
        {"remove of the entry", {{{Op::Remove, kName}, 1}}, remove, {{Op::Remove, kName}}},
        {"remove of its companion",
         {{{Op::Remove, kCompanion}, 1}},
         remove,
         {{Op::Remove, kName}, {Op::Remove, kCompanion}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = std::make_shared<ScriptedEntries>();
        entries->failFrom = c.failFrom;
        SystemSecretStore store(entries);
        try {
            runTask(c.run(store));
            // Not fatal, so the recorded calls are still compared below.
            ADD_FAILURE() << "no failure";
        } catch (const SecretStoreError& error) {
            EXPECT_EQ(error.kind(), SecretStoreError::Kind::Denied);
            // The text names the kind only; the detail "scripted" given to the exception does not
            // appear in it.
            EXPECT_EQ(error.text(), QStringLiteral("SecretStoreError: denied"));
        }
        EXPECT_EQ(entries->calls, c.calls);
    }
}

TEST(SystemSecretStore, OnlyEntryNotFoundMeansAbsent) {
    using K = SecretStoreError::Kind;
    struct Case {
        QKeychain::Error error;
        std::optional<K> kind;
        // Empty unless a case sets it, as only some errors are told apart by their words.
        const char* text = "";
    };
    // OtherError appears three times with different words: only the message that the secrets name
    // was not provided turns Failed into Unavailable, and a timeout stays Failed.
    const Case cases[] = {
        {QKeychain::NoError, std::nullopt},
        {QKeychain::EntryNotFound, std::nullopt},
        {QKeychain::CouldNotDeleteEntry, K::Failed},
        {QKeychain::AccessDeniedByUser, K::Denied},
        {QKeychain::AccessDenied, K::Denied},
        {QKeychain::NoBackendAvailable, K::Unavailable},
        {QKeychain::NotImplemented, K::Unavailable},
        {QKeychain::OtherError, K::Failed},
        {QKeychain::OtherError, K::Unavailable,
         "The name org.freedesktop.secrets was not provided by any .service files"},
        {QKeychain::OtherError, K::Failed, "Timeout was reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.error));
        SCOPED_TRACE(c.text);
        EXPECT_EQ(keychainFailureKind(c.error, QString::fromUtf8(c.text)), c.kind);
    }
}

}  // namespace
}  // namespace vorblen
