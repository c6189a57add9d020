// The device chat controller over the real key vault, the real configuration cipher, the real
// native library and real files.
#include "app/chat/device_controller.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/bridge/storage.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/config_cipher.h"
#include "app/core/content_folders.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"
#include "app/store/key_vault.h"
#include "tests/support/file_bytes.h"
#include "tests/support/legacy_seal.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_chat_tools.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using test::fileBytes;
using test::putFile;
using test::runTask;
using Operation = test::MemorySecretStore::Operation;

// A flavour as tests need one: marks conversations as sending, and optionally runs in-process
// over a folder of its own, which only counts when start-up runs after construction.
class TestController : public DeviceController {
public:
    // localFolder decides both overrides below: with a value the controller runs locally over that
    // folder, and without one it behaves as the plain DeviceController does.
    TestController(AppScope& scope, std::optional<QString> localFolder)
        : DeviceController(scope), m_localFolder(std::move(localFolder)) {}

    // Works on a copy of the state and hands the whole copy to setState, so the controller sees
    // one complete new state. This lets a test put a conversation into the sending state without a
    // real exchange.
    void markSending(const QString& id, bool on) {
        DeviceState next = state();
        if (on) {
            next.sending.insert(id);
        } else {
            next.sending.remove(id);
        }
        setState(std::move(next));
    }

protected:
    // While the DeviceController constructor runs, C++ does not dispatch to this override and
    // m_localFolder is not yet built. The folder therefore takes effect only in code reached after
    // construction, which is why start() calls build() separately.
    QString chatDirectory() override { return m_localFolder ? *m_localFolder : DeviceController::chatDirectory(); }
    bool runsLocally() const override { return m_localFolder.has_value(); }

private:
    std::optional<QString> m_localFolder;
};

// The smallest stored form of a conversation these tests need, with an empty message list. The
// "group" key is left out altogether when no group is given, rather than written as null.
Json conversationJson(const QString& id, const char* group = nullptr) {
    Json value = {{"version", 1}, {"id", id.toStdString()}, {"created_at", "2026-01-02T03:04:05.000Z"}};
    if (group) value["group"] = group;
    value["messages"] = Json::array();
    return value;
}

// Fixture that keeps one vault and its folders for a whole test while start() may be called
// several times over them, which is how a test plays a restart. Helpers read the files directly,
// so a test can compare what the controller shows with what was really stored.
class DeviceControllerTest : public ::testing::Test {
protected:
    // The controller goes before the scope that made it. The rename hook is set through a static
    // function and so outlives this fixture; it is cleared because tests install lambdas that
    // refer to their own local counters.
    ~DeviceControllerTest() override {
        m_controller.reset();
        m_scope.reset();
        ChatStore::setRenameForTesting(nullptr);
    }

    // Builds a fresh scope over the same files and returns once both the chat state and the memory
    // have loaded. Anything start-up should find, such as planted files, injected failures or
    // m_tools, has to be in place before this call. A null vault means the fixture's own.
    TestController& start(std::shared_ptr<KeyVault> vault = nullptr, std::optional<QString> localFolder = {}) {
        m_scope = std::make_unique<AppScope>();
        m_scope->overrideWithValue(keyVaultProvider, vault ? vault : m_vault.vault);
        m_scope->overrideWithValue<SecretStore>(secretStoreProvider, m_vault.secrets);
        m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(m_vault.chatDirectory()));
        // Without a script the provider is left alone, so the default tool kit is used.
        if (m_tools)
            m_scope->overrideWithValue(chatToolKitProvider, std::make_shared<ChatToolKit>(scriptedChatTools(m_tools)));
        // Captured by value, because the factory is kept by the scope and runs only when the
        // provider is first asked for, further down.
        m_scope->overrideWith(deviceControllerProvider, [localFolder](AppScope& scope) {
            auto controller = std::make_shared<TestController>(scope, localFolder);
            // Start-up runs here, on the finished object, so that the overridden chatDirectory()
            // and runsLocally() are the ones it calls.
            controller->build();
            return std::static_pointer_cast<DeviceController>(controller);
        });
        // The downcast holds because the factory above makes nothing but a TestController.
        m_controller = std::static_pointer_cast<TestController>(m_scope->shared(deviceControllerProvider));
        // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and cannot be
        // used in a function that returns a reference.
        EXPECT_TRUE(test::spinUntil([&] { return m_controller->state().loaded; }));
        // Memory has its own readiness signal apart from the loaded flag, so both are awaited
        // before a test looks at the state.
        EXPECT_TRUE(runTask(memoryLoaded()));
        return *m_controller;
    }
    // Wraps the wait in a task with a bool result, so that runTask gives start() something to
    // check.
    QCoro::Task<bool> memoryLoaded() {
        auto waiting = m_controller->memoryReady();
        co_await std::move(waiting);
        co_return true;
    }
    TestController& controller() { return *m_controller; }
    const DeviceState& state() { return m_controller->state(); }

    // Opens a sealed file with the content key of the vault as it is now. A missing file and a
    // file in any format other than version 2 both give nullopt, so a value proves that the file
    // exists and is in the current format.
    std::optional<Json> sealedAt(const QString& path, const QString& label) {
        const auto bytes = fileBytes(path);
        if (!bytes || sealedFileVersion(*bytes) != 2) return std::nullopt;
        const std::string key = m_vault.contentKey();
        const std::string labelText = label.toStdString();
        return Json::parse(openFile({.key = key, .label = labelText, .sealed = *bytes}));
    }
    // The label is spelled out here instead of being taken from ChatStore::labelFor, so the check
    // does not lean on the function that plantSealed uses.
    std::optional<Json> storedConversation(const QString& id) {
        return sealedAt(m_vault.realFile(ChatStore::conversationName(id)), QStringLiteral("conversation/") + id);
    }
    // Puts a file in place as if an earlier run had saved it, sealed under the label the store
    // expects for that name. Call it before start() if start-up is to load it.
    void plantSealed(const QString& name, const Json& value) {
        const std::string key = m_vault.contentKey();
        const std::string label = ChatStore::labelFor(name).toStdString();
        putFile(m_vault.realFile(name), sealFile({.key = key, .label = label, .plain = value.dump()}));
    }
    QStringList groupNames() {
        QStringList names;
        for (const ChatGroup& group : state().groups.groups) names << group.name;
        return names;
    }
    // Hidden files are included so that stray copies would show up too. A folder that does not
    // exist gives an empty list, so an empty result also covers the case where nothing was ever
    // created.
    QStringList conversationFiles(const QString& root) {
        return QDir(QDir(root).filePath(kConversationsFolder)).entryList(QDir::Files | QDir::Hidden);
    }

    // Declared first and so destroyed last, after the scope and controller that work on its files.
    test::ChatVault m_vault;
    std::shared_ptr<ToolScript> m_tools;  // none: the default kit, which has no skill library
    std::unique_ptr<AppScope> m_scope;
    std::shared_ptr<TestController> m_controller;
};

// One conversation is stored as plain JSON and one in the version 1 seal. Start-up must list both
// and leave both files in the version 2 format.
TEST_F(DeviceControllerTest, StartUpResealsOlderFilesListsNamedGroupsAndSweepsLeftCopies) {
    const QString plainId = QStringLiteral("c-00000000000000a1");
    const QString olderId = QStringLiteral("c-00000000000000a2");
    putFile(m_vault.realFile(ChatStore::conversationName(plainId)), conversationJson(plainId, "Work").dump());
    putFile(m_vault.realFile(ChatStore::conversationName(olderId)),
            test::sealVersion1(m_vault.contentKey(), conversationJson(olderId, "Home").dump()));
    ChatGroups stored;
    stored.groups.resize(2);
    stored.groups[0].name = QStringLiteral("Home");
    stored.groups[1].name = QStringLiteral("Other");
    stored.groups[1].collapsed = true;
    plantSealed(kChatGroupsFile, stored.toJson());
    // The leftover sits beside the conversation file and adds ".4.tmp" to its full name.
    const QString leftCopy = m_vault.realFile(ChatStore::conversationName(plainId) + QStringLiteral(".4.tmp"));
    putFile(leftCopy, "a sealed copy from before a crash");

    start();
    EXPECT_FALSE(state().storageError);
    EXPECT_EQ(state().conversations.size(), 2u);
    for (const QString& id : {plainId, olderId}) {
        SCOPED_TRACE(id.toStdString());
        // storedConversation accepts version 2 only, so a value here shows that the older file was
        // rewritten and not merely read.
        const auto resealed = storedConversation(id);
        ASSERT_TRUE(resealed.has_value());
        EXPECT_EQ(resealed->at("id"), id.toStdString());
    }
    // "Home" and "Other" keep their stored order. "Work" is named only by a conversation, so it is
    // added at the end, and it starts expanded, while "Other" keeps its stored collapsed flag.
    EXPECT_EQ(groupNames(), QStringList({"Home", "Other", "Work"}));
    EXPECT_FALSE(state().groups.groups[2].collapsed);
    EXPECT_TRUE(state().groups.groups[1].collapsed);
    EXPECT_FALSE(QFile::exists(leftCopy));
    EXPECT_EQ(state().status, LinkStatus::unpaired);
}

// The vault is reopened with the decoy password before start(), so the controller is built in the
// decoy view. Conversations go to the decoy's folder, but the settings file stays in the real one
// and is shared by both views.
TEST_F(DeviceControllerTest, TheDecoyViewKeepsItsContentUnderItsOwnFolderAndSharesTheSettings) {
    m_vault.addDecoy();
    m_vault.reopen(test::kDecoyPassword);
    start();
    EXPECT_TRUE(controller().inDecoyView());
    const QString id = runTask(controller().newConversation());
    runTask(controller().setLiveText(true));
    const QString decoyFile = m_vault.decoyFile(ChatStore::conversationName(id));
    const auto bytes = fileBytes(decoyFile);
    ASSERT_TRUE(bytes.has_value());
    // Taken after the reopen, so this is the key of the decoy view, and the file must open with
    // it.
    const std::string key = m_vault.contentKey();
    const std::string label = "conversation/" + id.toStdString();
    EXPECT_EQ(Json::parse(openFile({.key = key, .label = label, .sealed = *bytes})).at("id"), id.toStdString());
    EXPECT_TRUE(conversationFiles(m_vault.chatDirectory()).isEmpty());
    EXPECT_TRUE(QFile::exists(m_vault.realFile(kChatSettingsFile)));
    EXPECT_FALSE(QFile::exists(m_vault.decoyFile(kChatSettingsFile)));
}

// The vault changes view underneath a controller that was built for the real view. Its next save
// must fail with a StateError and leave no conversation in either view's folder.
TEST_F(DeviceControllerTest, AControllerLeftFromBeforeAChangeOfViewWritesNothing) {
    m_vault.addDecoy();
    start();
    ASSERT_FALSE(controller().inDecoyView());
    m_vault.reopen(test::kDecoyPassword);  // the gate would rebuild the controller now
    const std::string failure = test::failureText<StateError>(controller().newConversation());
    EXPECT_EQ(failure, "Bad state: storage: view changed");
    EXPECT_TRUE(conversationFiles(m_vault.chatDirectory()).isEmpty());
    EXPECT_TRUE(conversationFiles(m_vault.decoyFile(QString())).isEmpty());
}

TEST_F(DeviceControllerTest, TheSettingsFileIsWrittenWholeAndTheLocalFlavourAlwaysShowsLiveText) {
    start();
    runTask(controller().setLiveText(true));
    // Settings are read through the configuration cipher, not with the content key that sealedAt
    // uses. The shared pointer also keeps the cipher usable after start() replaces the scope
    // further down.
    auto config = m_scope->shared(configCipherProvider);
    const std::string text = runTask(config->read(m_vault.realFile(kChatSettingsFile)));
    // Only live_text was changed, yet web_access is in the file as well: each save writes the full
    // set of settings.
    EXPECT_EQ(Json::parse(text), Json({{"version", 1}, {"live_text", true}, {"web_access", false}}));

    const QString local = m_vault.path(QStringLiteral("host-chat"));
    QDir().mkpath(local);
    // The local folder's own file says false, so the true seen after start-up can only come from
    // the local flavour overriding it.
    runTask(config->write(QDir(local).filePath(kChatSettingsFile), R"({"version":1,"live_text":false})"));
    m_controller.reset();
    start(nullptr, local);
    EXPECT_TRUE(state().liveText);
    ASSERT_TRUE(state().link.has_value());
    // A local controller has a link from the start and is idle, where one without a link reports
    // unpaired.
    EXPECT_EQ(state().link->address, "local");
    EXPECT_EQ(state().status, LinkStatus::idle);
}

// Start-up fails to read the key, the user carries on, and a retry then has to join what is on
// disk with what was made meanwhile: stored first, new after it, nothing lost on either side.
TEST_F(DeviceControllerTest, ChangesMadeWhileStorageFailedAreMergedByTheRetry) {
    const QString storedId = QStringLiteral("c-00000000000000b1");
    plantSealed(ChatStore::conversationName(storedId), conversationJson(storedId));
    ChatGroups stored;
    stored.groups.resize(1);
    stored.groups[0].name = QStringLiteral("Stored");
    plantSealed(kChatGroupsFile, stored.toJson());
    const auto groupsBefore = fileBytes(m_vault.realFile(kChatGroupsFile));

    // Set before start() so that start-up itself meets the failure. The second vault is used in
    // place of the fixture's own, which is already open.
    m_vault.secrets->failOn(Operation::Read);
    start(m_vault.another());
    ASSERT_TRUE(state().storageError);
    // The call reports success because the group exists in the state, while the unchanged bytes on
    // the next line show that the stored list was not overwritten by one lacking "Stored".
    EXPECT_EQ(runTask(controller().createGroup(QStringLiteral("New"))), QStringLiteral("New"));
    EXPECT_EQ(fileBytes(m_vault.realFile(kChatGroupsFile)), groupsBefore);
    auto making = controller().newConversation();  // its save waits for a fixed view
    // True means that the change was accepted, not that it was written; the notice carries that
    // difference.
    EXPECT_TRUE(runTask(controller().addMemory(QStringLiteral("likes tea"))));
    EXPECT_EQ(state().memoryNotice, MemoryNotice::notSaved);

    // Counts renames onto the groups file. Exactly one is expected, so the merged list is written
    // in a single step and no partial list is saved first.
    int groupWrites = 0;
    ChatStore::setRenameForTesting([&groupWrites](const QString& from, const QString& to) {
        if (to.endsWith(kChatGroupsFile)) ++groupWrites;
        // The hook stands in for the real rename, so it has to carry the rename out itself or no
        // save would land.
        renameFile(from, to);
    });
    m_vault.secrets->clearFailure(Operation::Read);
    runTask(controller().retryStorage());
    // Awaited only after the retry, since the save inside this task cannot finish while storage is
    // failing.
    const QString madeId = runTask(std::move(making));

    EXPECT_FALSE(state().storageError);
    EXPECT_EQ(groupNames(), QStringList({"Stored", "New"}));
    EXPECT_EQ(groupWrites, 1);
    const auto groupsFile = sealedAt(m_vault.realFile(kChatGroupsFile), kChatGroupsFile);
    ASSERT_TRUE(groupsFile.has_value());
    EXPECT_EQ(ChatGroups::fromJson(*groupsFile), state().groups);
    QStringList ids;
    for (const Conversation& conversation : state().conversations) ids << conversation.id;
    // Both lists are sorted because the test is about which conversations survive, not their
    // order.
    ids.sort();
    QStringList expected{storedId, madeId};
    expected.sort();
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(storedConversation(madeId).has_value());
    const auto memory = sealedAt(m_vault.realFile(kMemoryFile), kMemoryFile);
    ASSERT_TRUE(memory.has_value());
    ASSERT_EQ(parseMemory(*memory).items.size(), 1u);
    EXPECT_EQ(parseMemory(*memory).items[0].text, "likes tea");
}

// A temporary conversation lives in the state only. Selecting it keeps it, but creating or
// selecting a different one drops it.
TEST_F(DeviceControllerTest, TemporaryConversationsAreNeverWrittenAndLeaveWhenAnotherIsOpened) {
    start();
    const QString temporary = runTask(controller().newConversation({.temporary = true}));
    EXPECT_TRUE(conversationFiles(m_vault.chatDirectory()).isEmpty());
    EXPECT_EQ(controller().select(temporary).conversations.size(), 1u);
    // The count is 1 and not 2 afterwards, because making this conversation removed the temporary
    // one.
    const QString kept = runTask(controller().newConversation());
    EXPECT_EQ(state().conversations.size(), 1u);
    EXPECT_EQ(state().conversations[0].id, kept);

    const QString another = runTask(controller().newConversation({.temporary = true}));
    EXPECT_EQ(state().conversations.size(), 2u);
    // select() returns the resulting state, so the removal can be checked at once, without waiting
    // for a task.
    const DeviceState after = controller().select(kept);
    EXPECT_EQ(after.conversations.size(), 1u);
    EXPECT_EQ(after.current, kept);
    EXPECT_EQ(state().conversation(another), nullptr);
    EXPECT_EQ(conversationFiles(m_vault.chatDirectory()), QStringList({kept + ".json"}));
}

// The tree is root with forks first and second, and grandchild under first. Deleting root passes
// its own parent, which is none, to its direct forks; grandchild still points at first.
TEST_F(DeviceControllerTest, DeletingAConversationHandsItsForksToItsParentAndSavesThem) {
    start();
    const QString root = runTask(controller().newConversation());
    const QString first = *runTask(controller().forkConversation(root));
    const QString second = *runTask(controller().forkConversation(root));
    const QString grandchild = *runTask(controller().forkConversation(first));
    EXPECT_EQ(runTask(controller().forkConversation(QStringLiteral("c-ffffffffffffffff"))), std::nullopt);
    // Root is made current so that the deletion also has to clear the current conversation.
    controller().select(root);

    runTask(controller().deleteConversation(root));
    EXPECT_EQ(state().current, std::nullopt);
    EXPECT_EQ(state().conversation(root), nullptr);
    EXPECT_FALSE(QFile::exists(m_vault.realFile(ChatStore::conversationName(root))));
    for (const QString& id : {first, second}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(state().conversation(id)->parent, std::nullopt);
        // With no parent the key is absent from the stored file, which also shows that the forks
        // were saved again and not just changed in memory.
        EXPECT_FALSE(storedConversation(id)->contains("parent"));
    }
    EXPECT_EQ(state().conversation(grandchild)->parent, first);
    EXPECT_EQ(storedConversation(grandchild)->at("parent"), first.toStdString());

    // Deleting a conversation that is not the open one must leave the selection alone.
    controller().select(second);
    runTask(controller().deleteConversation(grandchild));
    EXPECT_EQ(state().current, second);
}

// A rename failure holds a save in its retry wait, and the conversation is deleted during that
// wait. The waiting save must then give up instead of bringing the file back.
TEST_F(DeviceControllerTest, ADeleteWinsOverASaveOfTheSameConversationStillInFlight) {
    start();
    const QString id = runTask(controller().newConversation());
    // The hook is installed after the conversation was first saved, so the count starts with the
    // save of the title.
    int renames = 0;
    ChatStore::setRenameForTesting([&renames](const QString& from, const QString& to) {
        // Only the first attempt fails. A second one would succeed and recreate the file, so a
        // save that ignored the deletion would be caught by both checks at the end.
        if (++renames == 1) throw FileSystemError(QStringLiteral("Cannot rename file"), to);
        renameFile(from, to);
    });
    auto renaming = controller().renameConversation(id, QStringLiteral("a title"));
    ASSERT_TRUE(test::spinUntil([&] { return renames == 1; }));  // the save waits to retry
    runTask(controller().deleteConversation(id));
    // The save is run to its end before the checks; otherwise it might still be waiting, and its
    // missing file would prove nothing.
    runTask(std::move(renaming));
    EXPECT_FALSE(QFile::exists(m_vault.realFile(ChatStore::conversationName(id))));
    EXPECT_EQ(renames, 1);
}

// One conversation marked as sending blocks the whole deletion. Once allowed, it removes
// conversations and their leftover temporary copies but keeps files the store did not make.
TEST_F(DeviceControllerTest, DeleteAllIsRefusedWhileSendingAndElseLeavesOnlyOtherEntries) {
    start();
    const QString id = runTask(controller().newConversation());
    runTask(controller().newConversation());
    const QString folder = m_vault.realFile(kConversationsFolder);
    putFile(QDir(folder).filePath("notes.txt"), "mine");
    putFile(QDir(folder).filePath("c-00000000000000c1.json.9.tmp"), "left by a crash");

    controller().markSending(id, true);
    EXPECT_FALSE(runTask(controller().deleteAllConversations()));
    EXPECT_EQ(state().conversations.size(), 2u);
    // Two conversations, the note and the leftover copy: a refusal leaves all four in place.
    EXPECT_EQ(conversationFiles(m_vault.chatDirectory()).size(), 4);

    controller().markSending(id, false);
    EXPECT_TRUE(runTask(controller().deleteAllConversations()));
    EXPECT_TRUE(state().conversations.empty());
    EXPECT_EQ(conversationFiles(m_vault.chatDirectory()), QStringList({"notes.txt"}));
}

// In the table, nullopt means that the name is refused.
TEST_F(DeviceControllerTest, GroupNamesAreCleanedOrRefused) {
    struct Case {
        const char* name;
        QString text;
        std::optional<QString> cleaned;
    };
    // Runs of blanks, tabs and line breaks become one space and the ends are trimmed. Other
    // control characters refuse the name instead of being dropped. A name of 40 characters passes
    // and one of 41 is refused, not cut.
    const Case cases[] = {
        {"blanks around and between", QStringLiteral("  my   big  project "), QStringLiteral("my big project")},
        {"tab and line break inside", QStringLiteral("a\tb\nc"), QStringLiteral("a b c")},
        {"40 characters", QString(40, 'x'), QString(40, 'x')},
        {"41 characters", QString(41, 'x'), std::nullopt},
        {"blank", QStringLiteral("  \t "), std::nullopt},
        {"bell", QStringLiteral("ring\x07"), std::nullopt},
        {"delete", QStringLiteral("a\x7f"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeviceController::cleanGroupName(c.text), c.cleaned);
    }
}

// Names are compared after cleaning and with case, and a conversation's group follows it into its
// forks but not up to its parent.
TEST_F(DeviceControllerTest, GroupChangesKeepNamesUniqueAndCarryForksAlong) {
    start();
    EXPECT_EQ(runTask(controller().createGroup(QStringLiteral("Work"))), QStringLiteral("Work"));
    const auto written = fileBytes(m_vault.realFile(kChatGroupsFile));
    // Cleaning turns " Work " into "Work", which is taken. The refusal is nullopt, and the file
    // keeps its bytes.
    EXPECT_EQ(runTask(controller().createGroup(QStringLiteral(" Work "))), std::nullopt);
    EXPECT_EQ(fileBytes(m_vault.realFile(kChatGroupsFile)), written);
    EXPECT_EQ(runTask(controller().createGroup(QStringLiteral("work"))), QStringLiteral("work"));
    EXPECT_EQ(groupNames(), QStringList({"Work", "work"}));

    const QString root = runTask(controller().newConversation());
    const QString fork = *runTask(controller().forkConversation(root));
    const QString forkOfFork = *runTask(controller().forkConversation(fork));
    // Moving to a group that does not exist changes nothing and does not create the group.
    runTask(controller().moveToGroup(root, QStringLiteral("Nowhere")));
    EXPECT_EQ(state().conversation(root)->group, std::nullopt);
    runTask(controller().moveToGroup(fork, QStringLiteral("Work")));
    EXPECT_EQ(state().conversation(root)->group, std::nullopt);  // ancestors stay
    // Root takes both levels of forks with it, and each of the three files is saved with the new
    // group.
    runTask(controller().moveToGroup(root, QStringLiteral("Work")));
    for (const QString& id : {root, fork, forkOfFork}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(state().conversation(id)->group, QStringLiteral("Work"));
        EXPECT_EQ(storedConversation(id)->at("group"), "Work");
    }

    // "work" already exists as a group of its own, so this rename would merge two groups and is
    // refused.
    EXPECT_FALSE(runTask(controller().renameGroup(QStringLiteral("Work"), QStringLiteral("work"))));
    EXPECT_EQ(groupNames(), QStringList({"Work", "work"}));
    EXPECT_EQ(state().conversation(root)->group, QStringLiteral("Work"));
    EXPECT_TRUE(runTask(controller().renameGroup(QStringLiteral("Work"), QStringLiteral("Job"))));
    EXPECT_EQ(groupNames(), QStringList({"Job", "work"}));
    // Conversations store their group by name, so renaming a group has to rewrite its
    // conversations, including forks of forks.
    EXPECT_EQ(storedConversation(forkOfFork)->at("group"), "Job");

    // Only the group goes. Its conversations stay and lose the "group" key in their files.
    runTask(controller().deleteGroup(QStringLiteral("Job")));
    EXPECT_EQ(groupNames(), QStringList({"work"}));
    EXPECT_EQ(state().conversation(fork)->group, std::nullopt);
    EXPECT_FALSE(storedConversation(fork)->contains("group"));
}

// Limits count UTF-16 units, and a cut that would land between the two halves of a pair moves back
// by one unit.
TEST_F(DeviceControllerTest, CutsKeepTheirLimitAndNeverSplitACharacter) {
    start();
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    runTask(controller().createGroup(QStringLiteral("P")));
    struct Case {
        const char* name;
        QString instructions;
        std::optional<QString> kept;
    };
    // The limit is 8000 units. With 7999 letters the pair fills units 8000 and 8001, so it is
    // dropped whole and 7999 remain. With 7998 it ends exactly at 8000 and stays. Text of blanks
    // alone is stored as no instructions.
    const Case cases[] = {
        {"9000 characters", QString(9000, 'i'), QString(8000, 'i')},
        {"a pair across the limit", QString(7999, 'i') + face + "tail", QString(7999, 'i')},
        {"a pair just inside", QString(7998, 'i') + face + "tail", QString(7998, 'i') + face},
        {"only blanks", QStringLiteral("   \n "), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(controller().setProject(QStringLiteral("P"), {QStringLiteral("/data")}, c.instructions));
        EXPECT_EQ(state().groups.groups[0].instructions, c.kept);
        EXPECT_EQ(state().groups.groups[0].folders, QStringList({"/data"}));
    }
    const QString id = runTask(controller().newConversation());
    // Titles stop at 80 units: 79 letters plus a pair make 81, and cutting at 80 would split the
    // pair, so 79 remain.
    runTask(controller().renameConversation(id, QString(79, 't') + face));
    EXPECT_EQ(state().conversation(id)->customTitle, QString(79, 't'));
    runTask(controller().renameConversation(id, QStringLiteral("  two \t words ")));
    EXPECT_EQ(state().conversation(id)->customTitle, QStringLiteral("two words"));
    // A blank title removes the custom title instead of storing an empty one.
    runTask(controller().renameConversation(id, QStringLiteral("  ")));
    EXPECT_EQ(state().conversation(id)->customTitle, std::nullopt);
    runTask(controller().setSystem(id, QStringLiteral("  be brief ")));
    EXPECT_EQ(storedConversation(id)->at("system"), "be brief");
}

// Group changes made while storage is failing live in the state alone, and no groups file is
// created.
TEST_F(DeviceControllerTest, WhileStorageFailedAGroupIsOnlyMarked) {
    m_vault.secrets->failOn(Operation::Read);
    start(m_vault.another());
    ASSERT_TRUE(state().storageError);
    EXPECT_EQ(runTask(controller().createGroup(QStringLiteral("Later"))), QStringLiteral("Later"));
    // No group name means the list of recent conversations, whose collapsed flag is kept apart
    // from the groups.
    runTask(controller().toggleGroup(std::nullopt));
    EXPECT_EQ(groupNames(), QStringList({"Later"}));
    EXPECT_TRUE(state().groups.recentCollapsed);
    EXPECT_FALSE(QFile::exists(m_vault.realFile(kChatGroupsFile)));
}

// Three limits are tried: 500 characters for one item, 4000 for all items together and 50 items. A
// refused item leaves both the state and the file as they were.
TEST_F(DeviceControllerTest, MemoryRefusesWhatDoesNotFitAndChangesNothing) {
    start();
    // Seven items of 500 characters, each made of a different letter, give 3500.
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(runTask(controller().addMemory(QString(500, QChar(static_cast<char16_t>(u'a' + i))))));
    }
    ASSERT_TRUE(runTask(controller().addMemory(QString(400, 'h'))));  // 3900 in all
    const std::vector<MemoryItem> before = state().memories;
    const auto file = fileBytes(m_vault.realFile(kMemoryFile));
    struct Case {
        const char* name;
        QString text;
    };
    // The last case is short enough by itself, but 3900 + 101 = 4001, one over the total.
    const Case cases[] = {{"empty", QString()},
                          {"blank", QStringLiteral("   ")},
                          {"501 characters", QString(501, 'x')},
                          {"over 4000 in all", QString(101, 'x')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(runTask(controller().addMemory(c.text)));
        EXPECT_EQ(state().memories, before);
        EXPECT_EQ(fileBytes(m_vault.realFile(kMemoryFile)), file);
    }
    // An edit does not count its own old text.
    EXPECT_TRUE(runTask(controller().updateMemory(before[0].id, QString(500, 'z'))));
    // The total stays at 3900 - 500 + 500 = 3900. Had the old text been counted as well, 4400
    // would have been refused.
    EXPECT_EQ(state().memories[0].text, QString(500, 'z'));

    runTask(controller().clearMemory());
    // These fifty short facts come to 340 characters, far below 4000, so the refusal that follows
    // can only be due to the number of items.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(runTask(controller().addMemory(QStringLiteral("fact %1").arg(i))));
    EXPECT_FALSE(runTask(controller().addMemory(QStringLiteral("the 51st"))));
    EXPECT_EQ(state().memories.size(), 50u);
}

// The file is valid JSON but not sealed, so its contents are not used. It is kept under another
// name, and memory starts empty.
TEST_F(DeviceControllerTest, AnUnreadableMemoryFileIsMovedAsideAndANewOneWritten) {
    putFile(m_vault.realFile(kMemoryFile), R"({"version":1,"on":false,"items":[]})");  // plain: never trusted
    start();
    EXPECT_EQ(state().memoryNotice, MemoryNotice::keptUnreadable);
    EXPECT_TRUE(state().memories.empty());
    // The planted file says off, so the default of on shows that nothing was taken from it.
    EXPECT_TRUE(state().memoryOn);
    const QStringList aside =
        QDir(m_vault.chatDirectory()).entryList({QStringLiteral("memory.json.unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    // The file set aside keeps its exact bytes, so nothing the user had is lost.
    EXPECT_EQ(fileBytes(QDir(m_vault.chatDirectory()).filePath(aside[0])), R"({"version":1,"on":false,"items":[]})");
    EXPECT_TRUE(runTask(controller().addMemory(QStringLiteral("call me Sam"))));
    const auto written = sealedAt(m_vault.realFile(kMemoryFile), kMemoryFile);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(parseMemory(*written).items.size(), 1u);
}

// A failed write keeps the change in the state and shows a notice. A later retry writes the state
// as it then stands.
TEST_F(DeviceControllerTest, AFailedMemoryWriteKeepsTheChangeUntilARetryWritesIt) {
    start();
    // A folder where the file goes: the write's renames fail.
    const QString blocker = QDir(m_vault.realFile(kMemoryFile)).filePath(QStringLiteral("x"));
    // Puts a file inside a folder named like the memory file; a rename cannot replace a folder
    // that is not empty.
    putFile(blocker, "x");
    EXPECT_TRUE(runTask(controller().addMemory(QStringLiteral("prefers metric"))));
    EXPECT_EQ(state().memoryNotice, MemoryNotice::notSaved);
    ASSERT_EQ(state().memories.size(), 1u);
    // A second change during the failure, so that the retry has to write both the item and the
    // switch.
    runTask(controller().setMemoryOn(false));
    EXPECT_FALSE(state().memoryOn);

    // The blocking folder has to go first, or the retry would fail in the same way.
    removeTree(m_vault.realFile(kMemoryFile));
    runTask(controller().retryMemory());
    EXPECT_EQ(state().memoryNotice, MemoryNotice::none);
    const auto written = sealedAt(m_vault.realFile(kMemoryFile), kMemoryFile);
    ASSERT_TRUE(written.has_value());
    const ParsedMemory parsed = parseMemory(*written);
    ASSERT_EQ(parsed.items.size(), 1u);
    EXPECT_EQ(parsed.items[0].text, "prefers metric");
    EXPECT_FALSE(parsed.on);
}

// The first start uses the default kit and must load without skills or a storage error; the second
// has a scripted library with one skill.
TEST_F(DeviceControllerTest, StartUpShowsTheSkillLibraryAndLoadsWithoutOne) {
    start();
    EXPECT_TRUE(state().skills.empty());
    EXPECT_FALSE(state().storageError);

    // The controller and scope are let go before m_tools is set, because start() reads m_tools
    // only while it builds a scope.
    m_controller.reset();
    m_scope.reset();
    m_tools = std::make_shared<ToolScript>();
    Skill skill;
    skill.id = QStringLiteral("notes");
    skill.name = QStringLiteral("Notes");
    skill.instructions = QStringLiteral("Keep notes short.");
    m_tools->skillLibrary = std::vector<Skill>{skill};
    start();
    // The skills may arrive after start() has returned, so the test waits for them instead of
    // checking at once.
    ASSERT_TRUE(test::spinUntil([&] { return !state().skills.empty(); }));
    EXPECT_EQ(state().skills.front().key(), QStringLiteral("notes"));
}

}  // namespace
}  // namespace vorblen
