// Device chats through the LAN controller to the real llama-server with the tiny model that
// scripts/engine builds, served by a real host controller: from a device in this process and from
// a device in a process of its own. One engine serves the whole suite.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "app/core/async/detach.h"
#include "app/core/http_client.h"
#include "app/host/lan/lan_controller.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/real_engine.h"
#include "tests/support/served_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::TestDevice;
using Json = nlohmann::ordered_json;

// The suite's engine: the tiny model imported into a host controller of its own and served by it,
// with one thread, as on a two-core machine: more only contend with the tests' own work.
struct LanServed : test::ServedEngine {
    explicit LanServed(const test::RealEngine& engine) : ServedEngine(engine) {
        serve({.load = [](LoadOptions& load) {
            load.threads = 1;
            load.batchThreads = 1;
        }});
    }
};

class LanRealEngine : public test::RealEngineSuite<LanServed, test::LanTest> {
protected:
    void SetUpServed() override {
        ASSERT_TRUE(s_served->host().session().has_value()) << "the host controller did not serve the tiny model";
        session = s_served->host().session();
        // The chats reach the engine through the serving host controller, as in the program.
        harness.scope->overrideWith(servingHostProvider, [](AppScope& scope) -> std::shared_ptr<ServingHost> {
            return std::make_shared<test::ChosenSessionHost>([] { return s_served->host().session(); },
                                                             [] { return s_served->host().settled(); },
                                                             hostControllerServingHost(scope));
        });
    }

    static qint64 enginePid() { return s_served->enginePid(); }
};

// The engine's own view of a slot: whether it generates, and how many tokens it has made so far.
struct SlotLook {
    int task = -1;  // the engine's id of the slot's current or last task
    bool processing = false;
    int decoded = 0;
};

QCoro::Task<SlotLook> lookAtSlot(EngineSession session, int slot) {
    auto asking = test::engineSlot(std::move(session), slot);
    const Json entry = co_await std::move(asking);
    SlotLook look;
    if (!entry.is_object()) co_return look;
    look.task = entry.value("id_task", -1);
    look.processing = entry.value("is_processing", false);
    if (entry.contains("next_token") && entry["next_token"].is_array() && !entry["next_token"].empty()) {
        look.decoded = entry["next_token"][0].value("n_decoded", 0);
    }
    co_return look;
}

// A partial leaves the host at most once a second, so a fast engine may answer before the first
// one. The hold stops the engine once it has streamed some text on the slot, so that the reply
// cannot come before that text reaches the device, however fast the machine; it lets it go on
// when the device has seen a partial (or when the hold ends).
class EngineHold {
public:
    explicit EngineHold(qint64 pid) : m_pid(static_cast<pid_t>(pid)) {}
    ~EngineHold() { release(); }
    EngineHold(const EngineHold&) = delete;
    EngineHold& operator=(const EngineHold&) = delete;

    // Waits until the slot has made a few tokens of a task after `before`, then stops the engine.
    // False when `ended` came true first, or at the hang guard.
    bool stopOnceGenerating(const EngineSession& session, int slot, const SlotLook& before,
                            const std::function<bool()>& ended) {
        constexpr int kSomeTokens = 8;
        const auto giveUp = std::chrono::steady_clock::now() + test::kTaskDeadline;
        while (!ended() && std::chrono::steady_clock::now() < giveUp) {
            const SlotLook look = runTask(lookAtSlot(session, slot));
            if (look.task != before.task && look.processing && look.decoded >= kSomeTokens) {
                m_stopped = ::kill(m_pid, SIGSTOP) == 0;
                return m_stopped;
            }
            test::spinFor(5ms);
        }
        return false;
    }
    void release() {
        if (m_stopped) ::kill(m_pid, SIGCONT);
        m_stopped = false;
    }

private:
    pid_t m_pid;
    bool m_stopped = false;
};

std::string longChat(int tokens) {
    return Json{{"messages", {{{"role", "user"}, {"content", "Tell me a long story."}}}},
                {"max_tokens", tokens},
                {"ignore_eos", true}}
        .dump();
}

std::string contentOf(const std::string& body) {
    const Json reply = Json::parse(body, nullptr, false);
    if (!reply.is_object()) return {};
    const Json& content = reply["choices"][0]["message"]["content"];
    return content.is_string() ? content.get<std::string>() : std::string();
}

TEST_F(LanRealEngine, WholeAndStreamedChatsOverTheLink) {
    const TestDevice device;
    storeDevices({paired(device, 2)});
    startLan();
    auto connection = connect(device);

    const ChatAnswer whole = runTask(connection->call({.method = "host.info", .body = "{}"}));
    EXPECT_EQ(whole.status, 200);
    auto answered = chat(*connection, longChat(16), false);
    ASSERT_TRUE(finished(answered));
    ASSERT_TRUE(answered->last().has_value());
    EXPECT_EQ(answered->last()->status, 200) << answered->last()->text;
    EXPECT_TRUE(answered->partials().empty());
    EXPECT_EQ(Json::parse(answered->last()->text)["model"], session->model.toStdString());

    EngineHold hold(enginePid());
    const SlotLook before = runTask(lookAtSlot(*session, 2));
    auto streamed = chat(*connection, longChat(1500), true);
    ASSERT_TRUE(hold.stopOnceGenerating(*session, 2, before, [&] { return streamed->ended; }))
        << "the engine was not seen generating the chat before it ended";
    EXPECT_TRUE(test::spinUntil([&] { return !streamed->partials().empty() || streamed->ended; }));
    hold.release();
    ASSERT_TRUE(finished(streamed));
    ASSERT_TRUE(streamed->last().has_value());
    EXPECT_EQ(streamed->last()->status, 200) << streamed->last()->text;
    std::string partialText;
    for (const ChatChunk& partial : streamed->partials()) partialText += partial.content + partial.reasoning;
    const QString streamedText = QString::fromStdString(partialText);
    const QString final = QString::fromStdString(contentOf(streamed->last()->text));
    EXPECT_FALSE(streamed->partials().empty()) << "a long reply streams";
    EXPECT_LT(streamedText.size(), final.size()) << "the engine went on after the partials";
    EXPECT_TRUE(final.startsWith(streamedText)) << "the final body holds the whole message";
    runTask(connection->close());
}

// The peer's next answer under the tag, while this process's event loop keeps serving.
std::optional<nlohmann::json> answerOf(test::DevicePeer& peer, const std::string& tag) {
    std::optional<nlohmann::json> line;
    test::spinUntil([&] {
        if (!line) line = peer.try_answer(tag);
        return line.has_value();
    });
    return line;
}

nlohmann::json requestOf(test::DevicePeer& peer, nlohmann::json request) {
    const auto line = answerOf(peer, peer.send(std::move(request)));
    return line ? *line : nlohmann::json{{"error", "no answer"}};
}

TEST_F(LanRealEngine, ADeviceInAProcessOfItsOwnChatsWithTheEngine) {
    test::DevicePeer peer;
    const std::string peerKey = QByteArray::fromHex(QByteArray::fromStdString(peer.key())).toStdString();
    storeDevices({PairedDevice{peerKey, QStringLiteral("Peer"), QDateTime::currentDateTime(), 4}});
    startLan();
    const std::string hostKey = hexOf(*lan().state().publicKey).toStdString();
    const auto connected = requestOf(peer, {{"op", "connect"}, {"address", address()}, {"host_key", hostKey}});
    ASSERT_TRUE(connected.contains("conn")) << connected.dump();
    const int conn = connected.at("conn").get<int>();

    const auto info = requestOf(peer, {{"op", "call"}, {"conn", conn}, {"method", "host.info"}, {"body", "{}"}});
    EXPECT_EQ(info.value("status", 0), 200) << info.dump();

    // The peer's lines as they come: partial chunks, then the done one.
    std::vector<nlohmann::json> lines;
    const auto isDone = [](const nlohmann::json& line) {
        return !line.contains("chunk") || line.at("chunk").value("done", false);
    };
    const auto partials = [&] {
        return std::count_if(lines.begin(), lines.end(), [&](const nlohmann::json& line) { return !isDone(line); });
    };
    EngineHold hold(enginePid());
    const SlotLook before = runTask(lookAtSlot(*session, 4));
    const std::string tag = peer.send({{"op", "chat"}, {"conn", conn}, {"body", longChat(1500)}, {"stream", true}});
    const auto take = [&] {
        while (auto line = peer.try_answer(tag)) lines.push_back(std::move(*line));
        return !lines.empty() && isDone(lines.back());
    };
    ASSERT_TRUE(hold.stopOnceGenerating(*session, 4, before, take))
        << "the engine was not seen generating the chat before it ended";
    EXPECT_TRUE(test::spinUntil([&] { return take() || partials() > 0; }));
    hold.release();
    ASSERT_TRUE(test::spinUntil(take));
    const nlohmann::json& last = lines.back();
    ASSERT_TRUE(last.contains("chunk")) << last.dump();
    EXPECT_EQ(last.at("chunk").value("status", 0), 200);
    EXPECT_FALSE(contentOf(last.at("chunk").value("text", "")).empty());
    EXPECT_GT(partials(), 0) << "a long reply streams";
    requestOf(peer, {{"op", "close"}, {"conn", conn}});
}

// The prompt tokens the engine took from the slot's cache for one short chat on that slot.
int cachedTokens(const EngineSession& session, int slot) {
    const Json body = {{"messages", {{{"role", "user"}, {"content", "Name three colours of the rainbow, please."}}}},
                       {"max_tokens", 1},
                       {"id_slot", slot},
                       {"cache_prompt", true}};
    HttpClient client;
    const HttpReply reply = runTask(client.fetch(
        test::engineRequest(session, QStringLiteral("/chat/completions"), QByteArray::fromStdString(body.dump())),
        1 << 20));
    const Json answer = Json::parse(reply.body.toStdString(), nullptr, false);
    if (reply.head.status != 200 || !answer.is_object()) return -1;
    return answer["timings"].value("cache_n", -1);
}

TEST_F(LanRealEngine, RemovingADeviceErasesItsSlotsCache) {
    const TestDevice device;
    storeDevices({paired(device, 3)});
    startLan();
    (void)cachedTokens(*session, 3);
    EXPECT_GT(cachedTokens(*session, 3), 0) << "a repeated prompt reuses the slot's cache";
    runTask(lan().removeDevice(device.hex()));
    EXPECT_EQ(cachedTokens(*session, 3), 0) << "the erase emptied the slot";
}

}  // namespace
}  // namespace vorblen
