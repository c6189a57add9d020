// The external API source against the real llama-server, reached under a name that only the
// source's own lookup knows, with the engine's key as the source's key; and the chat flavour that
// holds such a source chatting with a host's local API (the host serving the same engine).
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/chat_store.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/core/device_chat_forwarder.h"
#include "app/engine/llama_server_process.h"
#include "app/host/device_chat_forward.h"
#include "app/phone/api_channel.h"
#include "app/phone/api_chat_controller.h"
#include "app/phone/api_source_controller.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/served_engine.h"
#include "tests/support/serving_engines.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::runTask;

// The engine is started under this alias, so the same text must come back in the checked model
// list and in the "model" member of each reply.
const QString kAlias = QStringLiteral("m-0123456789abcdef");

// Any name but the engine's fails like an unknown host, so the source cannot get through by
// looking up something else.
QCoro::Task<QList<QHostAddress>> engineLookup(QString host) {
    if (host == QLatin1String("engine.test")) co_return QList<QHostAddress>{QHostAddress::LocalHost};
    throw SocketError(QStringLiteral("Failed host lookup: ") + host);
}

// The key is tried wrong and then right against the same running engine. After that, chats go
// through the channel and the real forwarder to the address the check has used.
TEST(ApiSourceRealEngine, ChecksAndChatsThroughTheForwarder) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    LlamaServerProcess process;
    const EngineSession served = runTask(process.start(4096, QString::fromStdString(engine.server), kAlias,
                                                       QString::fromStdString(engine.model), test::oneThread()),
                                         120s);
    QTemporaryDir folder;
    auto controller = std::make_shared<ApiSourceController>(
        ApiSourceDeps{.filePath = folder.filePath(QStringLiteral("api-source.json")),
                      .secrets = std::make_shared<test::MemorySecretStore>(),
                      .lookup = &engineLookup});
    // Typed without scheme or path, so the check reaches the engine only if saving has completed
    // the address.
    const QString typed = QStringLiteral("engine.test:%1").arg(served.port);
    // Saving does not try the key: it succeeds with a wrong one, and only the check finds the
    // engine refusing it.
    EXPECT_TRUE(runTask(controller->save(typed, QStringLiteral("wrong-key"))));
    runTask(controller->check(), 60s);
    EXPECT_EQ(controller->state().problem, ApiProblem::unauthorized);

    EXPECT_TRUE(runTask(controller->save(typed, served.token)));
    runTask(controller->check(), 60s);
    EXPECT_EQ(controller->state().problem, std::nullopt);
    // No model is chosen in this test. The source is ready because the model falls back to the
    // first listed one, and the chats below rely on that.
    EXPECT_EQ(controller->state().models, QStringList{kAlias});
    EXPECT_TRUE(controller->state().ready());

    ApiChannel channel(controller, &engineLookup, hostDeviceChatForwarder());
    // The small token limit keeps each of the two replies short.
    const std::string body = R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":8})";
    // Both ways must end with the same kind of complete answer; they differ only in whether pieces
    // arrive before it.
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "whole");
        std::string pieces;
        ChatProgress progress;
        progress.onPieces = [&pieces](const std::string& content, const std::string&) { pieces += content; };
        auto stream = channel.chatStream(body, live);
        const ChatAnswer answer = runTask(collectChatAnswer(std::move(stream), progress), 60s);
        EXPECT_EQ(answer.status, 200) << answer.text;
        const Json reply = Json::parse(answer.text, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << answer.text;
        EXPECT_EQ(reply["model"], kAlias.toStdString());
        EXPECT_TRUE(reply["choices"][0]["message"]["content"].is_string());
        if (live) {
            // The pieces joined in order must equal the final text, so none may be lost, repeated
            // or swapped.
            EXPECT_EQ(pieces, reply["choices"][0]["message"]["content"].get<std::string>());
        } else {
            EXPECT_TRUE(pieces.empty());
        }
    }
    runTask(process.stop());
}

const QString kHostApiKey = QStringLiteral("vb-api-flavour-e2e-key");

// Starts a host serving the engine with its local API guarded by the key above. That API is the
// server which the phone's source is pointed at.
struct ServedApi : test::ServedEngine {
    explicit ServedApi(const test::RealEngine& engine) : ServedEngine(engine) {
        serve({.load = test::loadOnOneThread, .localApiKey = kHostApiKey});
    }
};

class ApiChatRealHost : public test::RealEngineSuite<ServedApi> {};

// The flavour a phone without a paired host uses: its source is the host's local API, its chats
// go through ApiChannel and are kept in a chat folder of its own.
TEST_F(ApiChatRealHost, TheApiFlavourChatsWithTheHostsLocalApiAndKeepsTheReplyInItsOwnFolder) {
    // Everything below connects to this API, so the test stops here if it is not running.
    ASSERT_TRUE(s_served->host().state().localApiRunning);
    const int apiPort = s_served->host().state().settings->localApiPort;
    test::ChatVault vault;
    AppScope scope;
    // The overrides come before the first controller is read, because the controllers are built
    // from these stores, paths and forwarder. The API chats get a folder apart from the device
    // directory, so the end of the test can tell where the conversation was written.
    scope.overrideWithValue(keyVaultProvider, vault.vault);
    scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
    scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
    const QString chatFolder = vault.path(QStringLiteral("api-chat"));
    scope.overrideWithValue(apiChatDirectoryProvider, std::make_shared<QString>(chatFolder));
    scope.overrideWithValue(apiSourceFileProvider,
                            std::make_shared<QString>(vault.path(QStringLiteral("api-source.json"))));
    scope.overrideWithValue(deviceChatForwarderProvider,
                            std::make_shared<DeviceChatForwarder>(hostDeviceChatForwarder()));

    ApiSourceController& source = scope.read(apiSourceControllerProvider);
    // The save would wait for the load by itself; waiting here keeps the steps that follow to one
    // thing at a time.
    runTask(source.loadedForTesting());
    ASSERT_TRUE(runTask(source.save(QStringLiteral("127.0.0.1:%1").arg(apiPort), kHostApiKey)));
    runTask(source.check(), 60s);
    ASSERT_EQ(source.state().problem, std::nullopt);
    ASSERT_TRUE(source.state().ready());

    auto chat = scope.shared(apiChatControllerProvider);
    ASSERT_TRUE(test::spinUntil([&] { return chat->state().loaded; }));
    int shown = 0;
    QString id;
    // The handler holds id by reference because the conversation is created only later. It counts
    // the changes at which that conversation has some live text, which is how the test knows that
    // the reply was visible before it was complete.
    QObject::connect(chat.get(), &NotifierBase::changed, chat.get(), [&] {
        const auto live = chat->state().live.find(id);
        if (live != chat->state().live.end() && !live->second.text.isEmpty()) ++shown;
    });
    runTask(chat->connect());
    EXPECT_EQ(chat->state().status, LinkStatus::connected);
    id = runTask(chat->newConversation());
    // Caps the reply so that it ends well within the time allowed for sending.
    runTask(chat->setSettings(id, {.maxTokens = 64}));
    runTask(chat->send(id, QStringLiteral("Tell me a story.")), 120s);

    const Conversation* asked = chat->state().conversation(id);
    ASSERT_NE(asked, nullptr);
    // The question and its reply, and nothing else.
    ASSERT_EQ(asked->messages.size(), 2u);
    EXPECT_EQ(asked->messages[1].role, QStringLiteral("assistant"));
    EXPECT_FALSE(asked->messages[1].text.isEmpty());
    EXPECT_GT(shown, 0) << "the reply was not shown as it came";
    EXPECT_TRUE(chat->state().failed.empty());
    // The file must be in the API folder and, by the next line, absent from the folder for chats
    // with a paired host.
    EXPECT_TRUE(QFile::exists(QDir(chatFolder).filePath(ChatStore::conversationName(id))));
    EXPECT_FALSE(QFile::exists(vault.realFile(ChatStore::conversationName(id))));
    // The change handler refers to locals of this test, so the controller is shut down while they
    // still exist.
    chat->dispose();
}

}  // namespace
}  // namespace vorblen
