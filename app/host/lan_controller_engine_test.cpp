// Device chats through the LAN controller to the real llama-server with the tiny model that
// scripts/engine builds: from a device in this process and from a device in a process of its own.
// One engine serves the whole suite.
#include "app/host/lan_controller.h"

#include <gtest/gtest.h>

#include "app/core/async/detach.h"
#include "app/core/http_client.h"
#include "app/engine/engine_test_helpers.h"
#include "app/host/lan_test_fixture.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::TestDevice;
using Json = nlohmann::ordered_json;

class LanRealEngine : public test::LanTest {
protected:
    // Starts one server process for the whole suite and keeps the outcome in the statics. When no
    // real engine is available, s_process stays null, and teardown takes that as nothing to stop.
    static void SetUpTestSuite() {
        const auto engine = test::realEngine();
        if (!engine) return;
        s_process = new LlamaServerProcess;
        s_session = runTask(s_process->start(4096, QString::fromStdString(engine->server), QStringLiteral("m-0123456789abcdef"),
                                             QString::fromStdString(engine->model), test::oneThread()),
                            120s);
    }
    // The stop is awaited before the delete, because the stop task still works on the process
    // object. The session is cleared too, so no later reader finds one whose server has gone.
    static void TearDownTestSuite() {
        if (!s_process) return;
        runTask(s_process->stop());
        delete s_process;
        s_process = nullptr;
        s_session.reset();
    }
    void SetUp() override {
        // The macro declares `engine`, which this body needs for nothing else; the cast to void
        // keeps the compiler from warning about it.
        VORBLEN_NEED_REAL_ENGINE(engine);
        (void)engine;
        ASSERT_TRUE(s_session.has_value()) << "the engine did not start";
        // Each test gets its own copy of the suite's session, and it must be set before the test
        // calls startLan.
        session = s_session;
    }

    static inline LlamaServerProcess* s_process = nullptr;
    static inline std::optional<EngineSession> s_session;
};

// With ignore_eos the model doesn't stop at its end token, so max_tokens sets the length of the
// reply: 16 gives a short one, 1500 one long enough to stream.
std::string longChat(int tokens) {
    return Json{{"messages", {{{"role", "user"}, {"content", "Tell me a long story."}}}},
                {"max_tokens", tokens},
                {"ignore_eos", true}}
        .dump();
}

// Parsing doesn't throw. A body that isn't a JSON object and a content that isn't a string both
// give an empty string, which the tests' non-empty expectations then catch.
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
    // With stream false the whole reply must arrive in the last chunk, so even one partial is a
    // failure.
    EXPECT_TRUE(answered->partials().empty());
    // The model name is the id handed to the server at start, which shows that the answer came
    // from this suite's engine.
    EXPECT_EQ(Json::parse(answered->last()->text)["model"], "m-0123456789abcdef");

    auto streamed = chat(*connection, longChat(1500), true);
    ASSERT_TRUE(finished(streamed));
    ASSERT_TRUE(streamed->last().has_value());
    EXPECT_EQ(streamed->last()->status, 200) << streamed->last()->text;
    std::string partialText;
    for (const ChatChunk& partial : streamed->partials()) partialText += partial.content + partial.reasoning;
    const std::string final = contentOf(streamed->last()->text);
    EXPECT_FALSE(streamed->partials().empty()) << "a long reply streams";
    EXPECT_FALSE(final.empty());
    // The partials are summed with their reasoning while contentOf reads the content alone, so the
    // bound leaves 4096 bytes of room instead of asking for equal sizes.
    EXPECT_LE(partialText.size(), final.size() + 4096) << "the final body holds the whole message";
    runTask(connection->close());
}

// The peer's next answer under the tag, while this process's event loop keeps serving.
std::optional<nlohmann::json> answerOf(test::DevicePeer& peer, const std::string& tag) {
    std::optional<nlohmann::json> line;
    test::spinUntil([&] {
        // Polling stops once an answer is held, so a later chunk under the same tag isn't taken
        // and lost. If the wait ends without one, the result stays empty.
        if (!line) line = peer.try_answer(tag);
        return line.has_value();
    });
    return line;
}

// Fits requests with a single answer. A missing answer becomes an object with "error", so callers
// can look up fields without testing an optional first.
nlohmann::json requestOf(test::DevicePeer& peer, nlohmann::json request) {
    const auto line = answerOf(peer, peer.send(std::move(request)));
    return line ? *line : nlohmann::json{{"error", "no answer"}};
}

TEST_F(LanRealEngine, ADeviceInAProcessOfItsOwnChatsWithTheEngine) {
    test::DevicePeer peer;
    // The peer reports its key as hex while PairedDevice holds the raw bytes; the host's key goes
    // the other way below, from raw bytes to hex.
    const std::string peerKey = QByteArray::fromHex(QByteArray::fromStdString(peer.key())).toStdString();
    storeDevices({PairedDevice{peerKey, QStringLiteral("Peer"), QDateTime::currentDateTime(), 4}});
    startLan();
    const std::string hostKey = hexOf(*lan().state().publicKey).toStdString();
    const auto connected = requestOf(peer, {{"op", "connect"}, {"address", address()}, {"host_key", hostKey}});
    ASSERT_TRUE(connected.contains("conn")) << connected.dump();
    const int conn = connected.at("conn").get<int>();

    const auto info = requestOf(peer, {{"op", "call"}, {"conn", conn}, {"method", "host.info"}, {"body", "{}"}});
    EXPECT_EQ(info.value("status", 0), 200) << info.dump();

    // A streamed chat sends many answers under one tag, so the tag is kept and read in a loop
    // rather than passed through requestOf.
    const std::string tag = peer.send({{"op", "chat"}, {"conn", conn}, {"body", longChat(1500)}, {"stream", true}});
    int partials = 0;
    std::optional<nlohmann::json> last;
    while (true) {
        const auto line = answerOf(peer, tag);
        // An answer that doesn't come ends the test here; without this the loop would wait again
        // for a "done" chunk that may not arrive.
        ASSERT_TRUE(line.has_value());
        ASSERT_TRUE(line->contains("chunk")) << line->dump();
        if (line->at("chunk").value("done", false)) {
            last = line->at("chunk");
            break;
        }
        // Counted after the check for "done", so the closing chunk isn't taken for a partial.
        ++partials;
    }
    EXPECT_EQ(last->value("status", 0), 200);
    EXPECT_FALSE(contentOf(last->value("text", "")).empty());
    EXPECT_GT(partials, 0) << "a long reply streams";
    requestOf(peer, {{"op", "close"}, {"conn", conn}});
}

// The prompt tokens the engine took from the slot's cache for one short chat on that slot.
int cachedTokens(const EngineSession& session, int slot) {
    // The prompt is the same at each call, so a second call on the slot can reuse the first one's
    // tokens. One output token is enough, as just the prompt's handling is measured.
    const Json body = {{"messages", {{{"role", "user"}, {"content", "Name three colours of the rainbow, please."}}}},
                       {"max_tokens", 1},
                       {"id_slot", slot},
                       {"cache_prompt", true}};
    HttpClient client;
    const HttpReply reply = runTask(client.fetch(
        test::engineRequest(session, QStringLiteral("/chat/completions"), QByteArray::fromStdString(body.dump())),
        1 << 20));
    const Json answer = Json::parse(reply.body.toStdString(), nullptr, false);
    // A failed request gives -1, which differs from 0 for an empty cache; it fails both the
    // "greater than 0" and the "equal to 0" expectation.
    if (reply.head.status != 200 || !answer.is_object()) return -1;
    return answer["timings"].value("cache_n", -1);
}

TEST_F(LanRealEngine, RemovingADeviceErasesItsSlotsCache) {
    const TestDevice device;
    // The device is paired with 3, the same number that cachedTokens sends as id_slot, so removing
    // it must affect the slot measured here.
    storeDevices({paired(device, 3)});
    startLan();
    (void)cachedTokens(*session, 3);
    EXPECT_GT(cachedTokens(*session, 3), 0) << "a repeated prompt reuses the slot's cache";
    runTask(lan().removeDevice(device.hex()));
    // Each measurement fills the slot again, so this must be the first chat on it after the
    // removal; one more before it would bring the count back above 0.
    EXPECT_EQ(cachedTokens(*session, 3), 0) << "the erase emptied the slot";
}

}  // namespace
}  // namespace vorblen
