// The sealed chat store over the real native library, the real key vault and real files.
#include "app/chat/chat_store.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/bridge/storage.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/errors.h"
#include "tests/support/file_bytes.h"
#include "tests/support/legacy_seal.h"
#include "tests/support/qt_loop.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using test::fileBytes;
using test::putFile;
using test::runTask;
using namespace std::chrono_literals;

// The form the store accepts: "c-" and sixteen lowercase hex digits. The names test below tries
// ids that miss it by a capital or by one digit.
const QString kId = QStringLiteral("c-0123456789abcdef");
// This file is not sealed under its path: the label is "conversation/" plus the id, singular and
// without ".json". Top-level files such as kChatGroupsFile use their own name as the label.
const QString kName = QStringLiteral("conversations/c-0123456789abcdef.json");

// Every temporary file left anywhere under the folder.
QStringList temporaryFiles(const QString& folder) {
    QStringList found;
    // Without QDir::Hidden the walk would skip dot folders, such as the ".s" folder that the sweep
    // test fills.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QStringLiteral(".tmp"))) found << path;
    }
    return found;
}

// Renames as the store does, failing the first `failures` calls; counts and names every call.
struct RenameScript {
    // Calls numbered up to this throw: with 3, calls 1 to 3 fail and call 4 renames.
    int failures = 0;
    int calls = 0;
    // The distinct source paths. A retry from the same temporary file adds nothing, so the size
    // tells how many temporary names were used.
    std::set<QString> temporaries;
    std::function<void()> duringFirst;  // runs inside the first call, before it fails or renames
};

class ChatStoreTest : public ::testing::Test {
protected:
    // The rename hook is static and would outlast the test, while the installed functions point at
    // locals of the test body. Clearing it here keeps the next test from calling into them.
    ~ChatStoreTest() override { ChatStore::setRenameForTesting(nullptr); }

    // Fixes the view at once, because a write on a store whose view is not yet fixed stays
    // pending. Tests about that first step build the store themselves.
    std::shared_ptr<ChatStore> openStore() {
        auto store = std::make_shared<ChatStore>(m_vault.vault, m_vault.chatDirectory());
        runTask(store->fixView());
        return store;
    }
    // The hook keeps the bare pointer, so the script must outlive every write that may still
    // rename.
    void script(RenameScript* rename) {
        ChatStore::setRenameForTesting([rename](const QString& from, const QString& to) {
            ++rename->calls;
            rename->temporaries.insert(from);
            // Runs after the call is counted and before it fails or renames, so the callback finds
            // the temporary file still in place.
            if (rename->calls == 1 && rename->duringFirst) rename->duringFirst();
            if (rename->calls <= rename->failures) throw FileSystemError(QStringLiteral("Cannot rename file"), to);
            // QFile::rename refuses to overwrite an existing file, so a failed first try removes
            // the target and renames again.
            if (!QFile::rename(from, to)) {
                QFile::remove(to);
                if (!QFile::rename(from, to)) throw FileSystemError(QStringLiteral("Cannot rename file"), to);
            }
        });
    }
    // Gives none for a missing file, which compares unequal to any expected value. An empty key
    // means the content key of the vault as it is open now; a test that has locked the vault since
    // can pass the key it kept.
    std::optional<Json> opened(const QString& path, const QString& label, std::string key = {}) {
        const auto bytes = fileBytes(path);
        if (!bytes) return std::nullopt;
        if (key.empty()) key = m_vault.contentKey();
        const std::string labelText = label.toStdString();
        return Json::parse(openFile({.key = key, .label = labelText, .sealed = *bytes}));
    }

    test::ChatVault m_vault;
};

// Call 1, from the write of 1, fails; the write of 2 then starts and finishes while the first
// still has a retry due. The file must hold 2 even though the older write ends later. In the
// second case the writes come from two store objects over the same folder, so an order kept inside
// one object would not be enough.
TEST_F(ChatStoreTest, TheNewestStartedWriteWinsWhicheverStoreStartedIt) {
    struct Case {
        const char* name;
        bool rebuilt;  // the second write comes from a store built after the first
    };
    const Case cases[] = {{"one store", false}, {"a rebuilt store beside its predecessor", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = openStore();
        auto second = c.rebuilt ? openStore() : first;
        RenameScript rename;
        rename.failures = 1;  // the older write retries after the newer one is done
        script(&rename);
        auto older = first->writeSealed(kName, Json{{"n", 1}});
        // The newer write starts while the older one waits to retry its failed rename.
        ASSERT_TRUE(test::spinUntil([&] { return rename.calls == 1; }));
        auto newer = second->writeSealed(kName, Json{{"n", 2}});
        // The newer write is awaited first, so the older one is finished off only after the file
        // already holds the newer value.
        runTask(std::move(newer));
        runTask(std::move(older));
        const QString target = m_vault.realFile(kName);
        EXPECT_EQ(opened(target, QStringLiteral("conversation/") + kId), Json({{"n", 2}}));
        EXPECT_EQ(rename.temporaries.size(), 2u);  // never one name for both
        EXPECT_EQ(temporaryFiles(m_vault.chatDirectory()), QStringList());
    }
}

TEST_F(ChatStoreTest, ARenameThatFailsThreeTimesIsRetriedUntilItReplacesTheFile) {
    auto store = openStore();
    // Written before the script is installed, so a target exists to be replaced and this rename is
    // not counted.
    runTask(store->writeSealed(kChatGroupsFile, Json{{"v", "old"}}));
    RenameScript rename;
    rename.failures = 3;
    script(&rename);
    runTask(store->writeSealed(kChatGroupsFile, Json{{"v", "new"}}));
    // Three failures and the one that succeeds.
    EXPECT_EQ(rename.calls, 4);
    EXPECT_EQ(opened(m_vault.realFile(kChatGroupsFile), kChatGroupsFile), Json({{"v", "new"}}));
    EXPECT_EQ(temporaryFiles(m_vault.chatDirectory()), QStringList());
}

TEST_F(ChatStoreTest, ARenameThatKeepsFailingLeavesTheTargetAndNoTemporaryFileAndFails) {
    auto store = openStore();
    // A folder where the file should be: every real rename over it fails.
    const QString target = m_vault.realFile(kName);
    // Putting a file below the target's path makes the target a folder that is not empty.
    const QString inside = QDir(target).filePath(QStringLiteral("kept"));
    putFile(inside, "bytes that must stay");
    int calls = 0;
    // Calls std::rename directly instead of using script(), which would try to remove the target.
    // A file cannot be renamed over a folder, so each call throws.
    ChatStore::setRenameForTesting([&calls](const QString& from, const QString& to) {
        ++calls;
        if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
            throw FileSystemError(QStringLiteral("Cannot rename file"), to);
        }
    });
    const auto error = test::failureAs<FileSystemError>(store->writeSealed(kName, Json{{"n", 1}}));
    ASSERT_TRUE(error.has_value());
    // The error names the target, not the temporary file, because the hook throws it with the
    // destination path and the store passes it on.
    EXPECT_EQ(error->path(), target);
    // The store gives up after the first try and twenty retries.
    EXPECT_EQ(calls, 21);
    EXPECT_TRUE(QFileInfo(target).isDir());
    EXPECT_EQ(fileBytes(inside), "bytes that must stay");
    EXPECT_EQ(temporaryFiles(m_vault.chatDirectory()), QStringList());
}

// Each row puts different bytes in the same file and reads them through one store. Only the two
// rows sealed with the right key and label, and holding JSON, give a value; the version 1 row must
// also end up as version 2 on disk. A refused file has to stay as it was, byte for byte.
TEST_F(ChatStoreTest, ReadSealedJsonOpensOnlySealedFilesAndRewritesTheOlderFormat) {
    const Json value = {{"version", 1}, {"on", true}};
    struct Case {
        const char* name;
        // Builds the file's bytes from the vault's content key; none means the file does not
        // exist.
        std::function<std::optional<std::string>(const std::string& key)> stored;
        bool reads;
        uint32_t versionAfter;  // of the file once any re-seal is done
    };
    const std::string plain = value.dump();
    const Case cases[] = {
        {"missing", [](const std::string&) { return std::nullopt; }, false, 0},
        {"plain", [&](const std::string&) { return plain; }, false, 0},
        {"sealed under another key",
         [&](const std::string&) {
             const std::string other(32, '\x07');
             return sealFile({.key = other, .label = "memory.json", .plain = plain});
         },
         false, 2},
        {"sealed under another label",
         [&](const std::string& key) { return sealFile({.key = key, .label = "mcp.json", .plain = plain}); }, false, 2},
        {"sealed text that is no JSON",
         [&](const std::string& key) { return sealFile({.key = key, .label = "memory.json", .plain = "{oops"}); },
         false, 2},
        {"version 1", [&](const std::string& key) { return test::sealVersion1(key, plain); }, true, 2},
        {"version 2",
         [&](const std::string& key) { return sealFile({.key = key, .label = "memory.json", .plain = plain}); }, true,
         2},
    };
    auto store = openStore();
    const std::string key = m_vault.contentKey();
    const QString file = m_vault.realFile(kMemoryFile);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one path, so the bytes of the previous row must go first, above all for a
        // row that stores nothing.
        QFile::remove(file);
        const auto bytes = c.stored(key);
        if (bytes) putFile(file, *bytes);
        const auto read = runTask(store->readSealedJson(kMemoryFile));
        EXPECT_EQ(read.has_value(), c.reads);
        if (read) {
            EXPECT_EQ(*read, value);
        }
        if (c.versionAfter == 2 && c.reads) {
            // The re-seal may land after the read has returned, so the file is polled. The version
            // 2 row passes at the first look.
            EXPECT_TRUE(test::spinUntil([&] { return sealedFileVersion(fileBytes(file).value_or("")) == 2; }));
            EXPECT_EQ(opened(file, kMemoryFile), value);
        } else {
            test::spinFor(50ms);  // a wrong re-seal would land meanwhile
            // Both sides are optional, so for the missing row this also checks that reading did
            // not create the file.
            EXPECT_EQ(fileBytes(file), bytes);
        }
        EXPECT_EQ(temporaryFiles(m_vault.chatDirectory()), QStringList());
    }
}

// Only the first three files may come back. Unlike readSealedJson, this read accepts plain JSON
// and reports it as version 0, so a caller can tell from the version which files are not yet in
// the newest format.
TEST_F(ChatStoreTest, ConversationFilesAreReadUnderTheirOwnLabelAndTheRestPassedOver) {
    const std::string key = m_vault.contentKey();
    const Json value = {{"id", "x"}};
    const QString folder = m_vault.realFile(QStringLiteral("conversations"));
    auto put = [&](const QString& name, const std::string& bytes) { putFile(QDir(folder).filePath(name), bytes); };
    put("c-0000000000000001.json", value.dump());
    put("c-0000000000000002.json", test::sealVersion1(key, value.dump()));
    put("c-0000000000000003.json",
        sealFile({.key = key, .label = "conversation/c-0000000000000003", .plain = value.dump()}));
    // Sealed for another conversation and copied here: must not open under this name.
    put("c-0000000000000004.json",
        sealFile({.key = key, .label = "conversation/c-0000000000000003", .plain = value.dump()}));
    // Neither sealed nor valid UTF-8, so it must be skipped without failing the whole read.
    put("c-0000000000000005.json", "\xff\xfe not text");
    put("c-0000000000000006.json.7.tmp", value.dump());
    put("notes.txt", value.dump());
    // No fixView here: readConversationFiles is itself a first read that fixes the view.
    auto store = std::make_shared<ChatStore>(m_vault.vault, m_vault.chatDirectory());
    const auto files = runTask(store->readConversationFiles());
    // Keyed by name, so the order in which the folder is listed does not matter.
    std::map<QString, uint32_t> versions;
    for (const auto& file : files) {
        EXPECT_EQ(file.value, value);
        versions[file.name] = file.version;
    }
    const std::map<QString, uint32_t> expected = {{"conversations/c-0000000000000001.json", 0},
                                                  {"conversations/c-0000000000000002.json", 1},
                                                  {"conversations/c-0000000000000003.json", 2}};
    EXPECT_EQ(versions, expected);
}

TEST_F(ChatStoreTest, LabelsAndConversationNamesComeOnlyFromSoundNames) {
    EXPECT_EQ(ChatStore::labelFor(ChatStore::conversationName(kId)), QStringLiteral("conversation/") + kId);
    EXPECT_EQ(ChatStore::labelFor(kChatGroupsFile), kChatGroupsFile);
    EXPECT_EQ(ChatStore::labelFor(kMemoryFile), kMemoryFile);
    // In turn: capitals, fifteen digits, seventeen digits, a path before the id, a path after it,
    // and nothing.
    const char* refused[] = {"c-0123456789ABCDEF",    "c-0123456789abcde",     "c-0123456789abcdef0",
                             "../c-0123456789abcdef", "c-0123456789abcdef/..", ""};
    for (const char* id : refused) {
        SCOPED_TRACE(id);
        EXPECT_THROW(ChatStore::conversationName(QString::fromUtf8(id)), ArgumentError);
    }
    auto store = openStore();
    // Some of these would leave the chat folder. The last two stay inside it and are still
    // refused, since under "conversations/" only an id followed by ".json" is a name.
    for (const char* name : {"../memory.json", "conversations/../../x.json", "a/b/c.json", "/etc/passwd",
                             "conversations/notes.json", "conversations/c-0123456789abcdef.txt"}) {
        SCOPED_TRACE(name);
        // The refusal has to arrive through the returned task, which failureText awaits, and not
        // as a throw from the call itself.
        EXPECT_EQ(test::failureText<ArgumentError>(store->writeSealed(QString::fromUtf8(name), Json::object())),
                  "Invalid argument(s): storage: bad content name");
    }
}

TEST_F(ChatStoreTest, NothingIsWrittenBeforeTheFirstReadFixesTheView) {
    m_vault.addDecoy();
    m_vault.reopen(test::kDecoyPassword);
    auto store = std::make_shared<ChatStore>(m_vault.vault, m_vault.chatDirectory());
    // The vault is already open with the decoy password, yet the store answers false until its
    // view is fixed. A write that went ahead on this answer would land in the real folder.
    EXPECT_FALSE(store->inDecoyView());
    auto early = store->writeSealed(kChatGroupsFile, Json{{"decoy", true}});
    test::spinFor(50ms);  // a write that did not wait would land meanwhile, in the real folder
    EXPECT_FALSE(QFile::exists(m_vault.realFile(kChatGroupsFile)));
    EXPECT_FALSE(QFile::exists(m_vault.decoyFile(kChatGroupsFile)));
    // Fixes the view and so releases the early write, which is awaited only afterwards because it
    // could not finish before.
    runTask(store->readConversationFiles());
    runTask(std::move(early));
    EXPECT_TRUE(store->inDecoyView());
    EXPECT_FALSE(QFile::exists(m_vault.realFile(kChatGroupsFile)));
    EXPECT_EQ(opened(m_vault.decoyFile(kChatGroupsFile), kChatGroupsFile), Json({{"decoy", true}}));
}

// A store stays tied to the view it was opened in. The write starts while the vault is locked and
// waits for a key; unlocking into the decoy view lets it finish, while unlocking into the real
// view must fail it and leave both folders without the file.
TEST_F(ChatStoreTest, AWriteThatWaitedForTheKeyGoesOnOnlyInTheViewItStartedIn) {
    struct Case {
        const char* name;
        QString password;  // that ends the wait
        bool written;
    };
    const Case cases[] = {{"the same view again", test::kDecoyPassword, true},
                          {"the real view", test::kRealPassword, false}};
    m_vault.addDecoy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round may have left the vault in another view, so each one starts again
        // from the decoy.
        m_vault.reopen(test::kDecoyPassword);
        // Taken before the lock, so the written file is checked against the key of the view in
        // which the write began.
        const std::string decoyKey = m_vault.contentKey();
        QFile::remove(m_vault.decoyFile(kChatGroupsFile));
        auto store = openStore();
        ASSERT_TRUE(store->inDecoyView());
        m_vault.vault->lock();  // the decoy key goes with the lock
        auto waiting = store->writeSealed(kChatGroupsFile, Json{{"n", 1}});
        runTask(m_vault.vault->unlockWithPassword(c.password));
        const std::string failure = test::failureText<StateError>(std::move(waiting));
        EXPECT_EQ(failure, c.written ? "no error" : "Bad state: storage: view changed");
        EXPECT_FALSE(QFile::exists(m_vault.realFile(kChatGroupsFile)));
        EXPECT_EQ(QFile::exists(m_vault.decoyFile(kChatGroupsFile)), c.written);
        if (c.written) {
            EXPECT_EQ(opened(m_vault.decoyFile(kChatGroupsFile), kChatGroupsFile, decoyKey), Json({{"n", 1}}));
        } else {
            // The view has changed here too, but a missing file needs no key, so this read ends
            // without an error. Once a file exists, the same read has to open it and fails.
            EXPECT_EQ(test::failureText<StateError>(store->readSealedJson(kMemoryFile)), "no error");
            putFile(m_vault.decoyFile(kMemoryFile), "x");
            EXPECT_EQ(test::failureText<StateError>(store->readSealedJson(kMemoryFile)),
                      "Bad state: storage: view changed");
            QFile::remove(m_vault.decoyFile(kMemoryFile));
        }
        EXPECT_EQ(temporaryFiles(m_vault.chatDirectory()), QStringList());
    }
}

TEST_F(ChatStoreTest, TheSweepRemovesLeftTemporaryFilesButNotOnesAWriteHolds) {
    const QString root = m_vault.chatDirectory();
    // The shape of the store's own leftovers: a file name, a decimal number and ".tmp", also
    // inside a dot folder.
    const QStringList stale = {"conversations/c-0123456789abcdef.json.3.tmp", "chat_groups.json.17.tmp",
                               ".s/memory.json.2.tmp"};
    // Near misses: "cc4" is not a decimal number, "notes.tmp" has no number, and the other two do
    // not end in ".tmp".
    const QStringList kept = {"memory.json.unreadable-1700000000000", "settings.json.cc4.tmp", "notes.tmp",
                              "conversations/c-0123456789abcdef.json"};
    for (const QString& name : stale + kept) putFile(QDir(root).filePath(name), "x");
    auto store = openStore();
    RenameScript rename;
    // One failure makes the write need its temporary file again after the sweep has run.
    rename.failures = 1;
    // Starts at -1 so that a sweep that never ran differs from one that removed nothing.
    int swept = -1;
    rename.duringFirst = [&] { swept = store->removeStaleTemporaryFiles(); };
    script(&rename);
    runTask(store->writeSealed(kMemoryFile, Json{{"n", 1}}));
    // The three stale files; the write's own temporary file, present at that moment, is not among
    // them.
    EXPECT_EQ(swept, 3);
    EXPECT_EQ(rename.calls, 2);  // the held copy was still there to be renamed
    EXPECT_EQ(opened(m_vault.realFile(kMemoryFile), kMemoryFile), Json({{"n", 1}}));
    for (const QString& name : stale) EXPECT_FALSE(QFile::exists(QDir(root).filePath(name))) << name.toStdString();
    for (const QString& name : kept) EXPECT_TRUE(QFile::exists(QDir(root).filePath(name))) << name.toStdString();
}

// The save of 2 has failed its first rename and is waiting to retry when the delete runs. If that
// retry went ahead, the deleted conversation would come back.
TEST_F(ChatStoreTest, ADeleteSupersedesASaveStillInFlight) {
    auto store = openStore();
    runTask(store->writeSealed(kName, Json{{"n", 1}}));
    RenameScript rename;
    rename.failures = 1;
    script(&rename);
    auto saving = store->writeSealed(kName, Json{{"n", 2}});
    ASSERT_TRUE(test::spinUntil([&] { return rename.calls == 1; }));
    runTask(store->remove(kName));
    runTask(std::move(saving));
    EXPECT_FALSE(QFile::exists(m_vault.realFile(kName)));
    // The count stays at 1: the superseded save stops before it renames again, and its temporary
    // file is removed.
    EXPECT_EQ(rename.calls, 1);
    EXPECT_EQ(temporaryFiles(m_vault.chatDirectory()), QStringList());
    // A file that was never written is no error.
    runTask(store->remove(kName));
}

TEST_F(ChatStoreTest, RemovingConversationFilesLeavesOtherEntries) {
    const QString folder = m_vault.realFile(QStringLiteral("conversations"));
    // "copied by hand.json" is no valid conversation name but goes too: every ".json" directly in
    // the folder is removed, while other endings and subfolders are left alone.
    for (const char* name : {"c-0000000000000001.json", "c-0000000000000002.json", "copied by hand.json", "notes.txt",
                             "sub/c-0000000000000003.json"}) {
        putFile(QDir(folder).filePath(QString::fromUtf8(name)), "x");
    }
    auto store = openStore();
    runTask(store->removeConversationFiles());
    QStringList left;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) left << QDir(folder).relativeFilePath(it.next());
    // A directory walk gives no fixed order, so the names are sorted before they are compared.
    left.sort();
    EXPECT_EQ(left, QStringList({"notes.txt", "sub/c-0000000000000003.json"}));
}

}  // namespace
}  // namespace vorblen
