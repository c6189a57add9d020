// The host's own chat on the real llama-server with the tiny model that scripts/engine builds:
// a host controller serving it, the real LAN controller and native host server in the same
// scope, a device in a process of its own (tests/support/device_peer) beside the host chat, and
// the host chat's calls and chats over its local channel. One engine serves the whole suite.
#include <QDir>
#include <QFile>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat_store.h"
#include "app/core/async/detach.h"
#include "app/core/content_folders.h"
#include "app/core/discovery_port.h"
#include "app/core/hex.h"
#include "app/host/engine_controller.h"
#include "app/host/host_store.h"
#include "app/host/images/image_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/local_chat_controller.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/fake_image_host.h"
#include "tests/support/file_bytes.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/real_engine.h"
#include "tests/support/real_native_lib.h"
#include "tests/support/served_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;
using Json = nlohmann::ordered_json;

// Differs from the host chat's slot 0, so the engine's slot list shows whose chat ran.
constexpr int kPeerSlot = 4;

// The suite's host: two copies of the tiny model (the first served with one thread, as on a
// two-core machine), the LAN on a loopback port with the peer paired on its slot, and the host
// chat's files beside the host's.
struct HostChatServed : test::ServedEngine {
    // Prepares the host in a fixed order: overrides, the paired device on disk, the served engine,
    // then the LAN. Trouble on the way ends up in failure instead of an exception, and the first
    // cause is kept.
    explicit HostChatServed(const test::RealEngine& engine) : ServedEngine(engine) {
        test::initRealNativeLib();
        AppScope& scope = *harness.scope;
        const QDir dir(harness.dir.path());
        scope.overrideWithValue(lanBindProvider, std::make_shared<LanBind>([](int port) {
                                    return QStringLiteral("127.0.0.1:%1").arg(port);
                                }));
        scope.overrideWithValue(discoveryPortProvider, std::make_shared<uint16_t>(0));
        // No display adapter is asked: the engine runs on the processor here.
        scope.overrideWithValue(gpuVendorsProvider, std::make_shared<GpuVendors>());
        scope.overrideWithValue(imageHostProvider, std::static_pointer_cast<ImageHost>(images));
        scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>());
        scope.overrideWithValue(localChatDirectoryProvider, std::make_shared<QString>(dir.filePath("host-chat")));
        scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(dir.filePath("device")));
        scope.overrideWith(keyVaultProvider, [this](AppScope&) {
            KeyVault::Services services;
            services.secrets = vaultSecrets;
            services.directory = harness.dir.filePath(QStringLiteral("security"));
            services.passwordIterations = 2;
            services.content = std::make_shared<ContentStore>(inertContentStore());
            services.methods = std::make_shared<UnlockMethods>();
            return std::make_shared<KeyVault>(std::move(services));
        });
        // The peer gives its key as hex text, while the stored device holds the raw bytes: "ab01"
        // becomes two bytes.
        const std::string peerKey = QByteArray::fromHex(QByteArray::fromStdString(peer.key())).toStdString();
        // Saved before anything is served, so the peer is already known when the host and its LAN
        // start.
        runTask(
            HostStore(harness.dir.path(), harness.cipher)
                .saveDevices({PairedDevice{peerKey, QStringLiteral("Peer"), QDateTime::currentDateTime(), kPeerSlot}}));
        HostSettings settings;
        settings.lanEnabled = true;
        // A port found free at run time, so that the suite does not collide with another host on
        // the same machine.
        settings.lanPort = test::freeUdpPort();
        serve({.chatModels = {QStringLiteral("tiny-a"), QStringLiteral("tiny-b")},
               .load =
                   [](LoadOptions& load) {
                       load.threads = 1;
                       load.batchThreads = 1;
                   },
               .settings = settings});
        // Without a served engine the LAN is not tried, as a second error would hide this one.
        if (!failure.isEmpty()) return;
        try {
            runTask(scope.read(lanControllerProvider).initializedForTesting());
            // Initialization may finish without throwing and still leave the LAN down, so the
            // state is checked as well.
            if (!scope.read(lanControllerProvider).state().running) failure = QStringLiteral("the LAN did not start");
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
    }
    // Runs before the base class takes the engine away. The host chat goes first, because its
    // channel leads into the LAN controller. The isBuilt() checks avoid making a controller just
    // to end it, and the catch is needed since an exception that leaves a destructor ends the
    // program.
    ~HostChatServed() override {
        AppScope& scope = *harness.scope;
        if (scope.isBuilt(localChatControllerProvider)) scope.read(localChatControllerProvider).dispose();
        if (scope.isBuilt(lanControllerProvider)) {
            try {
                runTask(scope.read(lanControllerProvider).setEnabled(false));
            } catch (const std::exception&) {
                // Disposal still shuts the server down.
            }
        }
    }

    std::shared_ptr<test::FakeImageHost> images = std::make_shared<test::FakeImageHost>();
    std::shared_ptr<test::MemorySecretStore> vaultSecrets = std::make_shared<test::MemorySecretStore>();
    test::DevicePeer peer;
};

// The tests share one served host through s_served, so a test that changes settings, the running
// model or the peer's connections has to put them back for the next one.
class LocalChatRealEngine : public test::RealEngineSuite<HostChatServed> {
protected:
    AppScope& scope() { return s_served->scope(); }
    LanController& lan() { return scope().read(lanControllerProvider); }
    LocalChatController& chat() {
        LocalChatController& controller = scope().read(localChatControllerProvider);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(spinUntil([&] { return controller.state().loaded; }));
        return controller;
    }
    // Read anew on each call, since a model switch may replace the session. Valid only while a
    // model is served.
    EngineSession session() { return *s_served->host().session(); }
    QString chatFolder() { return scope().read(localChatDirectoryProvider); }
    QString deviceFolder() { return scope().read(deviceDirectoryProvider); }

    // A new conversation whose replies stay short.
    QString shortConversation(LocalChatController& controller, int tokens = 12) {
        const QString id = runTask(controller.newConversation());
        runTask(controller.setSettings(id, {.temperature = {}, .maxTokens = tokens, .thinking = {}}));
        return id;
    }
    // The peer's connection to the host; its number.
    int connectPeer() {
        test::DevicePeer& peer = s_served->peer;
        const std::string hostKey = hexOf(*lan().state().publicKey).toStdString();
        const std::string address = "127.0.0.1:" + std::to_string(*lan().state().port);
        const std::string tag = peer.send({{"op", "connect"}, {"address", address}, {"host_key", hostKey}});
        const auto connected = answerOf(tag);
        EXPECT_TRUE(connected && connected->contains("conn")) << (connected ? connected->dump() : "no answer");
        return connected && connected->contains("conn") ? connected->at("conn").get<int>() : -1;
    }
    // The peer's next answer under the tag, while this process's loop keeps serving.
    static std::optional<nlohmann::json> answerOf(const std::string& tag) {
        std::optional<nlohmann::json> line;
        // The peer's answer may depend on this process serving it, so a blocking read here could
        // wait forever. When time runs out the result is empty.
        spinUntil([&] {
            if (!line) line = s_served->peer.try_answer(tag);
            return line.has_value();
        });
        return line;
    }
    static std::string longChat(int tokens) {
        // ignore_eos makes the engine carry on past an end token, so the length depends on the
        // token limit and not on what the tiny model happens to say.
        return Json{{"messages", {{{"role", "user"}, {"content", "Tell me a long story."}}}},
                    {"max_tokens", tokens},
                    {"ignore_eos", true}}
            .dump();
    }
    // The number of the task the slot last worked on, or -1 when the engine gives none. A number
    // that changes between two calls shows that the slot took on new work.
    int slotTask(int slot) {
        const Json entry = runTask(test::engineSlot(session(), slot));
        return entry.is_object() ? entry.value("id_task", -1) : -1;
    }
    bool slotGenerating(int slot) {
        const Json entry = runTask(test::engineSlot(session(), slot));
        return entry.is_object() && entry.value("is_processing", false);
    }
};

// The peer's lines of one chat: done once the final one came.
struct PeerChat {
    // Not owned; the peer belongs to the suite's host.
    test::DevicePeer* peer;
    std::string tag;
    std::vector<nlohmann::json> lines = {};
    // Drains what has arrived and tells whether the chat is over, so it can be polled. A last line
    // with done false means more is to come; done true ends the chat, and so does a line without a
    // chunk, which is no part of a stream. Before the first line it returns false.
    bool take() {
        while (auto line = peer->try_answer(tag)) lines.push_back(std::move(*line));
        return !lines.empty() && (!lines.back().contains("chunk") || lines.back()["chunk"].value("done", false));
    }
    // Taken from the last line, so it is the chat's result only once take() has returned true; 0
    // while nothing has come.
    int status() const { return lines.empty() ? 0 : lines.back()["chunk"].value("status", 0); }
};

// Starts the device's chat first and does not wait for it, then sends the host's, so that both are
// under way on one engine. Afterwards it checks where the host chat's file lies and that a newly
// built controller can read it.
TEST_F(LocalChatRealEngine, AHostChatOnSlotZeroAndADeviceChatOnItsOwnSlotBothAnswer) {
    const int conn = connectPeer();
    ASSERT_GE(conn, 0);
    // Read before the host chat sends anything, as the mark that the later check compares with.
    const int slotZeroBefore = slotTask(0);
    PeerChat device{&s_served->peer,
                    s_served->peer.send({{"op", "chat"}, {"conn", conn}, {"body", longChat(48)}, {"stream", true}})};

    LocalChatController& controller = chat();
    const QString id = shortConversation(controller);
    runTask(controller.send(id, QStringLiteral("Say hello.")));
    // An ASSERT, because the next line reads the last of the device's lines and needs at least
    // one.
    ASSERT_TRUE(spinUntil([&] { return device.take(); }));
    EXPECT_EQ(device.status(), 200) << device.lines.back().dump();

    EXPECT_FALSE(controller.state().failed.contains(id));
    const Conversation* conversation = controller.state().conversation(id);
    ASSERT_NE(conversation, nullptr);
    ASSERT_EQ(conversation->messages.size(), 2u);
    EXPECT_EQ(conversation->messages[1].role, QStringLiteral("assistant"));
    EXPECT_FALSE(conversation->messages[1].text.isEmpty());
    EXPECT_NE(slotTask(0), slotZeroBefore) << "the host chat ran on engine slot 0";

    const QString file = QDir(chatFolder()).filePath(ChatStore::conversationName(id));
    ASSERT_TRUE(QFile::exists(file));
    // The question was sent in plain text, so finding it in the file would mean that the
    // conversation was stored unsealed.
    EXPECT_EQ(test::fileBytes(file)->find("Say hello."), std::string::npos) << "the file is sealed";
    // Both kinds of chat name their files alike, so only the folder keeps the host's conversations
    // apart from the device's.
    EXPECT_FALSE(QFile::exists(QDir(deviceFolder()).filePath(ChatStore::conversationName(id))));

    // Built again, it reads the conversation back.
    const QString answer = conversation->messages[1].text;
    // The answer was copied first, since conversation points into the state of the controller that
    // ends here. Disposal alone would leave the old controller in the scope; invalidating it makes
    // the next chat() build one from the files.
    controller.dispose();
    scope().invalidate(localChatControllerProvider);
    const Conversation* read = chat().state().conversation(id);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->messages.size(), 2u);
    EXPECT_EQ(read->messages[1].text, answer);
    // Waits for the peer's reply to the close, so that no connection is left over for the next
    // test.
    answerOf(s_served->peer.send({{"op", "close"}, {"conn", conn}}));
}

TEST_F(LocalChatRealEngine, HostCallsOverTheLocalChannelSwitchModelsAndRefuseTheUnlockMethods) {
    LocalChatController& controller = chat();
    runTask(controller.refreshInfo());
    ASSERT_TRUE(controller.state().info.has_value());
    EXPECT_TRUE(controller.state().info->canSwitch) << "the host's own chat may always switch";
    EXPECT_FALSE(s_served->host().state().settings->allowDeviceModelSwitch) << "though the devices may not";

    // A second channel beside the controller's own, so the call goes straight to the host's
    // request handling without the controller in between.
    const auto channel = scope().read(localChatChannelProvider)(scope());
    const ChatAnswer unlock = runTask(channel->call({.method = "unlock.status", .body = "{}"}));
    EXPECT_EQ(unlock.status, 404);
    // The refusal reads like that of a method which does not exist, so the whole body is compared
    // and not just the status.
    EXPECT_EQ(Json::parse(unlock.text), (Json{{"error", {{"message", "Unknown method"}}}}));

    const LocalModel second = s_served->model(QStringLiteral("tiny-b"));
    const LocalModel first = s_served->model(QStringLiteral("tiny-a"));
    // An empty id would mean that the second copy was not found, and the switch below would prove
    // nothing.
    ASSERT_FALSE(second.id.isEmpty());
    // No value means that the switch succeeded. The longer limit leaves time for the engine to
    // load the other model.
    EXPECT_EQ(runTask(controller.switchModel(second.id, false), 180s), std::nullopt);
    EXPECT_EQ(s_served->host().state().runningModelId, second.id);
    // Tests the way back and also leaves tiny-a running, as the suite's host started.
    EXPECT_EQ(runTask(controller.switchModel(first.id, false), 180s), std::nullopt);
    EXPECT_EQ(s_served->host().state().runningModelId, first.id);
}

TEST_F(LocalChatRealEngine, ClosingTheChannelLeavesARunningChatRunning) {
    const auto channel = scope().read(localChatChannelProvider)(scope());
    // Shared with the detached collector, which may still be writing when a failed assertion ends
    // the test early.
    auto log = std::make_shared<test::ChatLog>();
    detach(test::collectChat(channel->chatStream(longChat(32), true), log), QStringLiteral("test chat"));
    // Closed right after the chat was started, without waiting for a first chunk. The stream must
    // still reach its end with status 200 and no error.
    runTask(channel->close());
    EXPECT_TRUE(channel->isClosed());
    ASSERT_TRUE(spinUntil([&] { return log->ended; }));
    ASSERT_TRUE(log->last().has_value());
    EXPECT_EQ(log->last()->status, 200) << log->last()->text;
    EXPECT_TRUE(log->last()->error.empty());
}

TEST_F(LocalChatRealEngine, WhileADeviceChatHoldsTheEngineTheHostChatShowsItsPlaceThenItsAnswer) {
    HostController& host = s_served->host();
    // With one chat allowed at a time, the device's chat takes the only place and the host's has
    // to queue.
    runTask(host.updateSettings([](const HostSettings& old) {
        HostSettings next = old;
        next.maxConcurrent = 1;
        return next;
    }));
    const int conn = connectPeer();
    ASSERT_GE(conn, 0);
    LocalChatController& controller = chat();
    const QString id = shortConversation(controller);

    // The engine stops once the device's chat generates, so that the host chat must wait behind it.
    const pid_t engine = static_cast<pid_t>(s_served->enginePid());
    PeerChat device{&s_served->peer,
                    s_served->peer.send({{"op", "chat"}, {"conn", conn}, {"body", longChat(400)}, {"stream", true}})};
    // Also stops waiting when the device's chat has already ended, for instance because it was
    // refused, instead of using up the time limit.
    ASSERT_TRUE(spinUntil([&] { return slotGenerating(kPeerSlot) || device.take(); }));
    // SIGSTOP freezes the engine process in the middle of the reply. The 400 tokens cannot run out
    // before the host chat has joined the queue, so the test does not depend on the machine's
    // speed.
    ASSERT_EQ(::kill(engine, SIGSTOP), 0);
    std::vector<int> places;
    const auto watch = QObject::connect(&controller, &NotifierBase::changed, &controller, [&] {
        // Changes are signalled for other reasons too, so a place is noted only when it differs
        // from the last one: 1, 1 is kept as a single 1.
        const auto found = controller.state().queued.find(id);
        if (found != controller.state().queued.end() && (places.empty() || places.back() != found->second))
            places.push_back(found->second);
    });
    // Kept and not awaited yet, because the reply cannot come while the engine stands still.
    auto sending = controller.send(id, QStringLiteral("Are you there?"));
    // The result is stored and asserted only after SIGCONT. An ASSERT at this point could leave
    // the test with the engine still frozen, and the other tests use the same one.
    const bool placed = spinUntil([&] { return !places.empty(); });
    ::kill(engine, SIGCONT);
    ASSERT_TRUE(placed) << "the host chat was not queued";
    runTask(std::move(sending), 180s);
    // The handler writes to places, a local of this test, while the controller lives on in the
    // scope.
    QObject::disconnect(watch);
    ASSERT_TRUE(spinUntil([&] { return device.take(); }));

    // The device's chat is running and nobody else waits, so the host chat is first in line, and
    // places count from 1.
    EXPECT_EQ(places, std::vector<int>{1});
    EXPECT_FALSE(controller.state().queued.contains(id));
    EXPECT_FALSE(controller.state().failed.contains(id));
    ASSERT_EQ(controller.state().conversation(id)->messages.size(), 2u);
    EXPECT_FALSE(controller.state().conversation(id)->messages[1].text.isEmpty());
    EXPECT_EQ(device.status(), 200);
    // Takes the limit off again, as later tests share this host.
    runTask(host.updateSettings([](const HostSettings& old) {
        HostSettings next = old;
        next.maxConcurrent = std::nullopt;
        return next;
    }));
    answerOf(s_served->peer.send({{"op", "close"}, {"conn", conn}}));
}

}  // namespace
}  // namespace vorblen
