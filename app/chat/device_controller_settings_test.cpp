// The controller's conversation settings, switches, folders and skills over the real key vault,
// real files and a scripted tool kit.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/storage.h"
#include "app/chat/device_controller.h"
#include "app/chat/host_connection.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/async/completer.h"
#include "app/core/config_cipher.h"
#include "app/core/content_folders.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"
#include "tests/support/file_bytes.h"
#include "tests/support/in_flight.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_chat_tools.h"
#include "tests/support/scripted_host_channel.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using test::fileBytes;
using test::putFile;
using test::runTask;
using test::ScriptedHostChannel;

// Lets a test put host skills and a pairing in the state; with a local channel it is a flavour
// that runs in this process.
class SettingsTestController : public DeviceController {
public:
    // A null `local` makes the flavour that reaches a paired host; any channel makes runsLocally()
    // true and is handed out by makeLocalChannel().
    SettingsTestController(AppScope& scope, std::shared_ptr<HostChannel> local)
        : DeviceController(scope), m_local(std::move(local)) {}
    void showHostSkills(std::vector<Skill> skills) {
        DeviceState next = state();
        next.hostSkills = std::move(skills);
        setState(std::move(next));
    }
    // Only the link in the state changes; no pairing is carried out and no request is sent. That
    // lets a test swap the pairing while a reply is still on its way.
    void replaceLink(HostLink link) {
        DeviceState next = state();
        next.link = std::move(link);
        setState(std::move(next));
    }

protected:
    bool runsLocally() const override { return m_local != nullptr; }
    std::shared_ptr<HostChannel> makeLocalChannel() override { return m_local; }

private:
    std::shared_ptr<HostChannel> m_local;
};

// A connection over a scripted host whose calls are recorded and may wait at a gate.
struct HostCalls {
    // A call is noted before it waits at a gate and before the host is asked, so held and failing
    // calls count too.
    std::vector<std::pair<std::string, std::string>> asked;  // method, body
    // Keyed by method and looked up when a call comes in. A method without a gate goes straight on
    // to the host.
    std::map<std::string, Completer<void>> gates;
};

class GatedConnection final : public DeviceConnection {
public:
    GatedConnection(std::shared_ptr<ScriptedHostChannel> host, std::shared_ptr<HostCalls> calls)
        : m_host(std::move(host)), m_calls(std::move(calls)) {}
    std::string address() override { return "192.168.1.20:18251"; }
    QCoro::Task<ChatAnswer> call(const HostCall& call) override {
        // The method and body are copied into strings that the coroutine owns, since the wait at a
        // gate can last longer than the caller's HostCall.
        return answer(m_host, m_calls, std::string(call.method), std::string(call.body));
    }
    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override {
        return m_host->chatStream(body, stream);
    }
    QCoro::Task<> close() override { return m_host->close(); }
    bool isClosed() override { return m_host->isClosed(); }
    uint8_t layers() override { return 2; }
    uint32_t rttMs() override { return 5; }

private:
    // Static, with everything it needs passed by value, so a call held at its gate doesn't depend
    // on this connection object still being there.
    static QCoro::Task<ChatAnswer> answer(std::shared_ptr<ScriptedHostChannel> host, std::shared_ptr<HostCalls> calls,
                                          std::string method, std::string body) {
        calls->asked.emplace_back(method, body);
        if (const auto gate = calls->gates.find(method); gate != calls->gates.end()) {
            auto waiting = gate->second.future();
            co_await std::move(waiting);
        }
        // Built from the coroutine's own strings, which live until the host has answered.
        const HostCall forwarded{method, body};
        auto asking = host->call(forwarded);
        co_return co_await std::move(asking);
    }
    std::shared_ptr<ScriptedHostChannel> m_host;
    std::shared_ptr<HostCalls> m_calls;
};

// No ticket, no sync and no addresses: the remote way offers nothing, which leaves the connector's
// scripted hosts as the way to connect.
class TicketlessRemote final : public RemoteTickets {
public:
    QCoro::Task<std::optional<std::string>> ticket(QString) override { co_return std::nullopt; }
    QCoro::Task<bool> sync(std::shared_ptr<HostChannel>, QString) override { co_return false; }
    QCoro::Task<std::vector<std::string>> resolve(QString) override { co_return std::vector<std::string>{}; }
    QCoro::Task<> forget(QString) override { co_return; }
};

// A coroutine of its own, so the connector's `connect` can be a plain lambda that hands over both
// pointers; the frame then owns them and nothing hangs on the lambda's captures.
QCoro::Task<std::shared_ptr<DeviceConnection>> openGated(std::shared_ptr<ScriptedHostChannel> host,
                                                         std::shared_ptr<HostCalls> calls) {
    co_return std::make_shared<GatedConnection>(std::move(host), std::move(calls));
}

// Only the time of pairing depends on `day`. savedPairing(1) and savedPairing(2) agree in address,
// key and name, and still count as two pairings.
HostLink savedPairing(int day) {
    return HostLink{QStringLiteral("192.168.1.20:18251"), QString(64, QLatin1Char('c')), QStringLiteral("Desk"),
                    ChatTime(QDateTime(QDate(2026, 3, day), QTime(9, 0), Qt::UTC))};
}

// The name is the id, so a test needs only one word. Without a folder installedPath stays empty,
// and deleteSkill leaves such a skill alone.
Skill localSkill(const QString& id, bool enabled, std::optional<QString> folder = std::nullopt) {
    Skill skill;
    skill.id = id;
    skill.name = id;
    skill.instructions = QStringLiteral("Do ") + id;
    skill.enabled = enabled;
    skill.installedPath = std::move(folder);
    return skill;
}

Skill hostSkill(const QString& id) {
    Skill skill = localSkill(id, true);
    // This flag changes the key: "style" becomes "host:style", which is how a conversation tells
    // the host's skill from a local one with the same id.
    skill.fromHost = true;
    return skill;
}

Json jsonList(const QStringList& texts) {
    // Made an array from the start, so an empty list is written as [] and not as null.
    Json list = Json::array();
    for (const QString& text : texts) list.push_back(text.toStdString());
    return list;
}

QStringList keysOf(const std::vector<Skill>& skills) {
    QStringList keys;
    for (const Skill& skill : skills) keys << skill.key();
    return keys;
}

// Holds one vault directory and one tool script for the whole test, while start() makes the scope
// and the controller anew each time. Calling start() again therefore acts as a restart of the app
// over the same files.
class DeviceControllerSettingsTest : public ::testing::Test {
protected:
    DeviceControllerSettingsTest() : m_tools(std::make_shared<ToolScript>()) {
        // An empty library, not an absent one, so the tool kit has a list to answer with until a
        // test puts skills in.
        m_tools->skillLibrary = std::vector<Skill>{};
        m_tools->skillsFolder = skillsFolder();
    }
    ~DeviceControllerSettingsTest() override {
        // The controller goes before the scope it reads its providers from. The rename hook is
        // global and may hold a reference to a test's local counter, so it must not outlast the
        // test.
        m_controller.reset();
        m_scope.reset();
        ChatStore::setRenameForTesting(nullptr);
    }

    // What a fixture adds to the scope before the controller is made.
    virtual void prepare(AppScope&) {}

    SettingsTestController& start(std::shared_ptr<KeyVault> vault = nullptr,
                                  std::shared_ptr<HostChannel> local = nullptr) {
        // The former controller and scope are let go before new ones are made, so that what the
        // new controller knows comes from the files and from the script.
        m_controller.reset();
        m_scope = std::make_unique<AppScope>();
        m_scope->overrideWithValue(keyVaultProvider, vault ? vault : m_vault.vault);
        m_scope->overrideWithValue<SecretStore>(secretStoreProvider, m_vault.secrets);
        m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(m_vault.chatDirectory()));
        m_scope->overrideWithValue(chatToolKitProvider, std::make_shared<ChatToolKit>(scriptedChatTools(m_tools)));
        // This has to come before the controller is asked for below, because a fixture may
        // override providers or write files that the controller reads while it loads.
        prepare(*m_scope);
        // The provider deals in DeviceController, so the test's subclass is cast up here and back
        // down when it is fetched. build() is called by hand, as the constructor doesn't do it.
        m_scope->overrideWith(deviceControllerProvider, [local](AppScope& scope) {
            auto controller = std::make_shared<SettingsTestController>(scope, local);
            controller->build();
            return std::static_pointer_cast<DeviceController>(controller);
        });
        m_controller = std::static_pointer_cast<SettingsTestController>(m_scope->shared(deviceControllerProvider));
        // Runs the event loop until the stored conversations are in the state. The skill library
        // may arrive later, so a test that needs it waits for it separately. EXPECT and not
        // ASSERT, since this function returns a value.
        EXPECT_TRUE(test::spinUntil([&] { return m_controller->state().loaded; }));
        return *m_controller;
    }
    SettingsTestController& controller() { return *m_controller; }
    const DeviceState& state() { return m_controller->state(); }
    const Conversation& conversation(const QString& id) {
        const Conversation* found = state().conversation(id);
        EXPECT_NE(found, nullptr) << id.toStdString();
        // Gives the reference something to refer to when the id is unknown, so the test reports
        // the failure and goes on rather than reading a null pointer.
        static const Conversation none;
        return found ? *found : none;
    }

    QString skillsFolder() const { return m_vault.path(QStringLiteral("skills")); }
    // Reads the file and not the state, so it tells what was really saved. A missing file or one
    // that isn't sealed as version 2 gives nullopt, so a test that finds a value also knows the
    // file is sealed.
    std::optional<Json> stored(const QString& id) {
        const auto bytes = fileBytes(m_vault.realFile(ChatStore::conversationName(id)));
        if (!bytes || sealedFileVersion(*bytes) != 2) return std::nullopt;
        const std::string key = m_vault.contentKey();
        // The label has the conversation's id in it, so the key alone is not enough to open the
        // file.
        const std::string label = (QStringLiteral("conversation/") + id).toStdString();
        return Json::parse(openFile({.key = key, .label = label, .sealed = *bytes}));
    }
    // A conversation as the store holds it, with extra stored fields.
    QString plant(const Json& fields) {
        // The id is fixed, so planting again replaces the file. The file is plain JSON and not
        // sealed, and it has to be in place before start(), which does the reading.
        const QString id = QStringLiteral("c-00000000000000d1");
        Json value = {{"version", 1}, {"id", id.toStdString()}, {"created_at", "2026-01-02T03:04:05.000Z"}};
        for (const auto& [key, field] : fields.items()) value[key] = field;
        // Set last, so the conversation has no messages whatever `fields` holds.
        value["messages"] = Json::array();
        putFile(m_vault.realFile(ChatStore::conversationName(id)), value.dump());
        return id;
    }

    test::ChatVault m_vault;
    std::shared_ptr<ToolScript> m_tools;
    std::unique_ptr<AppScope> m_scope;
    std::shared_ptr<SettingsTestController> m_controller;
};

TEST_F(DeviceControllerSettingsTest, ToggleWebWithoutIdMakesAConversationAndTheSecondToggleDropsTheStoredKey) {
    start();
    // Without an id the switch makes the conversation first and then turns web on in it; the id it
    // answers must be that of the one conversation in the list.
    const QString id = runTask(controller().toggleWeb(std::nullopt));
    ASSERT_EQ(state().conversations.size(), 1u);
    EXPECT_EQ(state().conversations.front().id, id);
    EXPECT_TRUE(conversation(id).web);
    auto saved = stored(id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->value("web", false), true);

    EXPECT_EQ(runTask(controller().toggleWeb(id)), id);
    EXPECT_FALSE(conversation(id).web);
    saved = stored(id);
    ASSERT_TRUE(saved);
    // Off is stored by leaving the key out, not as false. The default in value("web", false) would
    // hide that difference, so the key itself is looked for.
    EXPECT_FALSE(saved->contains("web"));
    EXPECT_EQ(state().conversations.size(), 1u);
}

// Two calls in a row on one conversation tell a field that is left out, which keeps the value,
// from one given as none, which clears it. One call on a new conversation would show no
// difference.
TEST_F(DeviceControllerSettingsTest, SetSettingsClampsTheTemperatureAndClearsWhatIsGivenAsNone) {
    using Sampling = DeviceController::SamplingSettings;
    struct Case {
        const char* name;
        Sampling first;
        Sampling second;
        std::optional<double> temperature;
        std::optional<int> maxTokens;
        std::optional<bool> thinking;
    };
    // In the third case 0.7 and 512 are set first; then the temperature is given as none, the
    // limit as 1024 and thinking as true, which leaves no temperature, 1024 and true. The fourth
    // shows that a limit of 0 is a value and not "none".
    const Case cases[] = {
        {"above the range", {.temperature = 3.5}, {}, 2.0, std::nullopt, std::nullopt},
        {"below the range", {.temperature = -1.0}, {}, 0.0, std::nullopt, std::nullopt},
        {"temperature cleared, others given",
         {.temperature = 0.7, .maxTokens = 512},
         {.temperature = std::nullopt, .maxTokens = 1024, .thinking = true},
         std::nullopt,
         1024,
         true},
        {"max tokens kept as given", {.maxTokens = 0, .thinking = false}, {}, std::nullopt, 0, false},
        {"not given stays", {.temperature = 1.25, .thinking = true}, {.maxTokens = 64}, 1.25, 64, true},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A conversation of its own for each case, so no setting is carried over although the
        // controller is started once.
        const QString id = runTask(controller().newConversation());
        runTask(controller().setSettings(id, c.first));
        runTask(controller().setSettings(id, c.second));
        EXPECT_EQ(conversation(id).temperature, c.temperature);
        EXPECT_EQ(conversation(id).maxTokens, c.maxTokens);
        EXPECT_EQ(conversation(id).thinking, c.thinking);
        const auto saved = stored(id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->contains("temperature"), c.temperature.has_value());
        if (c.temperature) {
            // The default of -1.0 lies outside the range of 0 to 2, so a missing key can't pass
            // for a saved temperature.
            EXPECT_EQ(saved->value("temperature", -1.0), *c.temperature);
        }
    }
}

TEST_F(DeviceControllerSettingsTest, ToggleOnAListRemovesEveryEqualEntryOrAppendsOne) {
    struct Case {
        const char* name;
        bool skills;  // else the MCP list
        QStringList before;
        int toggles;
        QStringList after;
    };
    // The toggled entry is "web" throughout. From fs, two toggles go by way of fs, web back to fs.
    // From web, x, web, one toggle leaves x. The key "host:web" is another entry and stays.
    const Case cases[] = {
        {"mcp twice is as before", false, {"fs"}, 2, {"fs"}},
        {"mcp held twice loses both", false, {"web", "x", "web"}, 1, {"x"}},
        {"mcp appended", false, {"x"}, 1, {"x", "web"}},
        {"skill twice is as before", true, {}, 2, {}},
        {"skill held twice loses both", true, {"web", "host:web", "web"}, 1, {"host:web"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is planted because toggling cannot make one that holds "web" twice: the second
        // toggle would remove the first.
        const QString id = plant({{c.skills ? "skills" : "mcp", jsonList(c.before)}});
        start();
        for (int i = 0; i < c.toggles; ++i) {
            if (c.skills) {
                EXPECT_EQ(runTask(controller().toggleSkill(id, QStringLiteral("web"))), id);
            } else {
                EXPECT_EQ(runTask(controller().toggleMcp(id, QStringLiteral("web"))), id);
            }
        }
        EXPECT_EQ(c.skills ? conversation(id).skills : conversation(id).mcp, c.after);
        // A restart over the same files, so the second look shows that the list was saved and not
        // just changed in memory.
        start(m_vault.another());
        EXPECT_EQ(c.skills ? conversation(id).skills : conversation(id).mcp, c.after);
    }
}

TEST_F(DeviceControllerSettingsTest, AddingAFolderTheConversationHasWritesNothing) {
    start();
    const QString id = runTask(controller().addFolder(std::nullopt, QStringLiteral("/data/a")));
    EXPECT_EQ(conversation(id).folders, QStringList{QStringLiteral("/data/a")});
    int writes = 0;
    // Saving ends in a rename, so counting renames counts writes. The hook takes the place of the
    // real rename and has to do it itself, or nothing would be saved. It is set after the first
    // folder, so making the conversation is not counted.
    ChatStore::setRenameForTesting([&writes](const QString& from, const QString& to) {
        ++writes;
        renameFile(from, to);
    });
    EXPECT_EQ(runTask(controller().addFolder(id, QStringLiteral("/data/a"))), id);
    // The same path again gives no change and no write. After that "/data/b" is the first write
    // and removing "/data/a" the second; removing it once more finds nothing, so the count stays
    // at 2.
    EXPECT_EQ(writes, 0);
    runTask(controller().addFolder(id, QStringLiteral("/data/b")));
    EXPECT_EQ(writes, 1);
    runTask(controller().removeFolder(id, QStringLiteral("/data/a")));
    EXPECT_EQ(conversation(id).folders, QStringList{QStringLiteral("/data/b")});
    runTask(controller().removeFolder(id, QStringLiteral("/data/a")));
    EXPECT_EQ(writes, 2);
}

TEST_F(DeviceControllerSettingsTest, FoldersOfPutTheProjectsFirstAndEachPathOnce) {
    start();
    runTask(controller().createGroup(QStringLiteral("Work")));
    runTask(controller().setProject(QStringLiteral("Work"), {QStringLiteral("A"), QStringLiteral("B")}, QString()));
    // The conversation holds B while it is in no project, so the first answer is its own list, B,
    // C.
    const QString id = runTask(controller().addFolder(std::nullopt, QStringLiteral("B")));
    runTask(controller().addFolder(id, QStringLiteral("C")));
    EXPECT_EQ(controller().foldersOf(conversation(id)), (QStringList{"B", "C"}));
    runTask(controller().moveToGroup(id, QStringLiteral("Work")));
    ASSERT_TRUE(controller().projectOf(conversation(id)));
    // Now the project's A, B come first and the conversation's B, C follow. B appears once, in the
    // project's place.
    EXPECT_EQ(controller().foldersOf(conversation(id)), (QStringList{"A", "B", "C"}));
}

TEST_F(DeviceControllerSettingsTest, SkillsOfSkipsADisabledLocalSkillUntilItIsEnabled) {
    m_tools->skillLibrary = std::vector<Skill>{localSkill(QStringLiteral("notes"), false)};
    start();
    // The library is read apart from the conversations that start() waits for. Without this wait
    // the late list could arrive in the middle of the test.
    ASSERT_TRUE(test::spinUntil([&] { return state().skills.size() == 1; }));
    controller().showHostSkills({hostSkill(QStringLiteral("style"))});
    const QString id = runTask(controller().toggleSkill(std::nullopt, QStringLiteral("notes")));
    runTask(controller().toggleSkill(id, QStringLiteral("host:style")));
    runTask(controller().toggleSkill(id, QStringLiteral("gone")));
    // All three keys are in the conversation, but "notes" is switched off and "gone" is in no
    // library, so one skill is left.
    EXPECT_EQ(keysOf(controller().skillsOf(conversation(id))), QStringList{QStringLiteral("host:style")});

    runTask(controller().setSkillOn(QStringLiteral("notes"), true));
    EXPECT_EQ(m_tools->enabledSet, (std::vector<std::pair<QString, bool>>{{QStringLiteral("notes"), true}}));
    // Enabling asks the tool kit and reads the library again. The conversation was not touched:
    // its key for "notes" was there all along, and comes first because it was toggled first.
    EXPECT_EQ(keysOf(controller().skillsOf(conversation(id))), (QStringList{"notes", "host:style"}));
}

TEST_F(DeviceControllerSettingsTest, ApprovalModeIsForgottenAtRestart) {
    start();
    const QString id = runTask(controller().setApprovalMode(std::nullopt, ToolApprovalMode::auto_));
    EXPECT_EQ(state().approvalModeOf(id), ToolApprovalMode::auto_);
    // The conversation made for the mode is on disk, so the restart finds it. That makes the check
    // below one about the mode alone and not about a lost conversation.
    ASSERT_TRUE(stored(id));
    start(m_vault.another());
    ASSERT_NE(state().conversation(id), nullptr);
    EXPECT_EQ(state().approvalModeOf(id), ToolApprovalMode::manual);
}

TEST_F(DeviceControllerSettingsTest, ImportReloadsTheLibraryAndARefusalReachesTheCallerWithoutReload) {
    start();
    // start() leads to one read of the library. It has to be over before the counter can show
    // whether an import causes another.
    ASSERT_TRUE(test::spinUntil([&] { return m_tools->skillLibraryReads == 1; }));
    m_tools->importRefusal = QStringLiteral("no SKILL.md");
    const auto refused =
        test::failureAs<SkillImportFailure>(controller().importSkill({.zip = QByteArray("PK\x03\x04", 4)}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason(), QStringLiteral("no SKILL.md"));
    // Still one read: the refusal left importSkill as an exception before its reload. The recorded
    // package shows that the tool kit was really asked.
    EXPECT_EQ(m_tools->skillLibraryReads, 1);
    EXPECT_EQ(m_tools->zipsImported.size(), 1u);

    m_tools->importRefusal.reset();
    m_tools->importedSkill = localSkill(QStringLiteral("recipes"), true);
    const Skill imported = runTask(controller().importSkill({.folder = QStringLiteral("/src/recipes")}));
    EXPECT_EQ(imported.id, QStringLiteral("recipes"));
    EXPECT_EQ(m_tools->foldersImported, std::vector<QString>{QStringLiteral("/src/recipes")});
    // importSkill doesn't put the skill in the state itself, so its presence here shows that the
    // library was read again.
    EXPECT_EQ(keysOf(state().skills), QStringList{QStringLiteral("recipes")});
}

// A skill's folder goes only when it lies directly inside the skills folder; a link goes as
// itself and what it points to stays.
TEST_F(DeviceControllerSettingsTest, DeleteSkillRemovesOnlyItsOwnFolderAndNeverALinksTarget) {
    const QString outside = m_vault.path(QStringLiteral("outside"));
    struct Case {
        const char* name;
        QString installed;  // the skill's folder
        QString link;       // when set, `installed` is a link to this folder
        bool deleted;       // the skill's entry is gone
        bool fails;         // the caller gets an error
        QString keptFile;   // a file that must still be there afterwards
    };
    const QString skills = skillsFolder();
    // Deletion compares the cleaned parent with the skills folder. "skills/group/deep" has the
    // parent "skills/group", and "skills/../outside/climb" cleans to "outside/climb", whose parent
    // is "outside"; both are refused with an error. The link's own name lies in the skills folder,
    // so the link may go.
    const Case cases[] = {
        {"its own folder", skills + "/notes", {}, true, false, {}},
        {"a link to a folder elsewhere", skills + "/linked", outside + "/real", true, false,
         outside + "/real/SKILL.md"},
        {"a folder further down", skills + "/group/deep", {}, false, true, skills + "/group/deep/SKILL.md"},
        {"a folder beside the skills folder", outside + "/beside", {}, false, true, outside + "/beside/SKILL.md"},
        {"a path climbing out", skills + "/../outside/climb", {}, false, true, outside + "/climb/SKILL.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the real folder is made: at the installed path itself, or at the place the link
        // points to.
        const QString target = c.link.isEmpty() ? c.installed : c.link;
        ASSERT_TRUE(QDir().mkpath(target));
        putFile(target + "/SKILL.md", std::string("# skill"));
        // In the cases whose files lie elsewhere nothing has made the skills folder yet, and a
        // link can't be created in a folder that doesn't exist.
        QDir().mkpath(skills);
        if (!c.link.isEmpty()) {
            ASSERT_TRUE(QFile::link(c.link, c.installed));
        }
        const Skill skill = localSkill(QStringLiteral("victim"), true, c.installed);
        m_tools->skillLibrary = std::vector<Skill>{skill};
        start();
        ASSERT_TRUE(test::spinUntil([&] { return state().skills.size() == 1; }));

        const std::string failure = test::failureText(controller().deleteSkill(QStringLiteral("victim")));
        EXPECT_EQ(failure != test::kNoFailure, c.fails) << failure;
        const QFileInfo entry(c.installed);
        // exists() follows a link and is false for one with a missing target, so isSymLink() is
        // asked as well: the entry counts as deleted only when the link itself is gone.
        EXPECT_EQ(!entry.exists() && !entry.isSymLink(), c.deleted);
        // The list has to agree with the disk: a refused deletion leaves the skill listed.
        EXPECT_EQ(state().skills.empty(), c.deleted);
        if (!c.keptFile.isEmpty()) {
            EXPECT_TRUE(QFileInfo::exists(c.keptFile));
        }
        // The installed entry goes before the target, so a link is removed as a link. The skills
        // folder is shared by the cases, and leftovers would be in the way of the next one.
        removeTree(c.installed);
        removeTree(target);
    }
}

TEST_F(DeviceControllerSettingsTest, DeleteSkillLeavesHostSkillsAndUnknownIdsAlone) {
    m_tools->skillLibrary = std::vector<Skill>{localSkill(QStringLiteral("notes"), true, skillsFolder() + "/notes")};
    ASSERT_TRUE(QDir().mkpath(skillsFolder() + "/notes"));
    start();
    ASSERT_TRUE(test::spinUntil([&] { return state().skills.size() == 1; }));
    controller().showHostSkills({hostSkill(QStringLiteral("style"))});
    // "style" exists only among the host's skills and deleteSkill searches the local list, so it
    // finds as little as with "missing".
    runTask(controller().deleteSkill(QStringLiteral("style")));
    runTask(controller().deleteSkill(QStringLiteral("missing")));
    EXPECT_TRUE(QFileInfo(skillsFolder() + "/notes").isDir());
    EXPECT_EQ(state().hostSkills.size(), 1u);
    // The one read is the one made at the start. Both calls ended before the reload, and the
    // folder of "notes" is still there.
    EXPECT_EQ(m_tools->skillLibraryReads, 1);
}

// A paired device: the connector reaches the scripted hosts in turn (the last one stays).
class DeviceControllerPromptsTest : public DeviceControllerSettingsTest {
protected:
    void prepare(AppScope& scope) override {
        DeviceConnector connector;
        connector.connect = [this](const ConnectArgs&) {
            // A host is dropped from the queue only while another follows. With two hosts the
            // first connection gets the first one, and later connections get the second.
            auto host = hosts.front();
            if (hosts.size() > 1) hosts.pop_front();
            // `calls` is copied when a connection is opened, so a test that replaces the record
            // has to do it before start().
            return openGated(host, calls);
        };
        // Finds no other address, so a lost host is not looked for elsewhere.
        connector.findHost = [](const FindHostArgs&) -> QCoro::Task<std::optional<std::string>> {
            co_return std::nullopt;
        };
        scope.overrideWithValue(deviceConnectorProvider, std::make_shared<DeviceConnector>(connector));
        scope.overrideWithValue<RemoteTickets>(remoteTicketsProvider, std::make_shared<TicketlessRemote>());
        ASSERT_TRUE(QDir().mkpath(m_vault.chatDirectory()));
        // The pairing is written through the app's own cipher and before the controller exists, so
        // the controller finds it as it loads and starts out paired.
        runTask(
            scope.shared(configCipherProvider)->write(m_vault.realFile(kPairingFile), savedPairing(1).toJson().dump()));
    }

    static std::shared_ptr<ScriptedHostChannel> host() {
        auto channel = std::make_shared<ScriptedHostChannel>();
        channel->calls["host.info"] = ChatAnswer{200, R"({"running":true})"};
        return channel;
    }
    // Counts requests as they reach the connection, whatever became of them: a repeated request
    // counts twice, and one that failed or is still held counts too.
    int asked(const std::string& method) const {
        int count = 0;
        for (const auto& [name, body] : calls->asked) count += name == method ? 1 : 0;
        return count;
    }

    std::deque<std::shared_ptr<ScriptedHostChannel>> hosts{host()};
    std::shared_ptr<HostCalls> calls = std::make_shared<HostCalls>();
};

std::string promptList(const std::vector<std::string>& names) {
    Json list = Json::array();
    for (const std::string& name : names) {
        // Counting from 10 keeps the end of the id at two digits: the first prompt ends in 10 and
        // the second in 11.
        list.push_back({{"id", "p-00000000000000" + std::to_string(10 + list.size())},
                        {"name", name},
                        {"description", ""},
                        {"system", "Be " + name},
                        {"updated_by", "Desk"},
                        {"updated_at", "2026-03-01T09:00:00.000Z"}});
    }
    return Json{{"prompts", list}}.dump();
}

QStringList promptNames(const QList<SharedPrompt>& prompts) {
    QStringList names;
    for (const SharedPrompt& prompt : prompts) names << prompt.name;
    return names;
}

TEST_F(DeviceControllerPromptsTest, PromptChangesListAgainOnlyWhenTheHostTakesThem) {
    enum class Op { saveNew, saveEdit, remove, restore };
    struct Case {
        const char* name;
        Op op;
        const char* method;
        ChatAnswer reply;
        bool result;
        std::string body;
    };
    // Each row pairs an operation with the host's reply and the exact body that must go out. For a
    // new prompt the body has no "id" key; delete and restore send nothing but the id.
    const Case cases[] = {
        {"new prompt taken",
         Op::saveNew,
         "prompts.put",
         {200, "{}"},
         true,
         R"({"name":"Tutor","description":"Teaches","system":"Be patient"})"},
        {"edit of a missing prompt",
         Op::saveEdit,
         "prompts.put",
         {404, R"({"error":"Not found"})"},
         false,
         R"({"id":"p-0000000000000042","name":"Tutor","description":"Teaches","system":"Be patient"})"},
        {"too many prompts",
         Op::saveNew,
         "prompts.put",
         {409, R"({"error":"Too many prompts"})"},
         false,
         R"({"name":"Tutor","description":"Teaches","system":"Be patient"})"},
        {"delete taken", Op::remove, "prompts.delete", {200, R"({"ok":true})"}, true, R"({"id":"p-0000000000000042"})"},
        {"restore without a previous version",
         Op::restore,
         "prompts.restore",
         {409, R"({"error":"No previous version"})"},
         false,
         R"({"id":"p-0000000000000042"})"},
        {"restore taken", Op::restore, "prompts.restore", {200, "{}"}, true, R"({"id":"p-0000000000000042"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host and a new record for each case, put in place before start() connects, so the
        // counts below belong to this case alone.
        hosts = {host()};
        calls = std::make_shared<HostCalls>();
        // The listing is ready in refused cases too. If the controller asked for it after a
        // refusal, "After" would turn up in the state and the checks below would fail.
        hosts.front()->calls["prompts.list"] = ChatAnswer{200, promptList({"After"})};
        hosts.front()->calls[c.method] = c.reply;
        start();
        const QString id = QStringLiteral("p-0000000000000042");
        const QString name = QStringLiteral("Tutor");
        const QString description = QStringLiteral("Teaches");
        const QString system = QStringLiteral("Be patient");
        bool result = false;
        switch (c.op) {
            case Op::saveNew:
                // The empty braces stand for no id, which makes this a new prompt rather than an
                // edit.
                result = runTask(controller().savePrompt({{}, name, description, system}));
                break;
            case Op::saveEdit:
                result = runTask(controller().savePrompt({id, name, description, system}));
                break;
            case Op::remove:
                result = runTask(controller().deletePrompt(id));
                break;
            case Op::restore:
                result = runTask(controller().restorePrompt(id));
                break;
        }
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(asked(c.method), 1);
        for (const auto& [method, body] : calls->asked) {
            if (method == c.method) {
                // Compared as text, so the order of the keys counts as well as their values.
                EXPECT_EQ(body, c.body);
            }
        }
        EXPECT_EQ(asked("prompts.list"), c.result ? 1 : 0);
        // Starting up doesn't read the prompts, so after a refusal the state still says they were
        // not loaded.
        EXPECT_EQ(state().promptsLoaded, c.result);
        EXPECT_EQ(promptNames(state().prompts), c.result ? QStringList{"After"} : QStringList{});
    }
}

TEST_F(DeviceControllerPromptsTest, SavingANewPromptAnswersOnlyAfterTheNewListArrived) {
    hosts.front()->calls["prompts.put"] = ChatAnswer{200, "{}"};
    hosts.front()->calls["prompts.list"] = ChatAnswer{200, promptList({"Old", "New"})};
    // The gate is there before anything is asked, so the listing that follows the save is held
    // back while the save itself goes through.
    calls->gates["prompts.list"] = Completer<void>();
    start();
    auto saving =
        test::startInFlight(controller().savePrompt({{}, QStringLiteral("New"), QString(), QStringLiteral("Be new")}));
    ASSERT_TRUE(test::spinUntil([&] { return asked("prompts.list") == 1; }));
    // At this point the host has taken the prompt and the listing is under way. The save must
    // still be open, or its caller would go on with a list that lacks the new prompt.
    EXPECT_FALSE(saving->done);
    EXPECT_FALSE(state().promptsLoaded);
    calls->gates["prompts.list"].complete();
    ASSERT_TRUE(test::spinUntil([&] { return saving->done; }));
    EXPECT_EQ(saving->value, true);
    EXPECT_EQ(promptNames(state().prompts), (QStringList{"Old", "New"}));
}

TEST_F(DeviceControllerPromptsTest, AListingWithAnErrorStatusIsEmptyAndLoadedAndAFailedOneKeepsTheList) {
    hosts.front()->calls["prompts.list"] = ChatAnswer{200, promptList({"Kept"})};
    start();
    runTask(controller().loadPrompts());
    EXPECT_EQ(promptNames(state().prompts), QStringList{"Kept"});

    // The call now fails without any reply, and loadPrompts leaves before it publishes. The old
    // list stays, and the failure shows in the state's problem.
    hosts.front()->failingMethods["prompts.list"] = "connection:closed";
    runTask(controller().loadPrompts());
    EXPECT_EQ(promptNames(state().prompts), QStringList{"Kept"});
    EXPECT_TRUE(state().promptsLoaded);
    EXPECT_EQ(state().problem, LinkProblem::unreachable);

    hosts.front()->failingMethods.clear();
    hosts.front()->calls["prompts.list"] = ChatAnswer{500, R"({"error":{"message":"Host error"}})"};
    runTask(controller().loadPrompts());
    // An error status is still a reply: its body has no prompts, so an empty list replaces "Kept"
    // and counts as loaded.
    EXPECT_TRUE(state().prompts.isEmpty());
    EXPECT_TRUE(state().promptsLoaded);
}

// The link fails after the request went out: a change the host may have made is not sent
// again, while a listing is.
TEST_F(DeviceControllerPromptsTest, APromptChangeIsNeverResentAfterTheLinkFailedUnderIt) {
    struct Case {
        const char* name;
        std::string method;
        int sentTimes;
    };
    // The expected number covers both hosts together: 1 means the request ended with the lost
    // link, 2 that it was asked again over the next one.
    const Case cases[] = {
        {"save", "prompts.put", 1},
        {"delete", "prompts.delete", 1},
        {"restore", "prompts.restore", 1},
        {"listing", "prompts.list", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lost = host();
        // The first host takes the request and holds it, which leaves the controller unable to
        // know whether the change was made.
        lost->heldMethods.insert(c.method);
        auto next = host();
        // The second host would accept the change. Were it sent again, the count would be 2 and
        // the answer true, so the test can't pass just because a resend failed.
        next->calls[c.method] = ChatAnswer{200, promptList({"Listed"})};
        next->calls["prompts.list"] = ChatAnswer{200, promptList({"Listed"})};
        hosts = {lost, next};
        calls = std::make_shared<HostCalls>();
        start();
        const QString id = QStringLiteral("p-0000000000000042");
        std::shared_ptr<test::InFlight<bool>> change;
        if (c.method == "prompts.put") {
            change =
                test::startInFlight(controller().savePrompt({{}, QStringLiteral("A"), QString(), QStringLiteral("B")}));
        } else if (c.method == "prompts.delete") {
            change = test::startInFlight(controller().deletePrompt(id));
        } else if (c.method == "prompts.restore") {
            change = test::startInFlight(controller().restorePrompt(id));
        }
        std::shared_ptr<test::InFlight<bool>> listing;
        // loadPrompts gives no value, so it is wrapped to fit the same InFlight<bool> as the
        // changes. The controller is passed as an argument, which the coroutine keeps; a capture
        // would go with the temporary lambda.
        if (!change)
            listing = test::startInFlight([](QPointer<DeviceController> controller) -> QCoro::Task<bool> {
                auto loading = controller->loadPrompts();
                co_await std::move(loading);
                co_return true;
            }(m_controller.get()));
        // The link may end only after the request has gone out. Ended earlier, it would test a
        // request that was not sent yet.
        ASSERT_TRUE(test::spinUntil([&] { return asked(c.method) == 1; }));
        lost->endByHost();
        const auto& pending = change ? change : listing;
        ASSERT_TRUE(test::spinUntil([&] { return pending->done; }));
        EXPECT_EQ(asked(c.method), c.sentTimes);
        if (change) {
            // No answer counts as not taken, so the caller hears false and the list is not read,
            // although the host may have made the change.
            EXPECT_EQ(change->value, false);
            EXPECT_EQ(state().problem, LinkProblem::unreachable);
            EXPECT_FALSE(state().promptsLoaded);
        } else {
            EXPECT_EQ(promptNames(state().prompts), QStringList{"Listed"});
        }
    }
}

TEST_F(DeviceControllerPromptsTest, HostSkillsAreReadAndAReplyForAReplacedPairingIsDropped) {
    // Three elements, of which one is a usable skill. The one whose id is a number and the bare
    // text are left out without spoiling the rest of the reply.
    const std::string listing =
        R"({"skills":[{"id":"style","name":"Style","instructions":"Write plainly"},{"id":7},"text"]})";
    hosts.front()->calls["skills.list"] = ChatAnswer{200, listing};
    start();
    runTask(controller().loadHostSkills());
    EXPECT_EQ(keysOf(state().hostSkills), QStringList{"host:style"});

    // Emptied first, so that a skill in the list at the end could come only from the held reply.
    controller().showHostSkills({});
    calls->gates["skills.list"] = Completer<void>();
    auto loading = test::startInFlight([](QPointer<DeviceController> controller) -> QCoro::Task<bool> {
        auto asking = controller->loadHostSkills();
        co_await std::move(asking);
        co_return true;
    }(m_controller.get()));
    // The second request has left under the first pairing, which loadHostSkills noted before it
    // waited. The pairing is then replaced while the reply is held.
    ASSERT_TRUE(test::spinUntil([&] { return asked("skills.list") == 2; }));
    controller().replaceLink(savedPairing(2));  // paired again with the same host: another pairing
    calls->gates["skills.list"].complete();
    ASSERT_TRUE(test::spinUntil([&] { return loading->done; }));
    // The reply itself was good, as the first half of the test shows; it is dropped because the
    // pairing is no longer the one noted.
    EXPECT_TRUE(state().hostSkills.empty());
}

TEST_F(DeviceControllerSettingsTest, HostSkillsAreNotAskedForByAFlavourThatRunsLocally) {
    auto local = std::make_shared<ScriptedHostChannel>();
    // The local channel has a skill to give, so an empty list at the end can't be explained by an
    // empty reply.
    local->calls["skills.list"] = ChatAnswer{200, R"({"skills":[{"id":"a","name":"A","instructions":"I"}]})"};
    start(nullptr, local);
    runTask(controller().loadHostSkills());
    // Nothing at all was asked of the channel: loadHostSkills leaves before it makes a call.
    EXPECT_TRUE(local->askedMethods.empty());
    EXPECT_TRUE(state().hostSkills.empty());
}

}  // namespace
}  // namespace vorblen
