// The chats with the external API source and with the phone's engine, through their providers,
// over the real key vault, their real channels and real files.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include "app/chat/chat_store.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/phone/api_chat_controller.h"
#include "app/phone/api_source_controller.h"
#include "app/phone/phone_chat_controller.h"
#include "app/phone/phone_engine.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// One chat flavour: the provider of its folder and a function that gets its controller from a
// scope as the common base type. This lets the same test bodies run over both. The provider is
// held by pointer, which stays valid because the providers are namespace-level constants.
struct FlavourCase {
    const char* name;
    const Provider<QString>* folderProvider;
    std::function<std::shared_ptr<DeviceController>(AppScope&)> read;
};
// Names the case in the test list.
void PrintTo(const FlavourCase& flavour, std::ostream* out) {
    *out << flavour.name;
}

// Holds a scope whose stores and folders all lie in one test vault. The vault is declared first
// and so is destroyed last, after the controller and the scope that use it.
class ChatFlavoursTest : public ::testing::TestWithParam<FlavourCase> {
protected:
    ChatFlavoursTest() {
        m_scope = std::make_unique<AppScope>();
        configure();
    }
    // Kept apart from the constructor so that a test can set up a second scope with the same
    // paths, which then finds the files of the first.
    void configure() {
        m_scope->overrideWithValue(keyVaultProvider, m_vault.vault);
        m_scope->overrideWithValue<SecretStore>(secretStoreProvider, m_vault.secrets);
        m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(m_vault.chatDirectory()));
        m_scope->overrideWithValue(apiChatDirectoryProvider,
                                   std::make_shared<QString>(m_vault.path(QStringLiteral("api-chat"))));
        m_scope->overrideWithValue(phoneChatDirectoryProvider,
                                   std::make_shared<QString>(m_vault.path(QStringLiteral("phone-chat"))));
        m_scope->overrideWithValue(apiSourceFileProvider,
                                   std::make_shared<QString>(m_vault.path(QStringLiteral("support/api-source.json"))));
        m_scope->overrideWithValue(phoneModelFolderProvider,
                                   std::make_shared<QString>(m_vault.path(QStringLiteral("local_models"))));
    }
    // The controller is disposed and released before the scope it was built from goes away.
    ~ChatFlavoursTest() override {
        if (m_controller) m_controller->dispose();
        m_controller.reset();
        m_scope.reset();
    }

    test::ChatVault m_vault;
    std::unique_ptr<AppScope> m_scope;
    std::shared_ptr<DeviceController> m_controller;
};

TEST_P(ChatFlavoursTest, RunsLocallyOverItsOwnChannelInItsOwnFolder) {
    m_controller = GetParam().read(*m_scope);
    DeviceController& controller = *m_controller;
    // Loading goes on after the controller has been handed out, so the loop has to turn until it
    // is done.
    ASSERT_TRUE(test::spinUntil([&] { return controller.state().loaded; }));
    EXPECT_EQ(controller.state().link, DeviceController::localLink());
    EXPECT_TRUE(controller.state().liveText);

    runTask(controller.connect());
    EXPECT_EQ(controller.state().status, LinkStatus::connected);
    EXPECT_FALSE(controller.state().problem.has_value());
    // Nothing is served here: the channel says so.
    ASSERT_TRUE(controller.state().info.has_value());
    // The link counts as connected although no model runs: the two are reported separately.
    EXPECT_FALSE(controller.state().info->running);

    const QString id = runTask(controller.newConversation());
    runTask(controller.renameConversation(id, QStringLiteral("Notes")));
    // Read through the flavour's own provider, so one check serves both folders.
    const QString folder = m_scope->read(*GetParam().folderProvider);
    EXPECT_TRUE(QFile::exists(QDir(folder).filePath(ChatStore::conversationName(id))));
    EXPECT_FALSE(QFile::exists(m_vault.realFile(ChatStore::conversationName(id))));
}

// The chat folder does not exist yet on a first start: a chat begun while the controller still
// reads it stays in the list, is the current one, and is there once after a restart.
TEST_P(ChatFlavoursTest, KeepsAChatBegunWhileItsFreshFolderIsRead) {
    const QString folder = m_scope->read(*GetParam().folderProvider);
    // The test is about a first start, so it stops if something has already created the folder.
    ASSERT_FALSE(QFileInfo::exists(folder));
    m_controller = GetParam().read(*m_scope);
    DeviceController& controller = *m_controller;
    // If loading were over by now, the new chat could no longer overlap with it and the test would
    // check nothing.
    ASSERT_FALSE(controller.state().loaded);
    const QString id = runTask(controller.newConversation());
    ASSERT_TRUE(test::spinUntil([&] { return controller.state().loaded; }));
    // A folder that does not exist yet counts as an empty one, not as a storage failure.
    EXPECT_FALSE(controller.state().storageError);
    EXPECT_EQ(controller.state().current, id);
    EXPECT_NE(controller.state().conversation(id), nullptr) << "the new chat left the list";
    // The chat may be known from memory and also be found on disk by the load; it must be listed
    // once all the same.
    EXPECT_EQ(controller.state().conversations.size(), 1U);
    EXPECT_TRUE(QFile::exists(QDir(folder).filePath(ChatStore::conversationName(id))));

    // The restart: controller and scope go in the same order as in the destructor, and a new scope
    // is set up over the same vault. The list checked below can therefore come only from the
    // files.
    m_controller->dispose();
    m_controller.reset();
    m_scope = std::make_unique<AppScope>();
    configure();
    m_controller = GetParam().read(*m_scope);
    ASSERT_TRUE(test::spinUntil([&] { return m_controller->state().loaded; }));
    ASSERT_EQ(m_controller->state().conversations.size(), 1U);
    EXPECT_EQ(m_controller->state().conversations.front().id, id);
}

INSTANTIATE_TEST_SUITE_P(Flavours, ChatFlavoursTest,
                         ::testing::Values(FlavourCase{"Api", &apiChatDirectoryProvider,
                                                       [](AppScope& scope) {
                                                           // The cast to the base class shares ownership with
                                                           // the scope's pointer, so the fixture's copy keeps
                                                           // the controller alive.
                                                           return std::static_pointer_cast<DeviceController>(
                                                               scope.shared(apiChatControllerProvider));
                                                       }},
                                           FlavourCase{"Phone", &phoneChatDirectoryProvider,
                                                       [](AppScope& scope) {
                                                           return std::static_pointer_cast<DeviceController>(
                                                               scope.shared(phoneChatControllerProvider));
                                                       }}),
                         [](const ::testing::TestParamInfo<FlavourCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique, so a new flavour must be named
                             // accordingly.
                             return std::string(info.param.name);
                         });

// A scope without overrides gives the defaults, and both flavours must be off in them.
TEST(ChatFlavoursOnTheDesktop, AreNotOffered) {
    AppScope scope;
    EXPECT_FALSE(scope.read(apiSourceAvailableProvider));
    EXPECT_FALSE(scope.read(phoneLocalAvailableProvider));
}

}  // namespace
}  // namespace vorblen
