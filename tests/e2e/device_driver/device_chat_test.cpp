// A device chatting with a real host, each in its own process of one keyring session, QUIC on
// loopback. DeviceChat's cases share one host_driver serving setup's engine and tiny model (and a
// copy of it to switch to) and one paired device_driver with its chat streams traced; faults are
// signals to the real processes: the device killed, the engine killed, the host stopped, killed
// and started again. The order of the cases matters: the last ones replace the processes.
// ToolLoopOnFakeEngine runs the host on the fake engine, whose scripted answers call a tool.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/device_driver/drivers.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/keyring_session.h"
#include "tests/support/real_engine.h"
#include "tests/support/wiki_peer.h"

namespace vorblen {
namespace {

using namespace drivers;
using namespace std::chrono_literals;

// Long enough that the host sends pieces of it (at most one a second) before it ends; the engine
// ends it where the context is full.
constexpr int kLongReply = 6000;
// Eight tokens are enough for a reply that is not empty, so the cases that only ask whether an
// answer came use this and end quickly.
constexpr int kShortReply = 8;
// All the tiny model holds: the engine cuts a larger one down to it, while the host would tell the
// device the larger one and the device fill a prompt that the engine refuses.
constexpr int kContext = 2048;
// A silent request's link is probed every second, each probe given two.
const QStringList kDeviceOptions{QStringLiteral("--trace"), QStringLiteral("--link-watch"),
                                 QStringLiteral("1000,2000")};

// The state's "live" is keyed by conversation id. The contains() check has to come first:
// operator[] on a const object with a missing key is undefined in nlohmann's JSON, and a
// conversation with no request running need not have an entry.
bool hasLiveText(const Json& state, const std::string& id) {
    return state["live"].contains(id) && !state["live"][id].value("text", "").empty();
}

// A null or a string in place of a conversation gives an empty list, so a case fails at its check
// of the size. Check the size before using an index, as the cases do with ASSERT_EQ.
std::vector<Json> messagesOf(const Json& conversation) {
    std::vector<Json> messages;
    if (conversation.is_object() && conversation["messages"].is_array()) {
        for (const Json& message : conversation["messages"]) messages.push_back(message);
    }
    return messages;
}

// Each comparison adds 0 or 1: the roles user, assistant, user give 1. Cases that ask only for
// "one answer and no second" use this rather than the full list of messages.
int repliesOf(const Json& conversation) {
    int replies = 0;
    for (const Json& message : messagesOf(conversation)) replies += message.value("role", "") == "assistant";
    return replies;
}

// A file that is missing or cannot be opened reads as empty, so a check of its first bytes fails
// as it would for wrong content.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What the DeviceChat cases hand on to each other. Members are destroyed in reverse order, so the
// device and host objects go while the directory and the keyring session still exist; keep that
// order when adding a field.
struct DeviceChatShared {
    // Directory and port are the same at each start, so a restarted host finds its earlier data
    // and a paired device reaches it at the known port. The new Host is built before the
    // assignment destroys the old one, so a running process has to be killed before this is called
    // again. A host started here is not serving yet: serve() must follow.
    bool startHost() {
        host = std::make_unique<Host>(QDir(dir.path()).filePath(QStringLiteral("host")), 0, HostEngine{engine.server});
        return host->startLan(port).is_object();
    }
    // The directory is kept from one start to the next, so conversations and the pairing survive a
    // killed process; the device's own UDP port is a new one each time. Wait for loaded() before
    // the first call.
    void startDevice() {
        device = std::make_unique<Device>(QDir(dir.path()).filePath(QStringLiteral("device")), unusedUdpPort(),
                                          kDeviceOptions);
    }

    test::KeyringSession keyring;  // first: both drivers join it through the environment
    QTemporaryDir dir;
    test::RealEngine engine;
    // Chosen once in setup and then kept, since the device was paired with the host at this port
    // and a restart has to listen there again.
    int port = 0;
    std::unique_ptr<Host> host;
    std::unique_ptr<Device> device;
    std::string modelId;
    std::string secondId;
    // Stays empty unless the host itself lists the paired device, so it confirms the pairing from
    // the host's side before setup sets ready.
    std::string deviceKey;
    // Set by the last step of setup alone; a return at an earlier step leaves it false.
    bool ready = false;
};

class DeviceChat : public SharedHostAndDevice<DeviceChatShared> {
protected:
    // Runs once for the suite, in an order the steps depend on: host, both models with their
    // options, serving, then the device and its pairing. Without an engine s_shared stays unset; a
    // later step that fails leaves it set with ready false.
    static void SetUpTestSuite() {
        const auto engine = test::realEngine();
        if (!engine) return;  // each case skips, or fails where the engine is required
        s_shared = std::make_unique<DeviceChatShared>();
        DeviceChatShared& shared = *s_shared;
        shared.engine = *engine;
        shared.port = unusedUdpPort();
        if (!shared.startHost()) return;
        const std::string second = QDir(shared.dir.path()).filePath(QStringLiteral("second.gguf")).toStdString();
        if (!QFile::copy(QString::fromStdString(engine->model), QString::fromStdString(second))) return;
        shared.modelId = shared.host->import(engine->model);
        shared.secondId = shared.host->import(second);
        // Both models get the same options, because the switch case has the host serve the second
        // one too and its context must match what the other cases count on.
        for (const std::string& id : {shared.modelId, shared.secondId}) {
            shared.host->command({{"cmd", "load"},
                                  {"model", id},
                                  {"options", {{"ctx", kContext}, {"threads", 1}, {"threads_batch", 1}}}});
        }
        if (shared.modelId.empty() || shared.secondId.empty() || !shared.host->serve(shared.modelId)) return;
        shared.startDevice();
        if (!shared.device->loaded()) return;
        const Json paired = shared.device->call("pair", pairArguments(shared.port, shared.host->openPairing()));
        // A call that succeeds with nothing to tell answers null, while a refusal comes as a
        // string such as "modelSwitchNotAllowed". Pairing alone is not enough for the cases: the
        // device must also report its connection.
        if (paired != Json(nullptr) || !shared.device->connected().is_object()) return;
        const Json devices = shared.host->devices(1);
        if (devices.is_array()) shared.deviceKey = devices[0].value("key", "");
        shared.ready = !shared.deviceKey.empty();
    }

    // A new conversation whose replies are at most that long.
    std::string conversationWithReplies(int tokens) {
        // get() throws if the answer is not a string, which ends the case here instead of going on
        // with a wrong id. The limit is set on this conversation alone, so one case's choice does
        // not reach another's.
        const std::string id = device().call("newConversation").get<std::string>();
        device().call("setSettings", {{"id", id}, {"max_tokens", tokens}});
        return id;
    }
    // Sends and waits for the request's end.
    void send(const std::string& id, const std::string& text) {
        // The answer is not looked at, because a request that failed still ends this call. Its
        // reason stands in the state's "failed" under the conversation's id, where the cases look
        // for it.
        device().call("send", {{"id", id}, {"text", text}}, 180s);
    }
    // Starts sending and returns once the reply is on its way: its first live text is shown.
    std::string sendUntilLiveText(const std::string& id, const std::string& text) {
        // The mark is taken before the request starts, so that a state arriving between start and
        // wait is still found.
        const size_t from = device().seen();
        const std::string sending = device().start("send", {{"id", id}, {"text", text}});
        const Json live = device().stateWhere([&](const Json& state) { return hasLiveText(state, id); }, from, 120s);
        // EXPECT and not ASSERT, since gtest's ASSERT returns without a value and this method
        // returns the id. The caller goes on and needs that id for replyTo().
        EXPECT_TRUE(live.is_object()) << "no live text came";
        return sending;
    }
    // The engine's process now: a model switch or a new start replaces it.
    int enginePid() { return host().command({{"cmd", "enginePid"}}).value("pid", 0); }
};

TEST_F(DeviceChat, AStreamedChatShowsLiveTextAndSavesASealedReplyWithItsSpeed) {
    device().call("setLiveText", {{"on", true}});
    const std::string id = conversationWithReplies(kLongReply);
    // Device output is kept for the whole suite, so states and trace events are read from this
    // mark on; without it those of earlier cases would be counted.
    const size_t from = device().seen();
    send(id, "Tell me a long story.");

    bool shown = false;
    // One state with text is enough. All states since the mark are searched, as send() returns
    // only after the request has ended and the newest state says nothing about what was shown on
    // the way.
    for (const Json& state : device().statesSince(from)) shown = shown || hasLiveText(state, id);
    EXPECT_TRUE(shown) << "the reply was not shown as it came";
    const std::vector<Json> messages = messagesOf(device().conversation(id));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].value("role", ""), "assistant");
    EXPECT_FALSE(messages[1].value("text", "").empty());
    // A reply saved without a speed reads as 0.0 and fails here too.
    EXPECT_GT(messages[1].value("speed", 0.0), 0.0) << messages[1].dump();
    const QString file = QDir(QDir(s_shared->dir.path()).filePath(QStringLiteral("device")))
                             .filePath(QStringLiteral("device/conversations/%1.json").arg(QString::fromStdString(id)));
    // A sealed file starts with this tag; a conversation written as plain JSON would start with a
    // brace.
    EXPECT_TRUE(fileBytes(file).startsWith("VBN2"));

    // One stream: pieces with text, then the final item.
    const std::vector<Json> trace = device().eventsSince("chunk", from);
    // Exactly one stream was opened, so the text came from a single request and not from one that
    // was sent again.
    EXPECT_EQ(device().eventsSince("open", from).size(), 1u);
    ASSERT_FALSE(trace.empty());
    EXPECT_TRUE(trace.back().value("done", false));
    int pieces = 0;
    // Counts an item only if it is not the final one and carries text: items with 0, 5 and 7
    // characters and then the final one give 2. An item without "chars" counts as empty.
    for (const Json& chunk : trace) pieces += !chunk.value("done", false) && chunk.value("chars", 0) > 0;
    EXPECT_GT(pieces, 0);
}

TEST_F(DeviceChat, WithLiveTextOffNoTextComesBeforeTheReply) {
    device().call("setLiveText", {{"on", false}});
    const std::string id = conversationWithReplies(kLongReply);
    const size_t from = device().seen();
    send(id, "Tell me a long story.");
    // Switched back before the checks, because an ASSERT that fails leaves the case at once, and
    // later cases that wait for live text would then run with it off.
    device().call("setLiveText", {{"on", true}});

    for (const Json& state : device().statesSince(from)) EXPECT_FALSE(hasLiveText(state, id)) << state["live"].dump();
    // The default of -1 makes an item without "chars" fail instead of passing as empty. The final
    // item is held to 0 as well.
    for (const Json& chunk : device().eventsSince("chunk", from))
        EXPECT_EQ(chunk.value("chars", -1), 0) << chunk.dump();
    const std::vector<Json> messages = messagesOf(device().conversation(id));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_FALSE(messages[1].value("text", "").empty());
}

TEST_F(DeviceChat, ALongConversationIsCompactedByTheEnginesSummaryBeforeItIsSent) {
    const std::string id = conversationWithReplies(kShortReply);
    // Plain words: the tokenizer splits them about as the estimate assumes (a run of one letter
    // would take far more tokens than estimated, and the engine would refuse the prompt).
    std::string paragraph;
    while (paragraph.size() < 400) paragraph += "The keeper of the lighthouse wrote down the ships he saw. ";
    // The paragraph is a sentence of 58 characters repeated seven times, 406 in all, and the
    // number in front makes each message differ. The loop ends once the conversation fills 0.8 of
    // the context; the limit of 200 messages only stops it if the usage does not rise.
    for (int i = 0; i < 200 && device().call("contextUsage", {{"id", id}}).get<double>() < 0.8; ++i) {
        device().call("appendMessage", {{"id", id}, {"text", std::to_string(i) + " " + paragraph}});
    }
    // Makes sure the loop ended because the conversation was full and not because it ran out of
    // turns; otherwise the checks below would blame the compaction for a conversation that was too
    // short.
    ASSERT_GT(device().call("contextUsage", {{"id", id}}).get<double>(), 0.8);
    const size_t from = device().seen();
    send(id, "And now?");

    bool compacting = false;
    for (const Json& state : device().statesSince(from)) {
        // The defaults matter, as states before and after the request may hold no live entry for
        // this conversation or one without steps; both then give an empty array to loop over.
        // Compaction shows up as a step whose tool is "compact".
        for (const Json& step : state["live"].value(id, Json::object()).value("steps", Json::array())) {
            compacting = compacting || step.value("tool", "") == "compact";
        }
    }
    EXPECT_TRUE(compacting) << "no compaction was shown";
    EXPECT_FALSE(device().call("state")["device"]["failed"].contains(id))
        << device().call("state")["device"]["failed"].dump();
    EXPECT_EQ(device().eventsSince("open", from).size(), 2u) << "the summary and the question";
    const Json conversation = device().conversation(id);
    EXPECT_FALSE(conversation.value("summary", "").empty()) << conversation.dump().substr(0, 2000);
    EXPECT_GT(conversation.value("summary_upto", 0), 0);
    const std::vector<Json> messages = messagesOf(conversation);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().value("role", ""), "assistant");
    // How much room the summary leaves is not asked: a random-weight model writes as long a
    // summary as it may.
}

TEST_F(DeviceChat, AnImageRequestToAHostWithoutAnImageModelIsImageUnavailable) {
    const std::string id = device().call("newConversation").get<std::string>();
    device().call("generateImage", {{"id", id}, {"prompt", "A lighthouse at dusk"}});
    const Json state = device().call("state")["device"];
    // The refusal is not read from the call's answer but from the state, as with a failed chat.
    // The prompt stays in the conversation as its only message, marked as an image request.
    EXPECT_EQ(state["failed"].value(id, ""), "imageUnavailable") << state["failed"].dump();
    const std::vector<Json> messages = messagesOf(device().conversation(id));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].value("kind", ""), "image");
}

TEST_F(DeviceChat, ASwitchToTheSecondModelAnswersAndInfoNamesItAndWithSwitchingOffItIsNotAllowed) {
    // The host decides whether a device may switch, so the permission is set there and not on the
    // device.
    host().command({{"cmd", "set"}, {"settings", {{"device_model_switch", true}}}});
    EXPECT_EQ(device().call("switchModel", {{"model", s_shared->secondId}}, 180s), Json(nullptr));
    EXPECT_EQ(device().call("state")["device"]["info"].value("model_id", ""), s_shared->secondId);
    const std::string id = conversationWithReplies(kShortReply);
    send(id, "Hello?");
    EXPECT_EQ(repliesOf(device().conversation(id)), 1);

    // The way back has to come while switching is still allowed. It also leaves the first model
    // served, which the next cases expect.
    EXPECT_EQ(device().call("switchModel", {{"model", s_shared->modelId}}, 180s), Json(nullptr));
    host().command({{"cmd", "set"}, {"settings", {{"device_model_switch", false}}}});
    EXPECT_EQ(device().call("switchModel", {{"model", s_shared->secondId}}, 180s), Json("modelSwitchNotAllowed"));
    // A refused switch must leave things as they were: the info still names the first model.
    EXPECT_EQ(device().call("state")["device"]["info"].value("model_id", ""), s_shared->modelId);
}

// ---- a local program's chats through the device's proxy and forwardRaw ----

const std::string kProxyKey = "vb-deviceproxykeyofthisdevicechat0123";

// The model is asked for by the name "vorblen", the same one the proxy lists, and not by the id of
// an imported model.
Json chatBody(int maxTokens) {
    return {{"model", "vorblen"},
            {"messages", Json::array({{{"role", "user"}, {"content", "Tell me a story."}}})},
            {"max_tokens", maxTokens}};
}

// The npm `openai` client's results of the operations, one per operation.
Json openaiThroughTheProxy(int port, const Json& ops) {
    // The peer reads this object from its standard input and prints an array of results in the
    // order of the operations.
    const Json input{
        {"baseUrl", "http://localhost:" + std::to_string(port) + "/v1"}, {"apiKey", kProxyKey}, {"ops", ops}};
    const auto peer = test::run_process({test::environmentValue("VORBLEN_NODE"),
                                         test::environmentValue("VORBLEN_PEERS_DIR") + "/openai_proxy_peer.mjs"},
                                        input.dump(), 180s);
    EXPECT_EQ(peer.exit_code, 0) << peer.err;
    // Parsing is told not to throw: output that is not JSON becomes a discarded value, and the
    // caller's check for three results then fails and prints it.
    return Json::parse(peer.out, nullptr, false);
}

TEST_F(DeviceChat, TheOpenaiClientThroughTheDeviceProxyListsTheModelsAndChatsWholeAndStreamed) {
    // Port 0 leaves the choice to the system, and the answer is the port really in use. A start
    // that failed would answer with something else than a positive number.
    const Json port = device().call("proxy", {{"port", 0}, {"key", kProxyKey}});
    ASSERT_TRUE(port.is_number_integer() && port.get<int>() > 0) << port.dump();
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "live text on" : "live text off");
        // The setting changes while the same proxy keeps running, so the second round also shows
        // that a running proxy follows it.
        device().call("setLiveText", {{"on", live}});
        const Json results =
            openaiThroughTheProxy(port.get<int>(), Json::array({
                                                       {{"op", "models"}},
                                                       {{"op", "chat"}, {"body", chatBody(kShortReply)}},
                                                       {{"op", "stream"}, {"body", chatBody(kLongReply)}},
                                                   }));
        ASSERT_EQ(results.size(), 3u) << results.dump();
        EXPECT_EQ(results[0]["ids"][0], "vorblen") << results[0].dump();
        ASSERT_TRUE(results[1]["content"].is_string()) << results[1].dump();
        EXPECT_FALSE(results[1]["content"].get<std::string>().empty());
        const Json& chunks = results[2]["chunks"];
        ASSERT_TRUE(results[2]["content"].is_string()) << results[2].dump().substr(0, 2000);
        EXPECT_FALSE(results[2]["content"].get<std::string>().empty());
        // back() on an empty array is undefined, so the size is asserted before the last chunk is
        // read.
        ASSERT_GE(chunks.size(), 2u);
        EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "stop");
        // Off: the role with the whole text, then the end; on: the host's pieces between them.
        if (live) {
            EXPECT_GT(chunks.size(), 2u);
        } else {
            EXPECT_EQ(chunks.size(), 2u);
        }
    }
    device().call("setLiveText", {{"on", true}});
}

TEST_F(DeviceChat, AForwardedBodyWithItsOwnRequestIdSentTwiceGetsTheLedgersOneAnswer) {
    Json body = chatBody(kShortReply);
    // The id is part of the body and both calls pass the same bytes, which is how the second one
    // can be recognised as the same request.
    body["vorblen_rid"] = "0123456789abcdef0123456789abcdef";
    const Json first = device().call("forwardRaw", {{"body", body.dump()}}, 120s);
    const Json again = device().call("forwardRaw", {{"body", body.dump()}}, 120s);
    ASSERT_EQ(first.value("status", 0), 200) << first.dump();
    // A second run of the engine would have answered other words under another id.
    EXPECT_EQ(again.value("status", 0), 200);
    EXPECT_EQ(again.value("text", ""), first.value("text", ""));
}

TEST_F(DeviceChat, AStreamedForwardsDeltasComeBeforeItsResult) {
    const size_t from = device().seen();
    // Started and not called, because the id is needed afterwards to tell this request's deltas
    // and its result from other lines.
    const std::string forwarding =
        device().start("forwardRaw", {{"body", chatBody(kLongReply).dump()}, {"stream", true}});
    const Json result = device().replyTo(forwarding, 120s);
    ASSERT_TRUE(result.value("ok", false)) << result.dump();
    EXPECT_EQ(result["result"].value("status", 0), 200);
    size_t deltas = 0;
    bool afterResult = false;
    bool answered = false;
    // The raw lines are used because the question is one of order between two kinds of line,
    // events and replies; picking out the deltas alone would lose it.
    const std::vector<Json>& lines = device().child().lines;
    for (size_t i = from; i < lines.size(); ++i) {
        // Delta events carry the request's id as well, so the reply is told from them by its
        // "reply" field. The lines delta, delta, reply give 2 deltas and afterResult false; delta,
        // reply, delta would set it.
        if (lines[i].value("id", Json()) == Json(forwarding) && lines[i].contains("reply")) answered = true;
        if (isEvent(lines[i], "delta") && lines[i].value("id", Json()) == Json(forwarding)) {
            ++deltas;
            afterResult = afterResult || answered;
        }
    }
    EXPECT_GT(deltas, 0u);
    EXPECT_FALSE(afterResult) << "a delta came after the result";
}

TEST_F(DeviceChat, ServingStoppedTheRequestIsNotRunningAndTheQuestionWaitsForRetry) {
    // Only serving ends; the host's process stays up. The device therefore gets the reason
    // "notRunning" from its request, unlike in the cases that stop or kill the host.
    host().command({{"cmd", "stop"}}, 120s);
    const std::string id = conversationWithReplies(kShortReply);
    send(id, "Anyone there?");
    Json state = device().call("state")["device"];
    EXPECT_EQ(state["failed"].value(id, ""), "notRunning") << state["failed"].dump();
    std::vector<Json> messages = messagesOf(device().conversation(id));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].value("role", ""), "user");

    ASSERT_TRUE(host().serve(s_shared->modelId));
    // Retry takes the question already saved and adds no second one. It also has to clear the
    // entry in "failed".
    device().call("retry", {{"id", id}}, 180s);
    EXPECT_EQ(repliesOf(device().conversation(id)), 1);
    EXPECT_FALSE(device().call("state")["device"]["failed"].contains(id));
}

TEST_F(DeviceChat, TheEngineKilledMidAnswerFailsTheRequestAndRetryAnswersOnceTheHostServesAgain) {
    // Asked for in the case itself, since the model switches and restarts of earlier cases have
    // replaced the engine's process.
    const int engine = enginePid();
    // The default of 0 must not reach kill(): process id 0 means the caller's whole process group,
    // so SIGKILL would end the test itself.
    ASSERT_GT(engine, 0);
    const std::string id = conversationWithReplies(kLongReply);
    const std::string sending = sendUntilLiveText(id, "Tell me a long story.");
    ::kill(engine, SIGKILL);
    // Here "ok" says that the call came to its end, not that an answer was received; the failure
    // is in the state read next.
    ASSERT_TRUE(device().replyTo(sending, 120s).value("ok", false));
    const Json state = device().call("state")["device"];
    EXPECT_EQ(state["failed"].value(id, ""), "failed") << state["failed"].dump();
    std::vector<Json> messages = messagesOf(device().conversation(id));
    ASSERT_EQ(messages.size(), 1u) << "nothing of the cut answer is saved";

    // With its engine gone the host has to be told to serve again before a retry can be answered.
    ASSERT_TRUE(host().serve(s_shared->modelId));
    device().call("retry", {{"id", id}}, 180s);
    messages = messagesOf(device().conversation(id));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].value("role", ""), "assistant");
}

TEST_F(DeviceChat, TheDeviceKilledMidReplyKeepsEveryMessageAndRetryAnswersAfterItsRestart) {
    const std::string id = conversationWithReplies(kShortReply);
    send(id, "First question.");
    ASSERT_EQ(messagesOf(device().conversation(id)).size(), 2u);
    // The limit is raised only for the second question, so that its reply is still being written
    // when the device is killed.
    device().call("setSettings", {{"id", id}, {"max_tokens", kLongReply}});
    // The returned id is dropped, as the process that would have answered it is killed on the next
    // line.
    sendUntilLiveText(id, "Second question.");
    device().kill();

    s_shared->startDevice();
    ASSERT_TRUE(device().loaded());
    std::vector<Json> messages = messagesOf(device().conversation(id));
    // The three are the first question, its answer and the second question. The half-written reply
    // must not appear as a fourth.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].value("text", ""), "First question.");
    EXPECT_EQ(messages[1].value("role", ""), "assistant");
    EXPECT_EQ(messages[2].value("text", ""), "Second question.");
    // The restarted device has the long limit from before, so it is lowered to keep the retry
    // short.
    device().call("setSettings", {{"id", id}, {"max_tokens", kShortReply}});
    device().call("retry", {{"id", id}}, 180s);
    messages = messagesOf(device().conversation(id));
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3].value("role", ""), "assistant");
}

TEST_F(DeviceChat, TheHostStoppedMidReplyIsDroppedAndAfterItGoesOnTheSameBodyGoesAgainForOneReply) {
    const std::string id = conversationWithReplies(kLongReply);
    const size_t from = device().seen();
    const std::string sending = sendUntilLiveText(id, "Tell me a long story.");
    // A stopped process keeps its sockets but answers nothing, so the device sees silence and no
    // closed connection. The engine is a process of its own and gets no signal here.
    host().signal(SIGSTOP);
    // Two missed probes drop the link; the request then waits to go again.
    const Json waiting =
        device().stateWhere([](const Json& state) { return state.value("reconnecting", false); }, from, 120s);
    // The host is continued before the result is asserted. If the ASSERT came first and failed,
    // the shared host would stay stopped for the cases after this one.
    host().signal(SIGCONT);
    ASSERT_TRUE(waiting.is_object()) << "the stopped host's link was never dropped";
    ASSERT_TRUE(device().replyTo(sending, 180s).value("ok", false));

    // The first stream and at least one more; a request that had to try several times passes as
    // well.
    EXPECT_GE(device().eventsSince("open", from).size(), 2u) << "the body was not sent again";
    const Json state = device().call("state")["device"];
    EXPECT_FALSE(state["failed"].contains(id)) << state["failed"].dump();
    // The default of true makes a state without the field fail.
    EXPECT_FALSE(state.value("reconnecting", true));
    const std::vector<Json> messages = messagesOf(device().conversation(id));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].value("role", ""), "assistant");
}

TEST_F(DeviceChat, TheHostKilledAndStartedAgainMidReplyLeavesAtMostOneReplyAndNoneLostForRetry) {
    const std::string id = conversationWithReplies(kLongReply);
    const std::string sending = sendUntilLiveText(id, "Tell me a long story.");
    host().kill();
    // The new host uses the old port and directory, so the device can return to it without pairing
    // again. It has no engine running until serve() is called.
    ASSERT_TRUE(s_shared->startHost());
    ASSERT_TRUE(host().serve(s_shared->modelId));
    // The request must end either way, with a reply or with a failure; which one depends on when
    // the host died, and the branch below covers both.
    ASSERT_TRUE(device().replyTo(sending, 180s).value("ok", false));

    const Json conversation = device().conversation(id);
    const int replies = repliesOf(conversation);
    EXPECT_LE(replies, 1);
    if (replies == 0) {
        // With no reply, the question must still be the last message, since that is what retry
        // sends.
        EXPECT_EQ(messagesOf(conversation).back().value("role", ""), "user");
        device().call("setSettings", {{"id", id}, {"max_tokens", kShortReply}});
        device().call("retry", {{"id", id}}, 180s);
    }
    EXPECT_EQ(repliesOf(device().conversation(id)), 1);
}

// ---- the tool loop, on the fake engine: the real one cannot be made to call a tool ----

QByteArray sseLine(const Json& event) {
    // An event is "data: ", the JSON and an empty line. dump() without an indent writes one line,
    // which matters because a line break would split the event.
    return "data: " + QByteArray::fromStdString(event.dump()) + "\n\n";
}

Json scriptOf(const std::vector<Json>& events) {
    Json chunks = Json::array();
    // Base64 carries the exact bytes, line breaks included, through the JSON of the script. One
    // event gives two chunks: the event and the closing [DONE].
    for (const Json& event : events) chunks.push_back(sseLine(event).toBase64().toStdString());
    chunks.push_back(QByteArray("data: [DONE]\n\n").toBase64().toStdString());
    return {{"status", 200}, {"contentType", "text/event-stream"}, {"chunks", chunks}, {"delayMs", 5}};
}

Json delta(Json fields, const char* finish = nullptr) {
    // Both branches are made a Json, so a missing finish becomes a JSON null, as in a chunk that
    // is not the last, and no string is built from a null pointer.
    return {{"choices", Json::array({{{"index", 0},
                                      {"delta", std::move(fields)},
                                      {"finish_reason", finish ? Json(finish) : Json(nullptr)}}})}};
}

TEST(ToolLoopOnFakeEngine, TheModelListsTheConversationsFolderAndTheReplyHoldsTheStep) {
    // Declared first so that it is destroyed last: the host and the device below start inside this
    // session. The fake likewise comes before the host that runs its executable.
    test::KeyringSession keyring;
    QTemporaryDir dir;
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("notes"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile note(QDir(folder).filePath(QStringLiteral("plan.txt")));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("Buy milk.");
    note.close();
    // The first chat calls the tool; the one that carries its result answers.
    const Json call =
        delta({{"role", "assistant"},
               {"tool_calls", Json::array({{{"index", 0},
                                            {"id", "call_7"},
                                            {"type", "function"},
                                            {"function", {{"name", "list_files"}, {"arguments", "{}"}}}}})}},
              "tool_calls");
    const Json answer = delta({{"role", "assistant"}, {"content", "The folder holds plan.txt."}}, "stop");
    const Json scripts{{"chatScripts", Json::array({scriptOf({call}), scriptOf({answer})})}};
    // Json goes through text to become the nlohmann::json that the fake is built from.
    test::FakeLlamaServer fake(nlohmann::json::parse(scripts.dump()));
    const QString model = writeFakeModel(dir.path());

    const int port = unusedUdpPort();
    Host host(QDir(dir.path()).filePath(QStringLiteral("host")), 0, HostEngine{fake.executable().toStdString()});
    ASSERT_TRUE(host.startLan(port).is_object());
    ASSERT_FALSE(host.serveModel(model.toStdString()).empty());
    Device device(QDir(dir.path()).filePath(QStringLiteral("device")), unusedUdpPort(),
                  {QStringLiteral("--fake-tools")});
    ASSERT_TRUE(device.loaded());
    ASSERT_EQ(device.call("pair", pairArguments(port, host.openPairing())), Json(nullptr));
    // Streamed: the fake's scripted answers are event streams.
    device.call("setLiveText", {{"on", true}});
    // Adding a folder answers with the id of a conversation tied to it, so the question below goes
    // to that conversation without a separate newConversation.
    const std::string id = device.call("addFolder", {{"path", folder.toStdString()}}).get<std::string>();
    device.call("send", {{"id", id}, {"text", "What is in my folder?"}}, 120s);

    const std::vector<Json> messages = messagesOf(device.conversation(id));
    ASSERT_EQ(messages.size(), 2u) << device.call("state")["device"]["failed"].dump();
    EXPECT_EQ(messages[1].value("text", ""), "The folder holds plan.txt.");
    // A reply without steps must fail here, not read past the object.
    const Json steps = messages[1].value("steps", Json::array());
    ASSERT_EQ(steps.size(), 1u) << messages[1].dump();
    EXPECT_EQ(steps[0].value("tool", ""), "list_files");
    // A step that worked carries no "ok" at all, so the field's presence is the sign of failure.
    EXPECT_FALSE(steps[0].contains("ok")) << "the step failed";

    std::vector<Json> chats;
    // The fake also records requests to other paths, so only chat completions are kept. Two are
    // expected: the question, and the one that brings the tool's result.
    for (const auto& request : fake.events("request")) {
        if (request["path"] == "/v1/chat/completions") chats.push_back(request["body"]);
    }
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_TRUE(chats[0].contains("tools"));
    const Json& sent = chats[1]["messages"];
    // Guards the index below: sizes are unsigned, so size() - 2 on a single message would wrap
    // round to a huge number.
    ASSERT_GE(sent.size(), 2u);
    const Json& calls = sent[sent.size() - 2];
    EXPECT_EQ(calls.value("role", ""), "assistant");
    ASSERT_EQ(calls["tool_calls"].size(), 1u) << calls.dump();
    EXPECT_EQ(calls["tool_calls"][0]["id"], "call_7");
    EXPECT_EQ(calls["tool_calls"][0]["function"]["name"], "list_files");
    const Json& result = sent.back();
    EXPECT_EQ(result.value("role", ""), "tool");
    // The result must name the same id as the call in the message before it, as that id is what
    // ties the two together for the model.
    EXPECT_EQ(result.value("tool_call_id", ""), "call_7");
    EXPECT_NE(result.value("content", "").find("plan.txt"), std::string::npos) << result.dump();
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

// The device's sources for "search" and "research" come from the encyclopedia; a question whose
// own words find nothing gets the queries the host's model writes, and those find the articles.
TEST(ToolLoopOnFakeEngine, SourcesComeFromTheQueriesTheModelWritesWhenTheQuestionFindsNothing) {
    test::KeyringSession keyring;
    QTemporaryDir dir;
    test::WikiPeer wiki;
    // Only these two queries have pages, so the question's own words find nothing and the device
    // must turn to the model.
    wiki.search({{"lang", "en"}, {"q", "Alan Turing"}, {"pages", {{{"title", "Alan Turing"}}}}});
    wiki.search({{"lang", "en"}, {"q", "Enigma machine"}, {"pages", {{{"title", "Enigma machine"}}}}});
    wiki.article({{"lang", "en"}, {"title", "Alan Turing"}, {"extract", "Alan Turing broke Enigma."}});
    wiki.article({{"lang", "en"}, {"title", "Enigma machine"}, {"extract", "A cipher machine."}});
    // The two lines carry different list marks, "1. " and "- ". Both must be taken off, since only
    // the bare titles match the searches set up above.
    const Json answer{
        {"choices", Json::array({{{"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", "1. Alan Turing\n- Enigma machine"}}},
                                  {"finish_reason", "stop"}}})}};
    // The answer is one plain JSON body and no event stream, to match a request sent with "stream"
    // false.
    const Json script{{"status", 200},
                      {"contentType", "application/json"},
                      {"chunks", Json::array({QByteArray::fromStdString(answer.dump()).toBase64().toStdString()})}};
    test::FakeLlamaServer fake(nlohmann::json::parse(Json{{"chatScript", script}}.dump()));
    const QString model = writeFakeModel(dir.path());
    const int port = unusedUdpPort();
    Host host(QDir(dir.path()).filePath(QStringLiteral("host")), 0, HostEngine{fake.executable().toStdString()});
    ASSERT_TRUE(host.startLan(port).is_object());
    ASSERT_FALSE(host.serveModel(model.toStdString()).empty());
    Device device(QDir(dir.path()).filePath(QStringLiteral("device")), unusedUdpPort(),
                  {QStringLiteral("--wiki-base"), QString::fromStdString(wiki.base()), QStringLiteral("--public"),
                   QStringLiteral("127.0.0.1")});
    ASSERT_TRUE(device.loaded());
    ASSERT_EQ(device.call("pair", pairArguments(port, host.openPairing())), Json(nullptr));
    device.call("setWebAccess", {{"on", true}});
    // The queries are the model's only while the device is connected and the host serving.
    ASSERT_TRUE(device
                    .stateWhere(
                        [](const Json& state) {
                            // is_object() comes before value(), which throws on anything but an
                            // object, and the info may still be null while the device is
                            // connecting. The search starts at 0, so a fitting state that has
                            // already come counts too.
                            return state.value("status", "") == "connected" && state["info"].is_object() &&
                                   state["info"].value("running", false);
                        },
                        0)
                    .is_object());

    const std::string question = "Who broke the German naval code in the war?";
    const std::string en = wiki.base() + "/en/wiki/";
    const Json sources = device.call("gatherSources", {{"mode", "research"}, {"question", question}}, 120s);
    // The order is part of the check: sources follow the order of the model's queries. A title's
    // spaces become underscores in its address, so "Alan Turing" gives /en/wiki/Alan_Turing.
    EXPECT_EQ(
        sources,
        Json::array({{{"title", "Alan Turing"}, {"url", en + "Alan_Turing"}, {"text", "Alan Turing broke Enigma."}},
                     {{"title", "Enigma machine"}, {"url", en + "Enigma_machine"}, {"text", "A cipher machine."}}}));
    std::vector<std::string> searched;
    for (const auto& request : wiki.requests()) {
        if (request["endpoint"] == "search") searched.push_back(request["query"]["q"]);
    }
    ASSERT_FALSE(searched.empty());
    // The question's own words are tried first, without "Who", "the", "in" and the question mark.
    EXPECT_EQ(searched.front(), "broke German naval code war");
    std::vector<Json> chats;
    for (const auto& request : fake.events("request")) {
        if (request["path"] == "/v1/chat/completions") chats.push_back(request["body"]);
    }
    // One chat gives all the queries; the model is not asked once for each source.
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]["stream"], false);
    EXPECT_EQ(chats[0]["max_tokens"], 96);
    EXPECT_EQ(chats[0]["temperature"], 0);
    EXPECT_EQ(chats[0]["chat_template_kwargs"], Json({{"enable_thinking", false}}));
    // The model gets the question in full as the second message, not the shortened words of the
    // search.
    EXPECT_EQ(chats[0]["messages"][1]["content"], question);
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

}  // namespace
}  // namespace vorblen
