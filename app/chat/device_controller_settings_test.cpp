// The controller's conversation settings, switches, folders and skills over the real key vault,
// real files and a scripted tool kit.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/storage.h"
#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"
#include "tests/support/file_bytes.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_chat_tools.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using test::fileBytes;
using test::putFile;
using test::runTask;

// Lets a test put host skills in the state as a listing would.
class SettingsTestController : public DeviceController {
public:
    using DeviceController::DeviceController;
    void showHostSkills(std::vector<Skill> skills) {
        DeviceState next = state();
        next.hostSkills = std::move(skills);
        setState(std::move(next));
    }
};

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
    skill.fromHost = true;
    return skill;
}

Json jsonList(const QStringList& texts) {
    Json list = Json::array();
    for (const QString& text : texts) list.push_back(text.toStdString());
    return list;
}

QStringList keysOf(const std::vector<Skill>& skills) {
    QStringList keys;
    for (const Skill& skill : skills) keys << skill.key();
    return keys;
}

class DeviceControllerSettingsTest : public ::testing::Test {
protected:
    DeviceControllerSettingsTest() : m_tools(std::make_shared<ToolScript>()) {
        m_tools->skillLibrary = std::vector<Skill>{};
        m_tools->skillsFolder = skillsFolder();
    }
    ~DeviceControllerSettingsTest() override {
        m_controller.reset();
        m_scope.reset();
        ChatStore::setRenameForTesting(nullptr);
    }

    SettingsTestController& start(std::shared_ptr<KeyVault> vault = nullptr) {
        m_controller.reset();
        m_scope = std::make_unique<AppScope>();
        m_scope->overrideWithValue(keyVaultProvider, vault ? vault : m_vault.vault);
        m_scope->overrideWithValue<SecretStore>(secretStoreProvider, m_vault.secrets);
        m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(m_vault.chatDirectory()));
        m_scope->overrideWithValue(chatToolKitProvider, std::make_shared<ChatToolKit>(scriptedChatTools(m_tools)));
        m_scope->overrideWith(deviceControllerProvider, [](AppScope& scope) {
            auto controller = std::make_shared<SettingsTestController>(scope);
            controller->build();
            return std::static_pointer_cast<DeviceController>(controller);
        });
        m_controller = std::static_pointer_cast<SettingsTestController>(m_scope->shared(deviceControllerProvider));
        EXPECT_TRUE(test::spinUntil([&] { return m_controller->state().loaded; }));
        return *m_controller;
    }
    SettingsTestController& controller() { return *m_controller; }
    const DeviceState& state() { return m_controller->state(); }
    const Conversation& conversation(const QString& id) {
        const Conversation* found = state().conversation(id);
        EXPECT_NE(found, nullptr) << id.toStdString();
        static const Conversation none;
        return found ? *found : none;
    }

    QString skillsFolder() const { return m_vault.path(QStringLiteral("skills")); }
    std::optional<Json> stored(const QString& id) {
        const auto bytes = fileBytes(m_vault.realFile(ChatStore::conversationName(id)));
        if (!bytes || sealedFileVersion(*bytes) != 2) return std::nullopt;
        const std::string key = m_vault.contentKey();
        const std::string label = (QStringLiteral("conversation/") + id).toStdString();
        return Json::parse(openFile({.key = key, .label = label, .sealed = *bytes}));
    }
    // A conversation as the store holds it, with extra stored fields.
    QString plant(const Json& fields) {
        const QString id = QStringLiteral("c-00000000000000d1");
        Json value = {{"version", 1}, {"id", id.toStdString()}, {"created_at", "2026-01-02T03:04:05.000Z"}};
        for (const auto& [key, field] : fields.items()) value[key] = field;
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
    EXPECT_FALSE(saved->contains("web"));
    EXPECT_EQ(state().conversations.size(), 1u);
}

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
    const Case cases[] = {
        {"mcp twice is as before", false, {"fs"}, 2, {"fs"}},
        {"mcp held twice loses both", false, {"web", "x", "web"}, 1, {"x"}},
        {"mcp appended", false, {"x"}, 1, {"x", "web"}},
        {"skill twice is as before", true, {}, 2, {}},
        {"skill held twice loses both", true, {"web", "host:web", "web"}, 1, {"host:web"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
        start(m_vault.another());
        EXPECT_EQ(c.skills ? conversation(id).skills : conversation(id).mcp, c.after);
    }
}

TEST_F(DeviceControllerSettingsTest, AddingAFolderTheConversationHasWritesNothing) {
    start();
    const QString id = runTask(controller().addFolder(std::nullopt, QStringLiteral("/data/a")));
    EXPECT_EQ(conversation(id).folders, QStringList{QStringLiteral("/data/a")});
    int writes = 0;
    ChatStore::setRenameForTesting([&writes](const QString& from, const QString& to) {
        ++writes;
        renameFile(from, to);
    });
    EXPECT_EQ(runTask(controller().addFolder(id, QStringLiteral("/data/a"))), id);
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
    const QString id = runTask(controller().addFolder(std::nullopt, QStringLiteral("B")));
    runTask(controller().addFolder(id, QStringLiteral("C")));
    EXPECT_EQ(controller().foldersOf(conversation(id)), (QStringList{"B", "C"}));
    runTask(controller().moveToGroup(id, QStringLiteral("Work")));
    ASSERT_TRUE(controller().projectOf(conversation(id)));
    EXPECT_EQ(controller().foldersOf(conversation(id)), (QStringList{"A", "B", "C"}));
}

TEST_F(DeviceControllerSettingsTest, SkillsOfSkipsADisabledLocalSkillUntilItIsEnabled) {
    m_tools->skillLibrary = std::vector<Skill>{localSkill(QStringLiteral("notes"), false)};
    start();
    ASSERT_TRUE(test::spinUntil([&] { return state().skills.size() == 1; }));
    controller().showHostSkills({hostSkill(QStringLiteral("style"))});
    const QString id = runTask(controller().toggleSkill(std::nullopt, QStringLiteral("notes")));
    runTask(controller().toggleSkill(id, QStringLiteral("host:style")));
    runTask(controller().toggleSkill(id, QStringLiteral("gone")));
    EXPECT_EQ(keysOf(controller().skillsOf(conversation(id))), QStringList{QStringLiteral("host:style")});

    runTask(controller().setSkillOn(QStringLiteral("notes"), true));
    EXPECT_EQ(m_tools->enabledSet, (std::vector<std::pair<QString, bool>>{{QStringLiteral("notes"), true}}));
    EXPECT_EQ(keysOf(controller().skillsOf(conversation(id))), (QStringList{"notes", "host:style"}));
}

TEST_F(DeviceControllerSettingsTest, ApprovalModeIsForgottenAtRestart) {
    start();
    const QString id = runTask(controller().setApprovalMode(std::nullopt, ToolApprovalMode::auto_));
    EXPECT_EQ(state().approvalModeOf(id), ToolApprovalMode::auto_);
    ASSERT_TRUE(stored(id));
    start(m_vault.another());
    ASSERT_NE(state().conversation(id), nullptr);
    EXPECT_EQ(state().approvalModeOf(id), ToolApprovalMode::manual);
}

TEST_F(DeviceControllerSettingsTest, ImportReloadsTheLibraryAndARefusalReachesTheCallerWithoutReload) {
    start();
    ASSERT_TRUE(test::spinUntil([&] { return m_tools->skillLibraryReads == 1; }));
    m_tools->importRefusal = QStringLiteral("no SKILL.md");
    const auto refused = test::failureAs<SkillImportFailure>(
        controller().importSkill({.zip = QByteArray("PK\x03\x04", 4)}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason(), QStringLiteral("no SKILL.md"));
    EXPECT_EQ(m_tools->skillLibraryReads, 1);
    EXPECT_EQ(m_tools->zipsImported.size(), 1u);

    m_tools->importRefusal.reset();
    m_tools->importedSkill = localSkill(QStringLiteral("recipes"), true);
    const Skill imported = runTask(controller().importSkill({.folder = QStringLiteral("/src/recipes")}));
    EXPECT_EQ(imported.id, QStringLiteral("recipes"));
    EXPECT_EQ(m_tools->foldersImported, std::vector<QString>{QStringLiteral("/src/recipes")});
    EXPECT_EQ(keysOf(state().skills), QStringList{QStringLiteral("recipes")});
}

// A skill's folder goes only when it lies directly inside the skills folder; a link goes as
// itself and what it points to stays.
TEST_F(DeviceControllerSettingsTest, DeleteSkillRemovesOnlyItsOwnFolderAndNeverALinksTarget) {
    const QString outside = m_vault.path(QStringLiteral("outside"));
    struct Case {
        const char* name;
        QString installed;    // the skill's folder
        QString link;         // when set, `installed` is a link to this folder
        bool deleted;         // the skill's entry is gone
        bool fails;           // the caller gets an error
        QString keptFile;     // a file that must still be there afterwards
    };
    const QString skills = skillsFolder();
    const Case cases[] = {
        {"its own folder", skills + "/notes", {}, true, false, {}},
        {"a link to a folder elsewhere", skills + "/linked", outside + "/real", true, false, outside + "/real/SKILL.md"},
        {"a folder further down", skills + "/group/deep", {}, false, true, skills + "/group/deep/SKILL.md"},
        {"a folder beside the skills folder", outside + "/beside", {}, false, true, outside + "/beside/SKILL.md"},
        {"a path climbing out", skills + "/../outside/climb", {}, false, true, outside + "/climb/SKILL.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = c.link.isEmpty() ? c.installed : c.link;
        ASSERT_TRUE(QDir().mkpath(target));
        putFile(target + "/SKILL.md", std::string("# skill"));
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
        EXPECT_EQ(!entry.exists() && !entry.isSymLink(), c.deleted);
        EXPECT_EQ(state().skills.empty(), c.deleted);
        if (!c.keptFile.isEmpty()) {
            EXPECT_TRUE(QFileInfo::exists(c.keptFile));
        }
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
    runTask(controller().deleteSkill(QStringLiteral("style")));
    runTask(controller().deleteSkill(QStringLiteral("missing")));
    EXPECT_TRUE(QFileInfo(skillsFolder() + "/notes").isDir());
    EXPECT_EQ(state().hostSkills.size(), 1u);
    EXPECT_EQ(m_tools->skillLibraryReads, 1);
}

}  // namespace
}  // namespace vorblen
