// The chat flavours that run in this process, over a scripted host, the real key vault, the real
// configuration cipher and real files.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/chat/chat_store.h"
#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/config_cipher.h"
#include "app/core/content_folders.h"
#include "app/core/errors.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_chat_controller.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen {
namespace {

using test::runTask;
using test::ScriptedChatController;
using test::ScriptedHostChannel;

// Gives a test its own scope, vault and scripted host, with the controller made later by start().
// A test that needs stored files writes them before that call, so they are present when the
// controller loads.
class LocalFlavourTest : public ::testing::Test {
protected:
    LocalFlavourTest() {
        m_scope = std::make_unique<AppScope>();
        // The replacements are made before start() builds a controller from the scope, so what it
        // reads there comes from the test's vault and directory.
        m_scope->overrideWithValue(keyVaultProvider, m_vault.vault);
        m_scope->overrideWithValue<SecretStore>(secretStoreProvider, m_vault.secrets);
        m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(m_vault.chatDirectory()));
        // The standing answer to "host.info"; tests recognise a successful call by the model name
        // "Tiny Local".
        m_host->calls["host.info"] = ChatAnswer{200, R"({"running":true,"model":"Tiny Local"})"};
    }
    ~LocalFlavourTest() override {
        // The controller goes before the scope it was started with, and both go while m_vault and
        // m_host still exist.
        m_controller.reset();
        m_scope.reset();
    }

    ScriptedChatController& start() {
        m_controller = test::startScriptedChat(*m_scope, folder(), m_host);
        // Loading needs the event loop to run, so the state is polled until it reports loaded.
        // EXPECT is used because ASSERT returns without a value, which a function returning a
        // reference does not allow.
        EXPECT_TRUE(test::spinUntil([&] { return m_controller->state().loaded; }));
        return *m_controller;
    }
    QString folder() const { return m_vault.path(QStringLiteral("local-chat")); }
    void writeConfig(const QString& path, const Json& value) {
        // ASSERT leaves just this helper, not the test that called it. The folder is made first so
        // that the write has somewhere to go.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        runTask(m_scope->read(configCipherProvider).write(path, value.dump()));
    }

    test::ChatVault m_vault;
    std::unique_ptr<AppScope> m_scope;
    std::shared_ptr<ScriptedHostChannel> m_host = std::make_shared<ScriptedHostChannel>();
    std::shared_ptr<ScriptedChatController> m_controller;
};

TEST_F(LocalFlavourTest, TheChannelIsMadeOnceOnFirstNeedAndTheFlavourIsConnectedAtOnce) {
    ScriptedChatController& controller = start();
    // Loading alone must not make a channel; the count moves with the first call that needs one.
    EXPECT_EQ(controller.channelsMade(), 0);
    EXPECT_EQ(controller.state().status, LinkStatus::idle);

    runTask(controller.connect());
    EXPECT_EQ(controller.channelsMade(), 1);
    EXPECT_EQ(controller.state().status, LinkStatus::connected);
    EXPECT_FALSE(controller.state().problem.has_value());
    // A host call goes to the flavour's channel, and its answer reaches the state.
    ASSERT_TRUE(controller.state().info.has_value());
    EXPECT_EQ(controller.state().info->model, QStringLiteral("Tiny Local"));
    EXPECT_EQ(m_host->askedMethods, (std::vector<std::string>{"host.info"}));

    // Both calls ask the host again, which takes the number of questions from 1 to 3, while the
    // channel count stays at 1.
    runTask(controller.refreshInfo());
    runTask(controller.connect());
    EXPECT_EQ(controller.channelsMade(), 1);
    EXPECT_EQ(m_host->askedMethods.size(), 3u);
    // No link of its own: no figures of one.
    EXPECT_FALSE(controller.encryptionLayers().has_value());
    EXPECT_FALSE(controller.connectedAddress().has_value());
}

TEST_F(LocalFlavourTest, AFailedHostCallShowsItsProblemAndALostChannelIsMadeAgain) {
    ScriptedChatController& controller = start();
    // A refusal leaves the channel in place.
    m_host->failingMethods["host.info"] = "refused:unavailable";
    // There is no connect() before this, so the refresh itself has to make the first channel.
    runTask(controller.refreshInfo());
    EXPECT_EQ(controller.state().problem, LinkProblem::notRunning);
    EXPECT_EQ(controller.channelsMade(), 1);

    // A lost channel is dropped, and the call asks once more on a new one.
    m_host->failingMethods["host.info"] = "connection:closed";
    runTask(controller.refreshInfo());
    EXPECT_EQ(controller.state().problem, LinkProblem::unreachable);
    // The refusal asked once on channel one. This refresh asked on channel one, lost it, and asked
    // again on channel two: two channels and three questions. The second loss ends the attempt,
    // with no third try.
    EXPECT_EQ(controller.channelsMade(), 2);
    EXPECT_EQ(m_host->askedMethods.size(), 3u);
    EXPECT_FALSE(controller.state().info.has_value());

    // Removing the failure is enough for recovery: the next refresh gets the standing answer
    // without a connect() in between.
    m_host->failingMethods.clear();
    runTask(controller.refreshInfo());
    ASSERT_TRUE(controller.state().info.has_value());
    EXPECT_EQ(controller.state().info->model, QStringLiteral("Tiny Local"));
}

TEST_F(LocalFlavourTest, APairingFileIsNeverReadAndLiveTextIsAlwaysOn) {
    // A complete pairing with a well-formed key, so that reading the file would give a link
    // visibly different from localLink().
    const HostLink stored{QStringLiteral("192.168.1.20:18251"), QString(64, QLatin1Char('c')), QStringLiteral("Desk"),
                          ChatTime(QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC))};
    writeConfig(QDir(folder()).filePath(kPairingFile), stored.toJson());
    // live_text is stored as the opposite of what is expected, so the check shows the stored value
    // being overruled. web_access is true to show that the same file was read at all.
    writeConfig(QDir(folder()).filePath(kChatSettingsFile),
                Json{{"version", 1}, {"live_text", false}, {"web_access", true}});

    ScriptedChatController& controller = start();
    EXPECT_EQ(controller.state().link, DeviceController::localLink());
    EXPECT_TRUE(controller.state().liveText);
    EXPECT_TRUE(controller.state().webAccess);  // the rest of the settings file counts
}

TEST_F(LocalFlavourTest, ConversationsLiveInTheFlavoursOwnFolder) {
    ScriptedChatController& controller = start();
    const QString id = runTask(controller.newConversation());
    runTask(controller.renameConversation(id, QStringLiteral("Notes")));
    // The same file name is looked for in two places, so a conversation written to the vault's own
    // location as well would be noticed.
    EXPECT_TRUE(QFile::exists(QDir(folder()).filePath(ChatStore::conversationName(id))));
    EXPECT_FALSE(QFile::exists(m_vault.realFile(ChatStore::conversationName(id))));
}

}  // namespace
}  // namespace vorblen
