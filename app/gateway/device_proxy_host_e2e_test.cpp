// The device proxy as the program runs it on both sides: the npm `openai` client (tests/peers) asks
// the proxy, whose link goes to a real host controller serving the real llama-server with the tiny
// model, over QUIC through the built native library to its LAN controller. DeviceProxyRealHost's
// link is the device chat controller's, paired with the host by its shown code; the second suite
// kills its engine mid-answer and forwards over a bare NativeHostChannel. One engine per suite.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/net.h"
#include "app/chat/controller_proxy_link.h"
#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/core/discovery_port.h"
#include "app/core/secret_store.h"
#include "app/device/host_channel.h"
#include "app/engine/llama_server_process.h"
#include "app/gateway/device_proxy_server.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/paired_device.h"
#include "app/store/key_vault.h"
#include "tests/support/async_process.h"
#include "tests/support/channel_proxy_link.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/real_native_lib.h"
#include "tests/support/served_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;
using test::runPeerWhileServing;
using test::runTask;
using test::spinUntil;

const QString kProxyHostKey = QStringLiteral("vb-device-proxy-host-key");

// Passes every forward on to the link, recording its body and counting the host's live pieces, the
// forwards not yet ended and those that ended cancelled; runs a hook once at the next forward and
// one at the next first piece.
class WatchedLink final : public DeviceProxyLink {
public:
    explicit WatchedLink(std::shared_ptr<DeviceProxyLink> inner) : m_inner(std::move(inner)) {}

    std::function<void()> atForward;
    std::function<void()> atFirstPiece;
    int pieces = 0;
    int running() const { return m_running; }
    int cancelled() const { return m_cancelled; }
    const std::vector<std::string>& bodies() const { return m_bodies; }

    QCoro::Task<HostAnswer> forwardRaw(QString body, ChatDeltaSink onDelta,
                                       std::shared_ptr<ForwardCancel> cancel) override {
        m_bodies.push_back(body.toStdString());
        if (auto hook = std::exchange(atForward, nullptr)) hook();
        ChatDeltaSink watched;
        if (onDelta) {
            watched = [this, onDelta](const QString& content, const QString& reasoning) {
                ++pieces;
                if (auto hook = std::exchange(atFirstPiece, nullptr)) hook();
                onDelta(content, reasoning);
            };
        }
        ++m_running;
        const struct Running {
            WatchedLink* link;
            std::shared_ptr<ForwardCancel> cancel;
            ~Running() {
                --link->m_running;
                if (cancel && cancel->isCancelled()) ++link->m_cancelled;
            }
        } running{this, cancel};
        auto forwarding = m_inner->forwardRaw(std::move(body), std::move(watched), std::move(cancel));
        co_return co_await std::move(forwarding);
    }
    QCoro::Task<QList<SharedPrompt>> loadPrompts() override { return m_inner->loadPrompts(); }
    bool liveText() override { return m_inner->liveText(); }

private:
    std::shared_ptr<DeviceProxyLink> m_inner;
    int m_running = 0;
    int m_cancelled = 0;
    std::vector<std::string> m_bodies;
};

// Every thread of the engine at the lowest priority: on a busy machine the host then reads the
// answer as fast as the engine writes it, so a live piece reaches the device while the engine is
// still answering (the tiny model writes its whole answer in a moment).
void yieldToTheHost(qint64 pid) {
    const QStringList threads =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& thread : threads) ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread.toLongLong()), 19);
}

int freeUdpPort() {
    QUdpSocket socket;
    return socket.bind(QHostAddress::LocalHost, 0) ? socket.localPort() : 0;
}

// A host serving the tiny model with its LAN server on 127.0.0.1, one device connected to it, and
// that device's proxy: over the device chat controller (paired by the shown code), or over a bare
// channel of a device entered in the host's list beforehand.
struct ServedHost : test::ServedEngine {
    const bool overController;
    IdentityKeys device;
    std::shared_ptr<NativeHostChannel> channel;
    std::shared_ptr<test::ChannelProxyLink> channelLink;
    std::unique_ptr<test::ChatVault> vault;
    std::unique_ptr<AppScope> deviceScope;
    std::shared_ptr<DeviceController> controller;
    std::shared_ptr<WatchedLink> watched;
    std::unique_ptr<LoopbackDeviceProxyServer> proxy;

    // Records what failed in `failure`, as the serving does.
    ServedHost(const test::RealEngine& found, bool overController)
        : ServedEngine(found), overController(overController) {
        try {
            connectDevice();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
    }

    void setLiveText(bool on) {
        if (controller) {
            runTask(controller->setLiveText(on));
        } else {
            channelLink->setLiveText(on);
        }
    }

    void connectDevice() {
        test::initRealNativeLib();
        device = generateIdentity();
        AppScope& scope = *harness.scope;
        scope.overrideWithValue(lanBindProvider, std::make_shared<LanBind>([](int port) {
                                    return QStringLiteral("127.0.0.1:%1").arg(port);
                                }));
        scope.overrideWithValue(discoveryPortProvider, std::make_shared<uint16_t>(0));
        HostSettings settings;
        settings.lanEnabled = true;
        settings.lanPort = freeUdpPort();
        if (!overController) {
            HostStore store(harness.dir.path(), harness.cipher);
            runTask(store.saveDevices(
                {PairedDevice{device.publicKey, QStringLiteral("Laptop"), QDateTime::currentDateTime(), 1}}));
        }
        // One thread: the tiny model needs no more, and a shared machine runs it faster that way. A
        // large context, so that an answer can run on until the test cuts it.
        serve({.load =
                   [](LoadOptions& load) {
                       load.threads = 1;
                       load.batchThreads = 1;
                       load.contextSize = 65536;
                   },
               .settings = settings,
               .startDeadline = 120s});
        if (!failure.isEmpty()) return;
        yieldToTheHost(enginePid());
        LanController& lan = scope.read(lanControllerProvider);
        runTask(lan.initializedForTesting());
        if (!lan.state().running || !lan.state().port || !lan.state().publicKey) {
            failure = QStringLiteral("the LAN server did not start");
            return;
        }
        const ordered_json prompt{{"name", "Pirate"}, {"system", "Talk like a pirate."}};
        const HostAnswer put =
            runTask(lan.handleCall(QStringLiteral("local"), QStringLiteral("prompts.put"),
                                   QString::fromStdString(prompt.dump()), QStringLiteral("desk"), true));
        if (put.status != 200) {
            failure = QStringLiteral("the shared prompt was refused: ") + put.body;
            return;
        }

        const std::string address = "127.0.0.1:" + std::to_string(*lan.state().port);
        std::shared_ptr<DeviceProxyLink> link;
        if (overController) {
            link = pairedController(lan, QString::fromStdString(address));
            if (!link) return;
        } else {
            const std::string hostKey = *lan.state().publicKey;
            const ConnectArgs connecting{.identity = device.secret, .address = address, .hostKey = hostKey};
            channel = std::make_shared<NativeHostChannel>(runTask(DeviceConnection::connect(connecting)));
            channelLink = std::make_shared<test::ChannelProxyLink>(channel, false);
            link = channelLink;
        }
        watched = std::make_shared<WatchedLink>(link);
        DeviceProxyServerOptions options;
        options.key = kProxyHostKey;
        options.link = watched;
        proxy = std::make_unique<LoopbackDeviceProxyServer>(options);
        runTask(proxy->start());
    }

    // The device chat controller of a scope of its own, paired by the code the host shows, and its
    // proxy link; none (the failure recorded) when pairing or connecting failed.
    std::shared_ptr<DeviceProxyLink> pairedController(LanController& lan, const QString& address) {
        vault = std::make_unique<test::ChatVault>();
        deviceScope = std::make_unique<AppScope>();
        deviceScope->overrideWithValue(keyVaultProvider, vault->vault);
        deviceScope->overrideWithValue<SecretStore>(secretStoreProvider, vault->secrets);
        deviceScope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault->chatDirectory()));
        deviceScope->overrideWithValue(discoveryPortProvider, std::make_shared<uint16_t>(0));
        controller = deviceScope->shared(deviceControllerProvider);
        if (!spinUntil([this] { return controller->state().loaded; })) {
            failure = QStringLiteral("the device chat did not load");
            return nullptr;
        }
        lan.startPairing(false);
        if (!lan.state().pairing) {
            failure = QStringLiteral("the pairing window did not open");
            return nullptr;
        }
        const auto problem = runTask(controller->pair(address, lan.state().pairing->code, QStringLiteral("Laptop")));
        if (problem || !spinUntil([this] { return controller->state().status == LinkStatus::connected; })) {
            failure = QStringLiteral("the device did not pair and connect");
            return nullptr;
        }
        runTask(controller->setLiveText(false));
        return makeControllerProxyLink(*deviceScope);
    }

    ~ServedHost() override {
        if (proxy) runTask(proxy->stop());
        if (channel) runTask(channel->close());
        if (controller) controller->dispose();
        controller.reset();
        deviceScope.reset();
        AppScope& scope = *harness.scope;
        if (scope.isBuilt(lanControllerProvider)) runTask(scope.read(lanControllerProvider).setEnabled(false));
    }
};

struct ServedOverController : ServedHost {
    explicit ServedOverController(const test::RealEngine& found) : ServedHost(found, true) {}
};
struct ServedOverChannel : ServedHost {
    explicit ServedOverChannel(const test::RealEngine& found) : ServedHost(found, false) {}
};

template <typename Served>
class DeviceProxyHost : public test::RealEngineSuite<Served> {
protected:
    using Suite = test::RealEngineSuite<Served>;
    static ordered_json run(const ordered_json& ops) {
        const ordered_json input{
            {"baseUrl", "http://localhost:" + std::to_string(Suite::s_served->proxy->boundPort()) + "/v1"},
            {"apiKey", kProxyHostKey.toStdString()},
            {"ops", ops}};
        const auto result =
            runPeerWhileServing(QStringLiteral("openai_proxy_peer.mjs"), QByteArray::fromStdString(input.dump()));
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return ordered_json::parse(result.out.toStdString(), nullptr, false);
    }
    // The forwarded body of the link's n-th forward.
    static ordered_json forwarded(size_t n) { return ordered_json::parse(Suite::s_served->watched->bodies().at(n)); }
};

ordered_json chatBody(const std::string& model, int maxTokens) {
    // ignore_eos: the tiny model's random weights would often end at once.
    return ordered_json{
        {"model", model},
        {"messages", ordered_json::array({ordered_json{{"role", "user"}, {"content", "Tell me a story."}}})},
        {"max_tokens", maxTokens},
        {"ignore_eos", true}};
}

class DeviceProxyRealHost : public DeviceProxyHost<ServedOverController> {};

TEST_F(DeviceProxyRealHost, ModelsWholeChatsPromptsAndStreamsWithLiveTextOff) {
    s_served->setLiveText(false);
    s_served->watched->pieces = 0;
    const size_t before = s_served->watched->bodies().size();
    ordered_json results = run(ordered_json::array({
        ordered_json{{"op", "models"}},
        ordered_json{{"op", "chat"}, {"body", chatBody("vorblen", 8)}},
        ordered_json{{"op", "stream"}, {"body", chatBody("vorblen", 8)}},
        ordered_json{{"op", "chat"}, {"body", chatBody("vorblen/Pirate", 8)}},
        ordered_json{{"op", "chat"}, {"body", chatBody("vorblen/pirate", 8)}},
        ordered_json{{"op", "raw"}, {"path", "/chat/completions"}, {"body", ordered_json::array({1, 2})}},
    }));
    ASSERT_EQ(results.size(), 6u) << results.dump();
    EXPECT_EQ(results[0]["ids"], ordered_json::array({"vorblen", "vorblen/Pirate"}));
    ASSERT_TRUE(results[1]["content"].is_string()) << results[1].dump();
    EXPECT_FALSE(results[1]["content"].get<std::string>().empty());

    // Live text off: the role with the whole text, then "stop" ("[DONE]" ends the iteration).
    ordered_json& chunks = results[2]["chunks"];
    ASSERT_EQ(chunks.size(), 2u) << results[2].dump();
    EXPECT_EQ(chunks[0]["choices"][0]["delta"]["role"], "assistant");
    EXPECT_FALSE(results[2]["content"].get<std::string>().empty());
    EXPECT_EQ(chunks[1]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(s_served->watched->pieces, 0);

    ASSERT_TRUE(results[3]["content"].is_string()) << results[3].dump();
    ASSERT_EQ(s_served->watched->bodies().size(), before + 3)
        << "the unknown prompt and the array never reach the host";
    ordered_json pirate = forwarded(before + 2);
    EXPECT_EQ(pirate["messages"][0], (ordered_json{{"role", "system"}, {"content", "Talk like a pirate."}}));
    EXPECT_EQ(pirate["messages"][1]["content"], "Tell me a story.");
    EXPECT_EQ(results[4]["status"], 404);
    EXPECT_NE(results[4]["error"].get<std::string>().find("Unknown model"), std::string::npos) << results[4].dump();
    EXPECT_EQ(results[5]["status"], 400);
    EXPECT_NE(results[5]["error"].get<std::string>().find("Invalid request"), std::string::npos) << results[5].dump();
}

TEST_F(DeviceProxyRealHost, ALiveStreamSendsTheRoleAChunkPerPieceTheRestAndStop) {
    s_served->setLiveText(true);
    s_served->watched->pieces = 0;
    // Long: the host gathers pieces for a while before it sends them, so a short answer comes whole.
    ordered_json results =
        run(ordered_json::array({ordered_json{{"op", "stream"}, {"body", chatBody("vorblen", 3000)}}}));
    s_served->setLiveText(false);
    ASSERT_EQ(results.size(), 1u) << results.dump();
    ordered_json& chunks = results[0]["chunks"];
    ASSERT_GE(chunks.size(), 3u) << results[0].dump();
    EXPECT_EQ(chunks.front()["choices"][0]["delta"], (ordered_json{{"role", "assistant"}, {"content", ""}}));
    EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "stop");
    const int pieces = s_served->watched->pieces;
    EXPECT_GT(pieces, 0) << "the host streamed its answer";
    // Between the role and "stop": one chunk per piece, and the rest of the final text when the
    // pieces did not hold all of it.
    const int middle = static_cast<int>(chunks.size()) - 2;
    EXPECT_TRUE(middle == pieces || middle == pieces + 1) << middle << " chunks for " << pieces << " pieces";
    for (int i = 1; i <= pieces && i < static_cast<int>(chunks.size()) - 1; ++i) {
        EXPECT_TRUE(chunks[i]["choices"][0]["finish_reason"].is_null());
    }
    EXPECT_FALSE(results[0]["content"].get<std::string>().empty());
}

TEST_F(DeviceProxyRealHost, AProgramThatLeavesMidAnswerEndsItsForwardAndTheNextChatIsServed) {
    const qint64 pid = s_served->enginePid();
    ASSERT_GT(pid, 0);
    const struct Resume {
        qint64 pid;
        ~Resume() { ::kill(static_cast<pid_t>(pid), SIGCONT); }
    } resume{pid};
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "a live stream" : "a whole answer");
        s_served->setLiveText(live);
        const int cancelled = s_served->watched->cancelled();
        // The engine halts as the chat goes out, so the host cannot answer before the program leaves;
        // the program leaves only then, so the chat has gone out however slow the machine is.
        QTemporaryDir marks;
        ASSERT_TRUE(marks.isValid());
        const QString leave = marks.filePath(QStringLiteral("leave"));
        s_served->watched->atForward = [pid, leave] {
            ::kill(static_cast<pid_t>(pid), SIGSTOP);
            QFile made(leave);
            EXPECT_TRUE(made.open(QIODevice::WriteOnly));
        };
        ordered_json body = chatBody("vorblen", 8);
        body["stream"] = live;
        const ordered_json leaving{{"op", "leave"}, {"body", body}, {"untilFile", leave.toStdString()}};
        ordered_json left = run(ordered_json::array({leaving}));
        ASSERT_EQ(left.size(), 1u) << left.dump();
        EXPECT_TRUE(left[0].contains("left")) << left[0].dump();
        EXPECT_TRUE(spinUntil([] { return s_served->watched->running() == 0; }))
            << "the forward waits for the halted host";
        EXPECT_EQ(s_served->watched->cancelled(), cancelled + 1) << "the forward ended before the host's answer";
        ::kill(static_cast<pid_t>(pid), SIGCONT);
    }
    s_served->setLiveText(false);
    // The host finishes the abandoned answers first; the next chat waits its turn.
    ordered_json next = run(ordered_json::array({ordered_json{{"op", "chat"}, {"body", chatBody("vorblen", 8)}}}));
    ASSERT_EQ(next.size(), 1u) << next.dump();
    EXPECT_TRUE(next[0]["content"].is_string()) << next[0].dump();
}

class DeviceProxyKilledEngine : public DeviceProxyHost<ServedOverChannel> {};

TEST_F(DeviceProxyKilledEngine, AnEngineKilledMidAnswerEndsTheStreamWithTheHostsError) {
    s_served->setLiveText(true);
    const qint64 pid = s_served->enginePid();
    ASSERT_GT(pid, 0);
    s_served->watched->atFirstPiece = [pid] { ::kill(static_cast<pid_t>(pid), SIGKILL); };
    // Far longer than the host takes to send its first piece, however loaded the machine.
    ordered_json results =
        run(ordered_json::array({ordered_json{{"op", "stream"}, {"body", chatBody("vorblen", 60000)}}}));
    ASSERT_EQ(results.size(), 1u) << results.dump();
    // The client raises the error instead of taking a cut answer for a whole one.
    ASSERT_TRUE(results[0].contains("error")) << results[0].dump();
    EXPECT_NE(results[0]["error"].get<std::string>().find("The local engine did not answer"), std::string::npos)
        << results[0].dump();
    EXPECT_GT(s_served->watched->pieces, 0);
    EXPECT_EQ(s_served->watched->running(), 0);

    ASSERT_TRUE(spinUntil([] { return s_served->host().state().status == EngineStatus::stopped; }));
    // With no engine left, the host's 503 comes back as a JSON answer, streamed or not.
    ordered_json after = run(ordered_json::array({
        ordered_json{{"op", "chat"}, {"body", chatBody("vorblen", 8)}},
        ordered_json{{"op", "stream"}, {"body", chatBody("vorblen", 8)}},
    }));
    ASSERT_EQ(after.size(), 2u) << after.dump();
    for (ordered_json& refused : after) {
        EXPECT_EQ(refused["status"], 503) << refused.dump();
        EXPECT_NE(refused["error"].get<std::string>().find("No model is running"), std::string::npos) << refused.dump();
    }
}

}  // namespace
}  // namespace vorblen
