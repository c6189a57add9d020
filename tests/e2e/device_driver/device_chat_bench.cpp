// The device chat's costs against baselines measured in the same run. One host_driver serving
// setup's engine with its real local API, one device_driver paired with it (its streams traced):
//   first token: a one-token reply from the stream's opening to that token on the device, against
//   the same messages streamed at the local API to its first token; beside it `send` to that token
//   (the question's sealed save included) and a long reply's first piece beyond the host's first
//   second (it sends at most one piece a second). In this process, on one scripted channel: 20,000
//   deltas through the controller (a send, its flushes and its save) against collectChatAnswer
//   alone, and buildChatRequest of 2,000 messages against one JSON encoding of them. Medians of 20;
//   last line "device-chat first-token ratio R".
//   proxy: the npm `openai` client streaming a long reply through the device's proxy against the
//   same request at the local API (characters per second over the whole request, and first text),
//   a one-token forwardRaw against the local API, and a 12 MiB reply of the fake engine forwarded
//   with onDelta against chatStream read directly on the same channel. Medians of 10; last line
//   "device-proxy chars/s ratio R".
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/chat_request.h"
#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/core/http_client.h"
#include "app/core/secret_store.h"
#include "app/store/key_vault.h"
#include "tests/e2e/device_driver/drivers.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/scripted_chat_controller.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen {
namespace {

using namespace drivers;
using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

constexpr int kChatRounds = 20;
constexpr int kProxyRounds = 10;
constexpr int kLongReply = 4000;
// All the tiny model holds (the engine cuts a larger one down to it): a long reply ends there.
constexpr int kContext = 2048;
const std::string kApiKey = "vb-devicechatbenchlocalapikey0123";
const std::string kProxyKey = "vb-devicechatbenchproxykey01234567";

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void figure(const char* name, double value) {
    std::printf("figure %s %.3f\n", name, value);
}

// A host serving setup's engine with its local API on, and a device paired with it.
struct Served {
    bool start(const test::RealEngine& engine) {
        const int port = unusedUdpPort();
        host = std::make_unique<Host>(QDir(dir.path()).filePath(QStringLiteral("host")), 0, HostEngine{engine.server});
        if (!host->startLan(port).is_object()) return false;
        modelId = host->import(engine.model);
        host->command({{"cmd", "load"},
                       {"model", modelId},
                       {"options", {{"ctx", kContext}, {"threads", 1}, {"threads_batch", 1}}}});
        host->command({{"cmd", "set"}, {"settings", {{"local_api_key", kApiKey}}}});
        host->command({{"cmd", "localApi"}, {"on", true}});
        if (!host->serve(modelId)) return false;
        apiBase = host->localApi().first;
        device = std::make_unique<Device>(QDir(dir.path()).filePath(QStringLiteral("device")), unusedUdpPort(),
                                          QStringList{QStringLiteral("--trace")});
        if (!device->loaded()) return false;
        if (device->call("pair", pairArguments(port, host->openPairing())) != Json(nullptr)) return false;
        device->call("setLiveText", {{"on", true}});
        return device->connected().is_object();
    }
    ~Served() {
        if (device) device->quit();
        if (host) host->quit();
    }

    test::KeyringSession keyring;  // first: both drivers join it
    QTemporaryDir dir;
    std::unique_ptr<Host> host;
    std::unique_ptr<Device> device;
    std::string modelId;
    std::string apiBase;
};

std::string question(int round) {
    return "Question " + std::to_string(round) + " of " + std::to_string(QDateTime::currentMSecsSinceEpoch()) + ".";
}

// The messages the device sends for a new conversation holding only this question.
Json deviceMessages(const std::string& text) {
    Conversation conversation;
    conversation.id = QStringLiteral("c-0123456789abcdef");
    conversation.messages.push_back(ChatMessage{.role = QStringLiteral("user"),
                                                .text = QString::fromStdString(text),
                                                .at = ChatTime(QDateTime::currentDateTime())});
    return buildChatRequest(conversation, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {})["messages"];
}

// Reads the pieces and drops them.
ChatProgress discardedPieces() {
    ChatProgress progress;
    progress.onPieces = [](const std::string&, const std::string&) {};
    return progress;
}

struct ApiTiming {
    double firstMs = 0;  // to the first content, or to the whole answer when not streamed
    bool ok = false;
};

// One request at the local API: streamed, timed to its first content; else to its whole answer.
QCoro::Task<ApiTiming> askLocalApi(std::string base, std::string model, Json messages, int maxTokens, bool stream) {
    HttpClient client;
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(QString::fromStdString(base + "/chat/completions"));
    request.headers.append(HttpHeaders::value_type("authorization", QByteArray::fromStdString("Bearer " + kApiKey)));
    request.headers.append(HttpHeaders::value_type("content-type", "application/json"));
    request.body = QByteArray::fromStdString(
        Json{{"model", model}, {"messages", messages}, {"max_tokens", maxTokens}, {"stream", stream}}.dump());
    const auto start = std::chrono::steady_clock::now();
    ApiTiming timing;
    if (!stream) {
        auto fetching = client.fetch(std::move(request), 16 << 20);
        const HttpReply reply = co_await std::move(fetching);
        timing.firstMs = millisSince(start);
        timing.ok = reply.head.status == 200;
        co_return timing;
    }
    auto exchange = client.start(std::move(request));
    auto heading = exchange->head();
    const HttpResponseHead head = co_await std::move(heading);
    auto buffer = std::make_shared<QByteArray>();
    auto first = std::make_shared<double>(0);
    exchange->setBodySink([buffer, first, start](QByteArray chunk) {
        if (*first > 0) return;
        buffer->append(chunk);
        for (qsizetype end = buffer->indexOf("\n\n"); end >= 0; end = buffer->indexOf("\n\n")) {
            const QByteArray event = buffer->left(end);
            buffer->remove(0, end + 2);
            if (!event.startsWith("data: ")) continue;
            const Json data = Json::parse(event.mid(6).toStdString(), nullptr, false);
            // Events may lack "choices" or "delta" (the usage, the end): nothing is assumed of them.
            const Json choices = data.is_object() ? data.value("choices", Json()) : Json();
            if (!choices.is_array() || choices.empty() || !choices[0].is_object()) continue;
            const Json& choice = choices[0];
            const Json delta = choice.value("delta", Json());
            const Json content = delta.is_object() ? delta.value("content", Json()) : Json();
            // A token that is not whole text yet (part of a character) shows first in the end event.
            const bool ended = choice.value("finish_reason", Json()).is_string();
            if ((content.is_string() && !content.get<std::string>().empty()) || ended) {
                *first = millisSince(start);
                return;
            }
        }
    });
    auto finishing = exchange->finished();
    co_await std::move(finishing);
    timing.firstMs = *first;
    timing.ok = head.status == 200 && *first > 0;
    co_return timing;
}

// The trace event of that kind from `from` on that matches.
Json traced(Device& device, size_t from, const std::function<bool(const Json&)>& match) {
    for (const Json& event : device.eventsSince("chunk", from)) {
        if (match(event)) return event;
    }
    return nullptr;
}

TEST(DeviceChatBench, FirstTokenThroughTheLinkAgainstTheLocalApi) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    Served served;
    ASSERT_TRUE(served.start(engine));
    Device& device = *served.device;

    std::vector<double> linkMs;
    std::vector<double> sendMs;
    std::vector<double> apiMs;
    std::vector<double> pieceBeyondMs;
    for (int round = 0; round < kChatRounds; ++round) {
        // A one-token reply: the token comes in the final item.
        const std::string text = question(round);
        const std::string id = device.call("newConversation").get<std::string>();
        device.call("setSettings", {{"id", id}, {"max_tokens", 1}});
        const size_t from = device.seen();
        const int64_t sentUs = nowUs();
        device.call("send", {{"id", id}, {"text", text}}, 120s);
        const std::vector<Json> opens = device.eventsSince("open", from);
        const Json done = traced(device, from, [](const Json& event) { return event.value("done", false); });
        ASSERT_EQ(opens.size(), 1u);
        ASSERT_TRUE(done.is_object());
        linkMs.push_back(static_cast<double>(done.value("us", int64_t{0}) - opens[0].value("us", int64_t{0})) / 1000);
        sendMs.push_back(static_cast<double>(done.value("us", int64_t{0}) - sentUs) / 1000);

        const ApiTiming api =
            runTask(askLocalApi(served.apiBase, served.modelId, deviceMessages(question(round + 1000)), 1, true), 120s);
        ASSERT_TRUE(api.ok);
        apiMs.push_back(api.firstMs);

        // A long reply: its first piece, beyond the host's first second.
        const std::string longId = device.call("newConversation").get<std::string>();
        device.call("setSettings", {{"id", longId}, {"max_tokens", kLongReply}});
        const size_t longFrom = device.seen();
        device.call("send", {{"id", longId}, {"text", question(round + 2000)}}, 120s);
        const std::vector<Json> longOpens = device.eventsSince("open", longFrom);
        const Json piece = traced(device, longFrom, [](const Json& event) {
            return !event.value("done", false) && event.value("chars", 0) > 0;
        });
        ASSERT_EQ(longOpens.size(), 1u);
        ASSERT_TRUE(piece.is_object()) << "the long reply came whole";
        pieceBeyondMs.push_back(
            static_cast<double>(piece.value("us", int64_t{0}) - longOpens[0].value("us", int64_t{0})) / 1000 - 1000);
    }

    // 20,000 deltas on one scripted channel: through a send, and read alone.
    test::ChatVault vault;
    AppScope scope;
    scope.overrideWithValue(keyVaultProvider, vault.vault);
    scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
    scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
    auto channel = std::make_shared<test::ScriptedHostChannel>();
    channel->byHand = true;
    auto chat = test::startScriptedChat(scope, vault.path(QStringLiteral("scripted")), channel);
    ASSERT_TRUE(spinUntil([&] { return chat->state().loaded; }));
    runTask(chat->setLiveText(true));
    const auto feed = [](StreamProducer<ChatChunk>& producer) {
        for (int i = 0; i < 20000; ++i) producer.add(ChatChunk{.done = false, .content = "word "});
        producer.add(ChatChunk{
            .done = true, .status = 200, .text = R"({"choices":[{"message":{"role":"assistant","content":"done"}}]})"});
        producer.close();
    };
    const QString id = runTask(chat->newConversation());
    int publications = 0;
    QObject::connect(chat.get(), &NotifierBase::changed, chat.get(), [&publications] { ++publications; });
    auto sending = std::make_shared<QCoro::Task<>>(chat->send(id, QStringLiteral("Count.")));
    ASSERT_TRUE(spinUntil([&] { return !channel->handChats.empty(); }));
    publications = 0;
    auto start = std::chrono::steady_clock::now();
    feed(channel->handChats.back());
    runTask(std::move(*sending));
    const double throughSendMs = millisSince(start);
    const int sendPublications = publications;
    StreamProducer<ChatChunk> alone;
    auto items = alone.stream();
    feed(alone);
    start = std::chrono::steady_clock::now();
    runTask(collectChatAnswer(std::move(items), discardedPieces()));
    const double aloneMs = millisSince(start);
    chat->dispose();

    // buildChatRequest of 2,000 messages against one JSON encoding of them.
    Conversation long2000;
    long2000.id = QStringLiteral("c-00000000000000aa");
    Json plain = Json::array();
    for (int i = 0; i < 2000; ++i) {
        const QString role = i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
        const QString words = QStringLiteral("Message %1 with a few words in it, as people write them.").arg(i);
        long2000.messages.push_back(
            ChatMessage{.role = role, .text = words, .at = ChatTime(QDateTime::currentDateTime())});
        plain.push_back(Json{{"role", role.toStdString()}, {"content", words.toStdString()}});
    }
    start = std::chrono::steady_clock::now();
    const std::string built =
        buildChatRequest(long2000, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}).dump();
    const double buildMs = millisSince(start);
    start = std::chrono::steady_clock::now();
    const std::string encoded = plain.dump();
    const double encodeMs = millisSince(start);
    EXPECT_FALSE(built.empty() || encoded.empty());

    const double link = median(linkMs);
    const double api = median(apiMs);
    figure("device_chat_first_token_link_ms", link);
    figure("device_chat_first_token_local_api_ms", api);
    figure("device_chat_first_token_added_ms", link - api);
    figure("device_chat_send_to_token_ms", median(sendMs));
    figure("device_chat_first_piece_beyond_first_second_ms", median(pieceBeyondMs));
    figure("device_chat_20000_deltas_send_ms", throughSendMs);
    figure("device_chat_20000_deltas_alone_ms", aloneMs);
    figure("device_chat_20000_deltas_ratio", throughSendMs / std::max(aloneMs, 0.001));
    figure("device_chat_20000_deltas_publications", sendPublications);
    figure("device_chat_build_2000_ms", buildMs);
    figure("device_chat_encode_2000_ms", encodeMs);
    figure("device_chat_build_2000_ratio", buildMs / std::max(encodeMs, 0.001));
    figure("device_chat_first_token_ratio", link / api);
    std::printf("device-chat first-token ratio %.3f\n", link / api);
}

// ---- the proxy ----

// A controller whose channel the bench reads directly too.
class OpenController final : public DeviceController {
public:
    using DeviceController::DeviceController;
    using DeviceController::ensureConnection;
};

QByteArray sseEventOf(const Json& event) {
    return "data: " + QByteArray::fromStdString(event.dump()) + "\n\n";
}

// 12 MiB of answer in deltas of 4 KiB, 64 to a chunk of the script, then the end.
Json twelveMiBScript() {
    const std::string piece(4096, 'x');
    const QByteArray event = sseEventOf(
        {{"choices", Json::array({{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}})}});
    Json chunks = Json::array();
    QByteArray chunk;
    for (int i = 0; i < 3072; ++i) {
        chunk += event;
        if ((i + 1) % 64 == 0) {
            chunks.push_back(chunk.toBase64().toStdString());
            chunk.clear();
        }
    }
    chunks.push_back(
        (sseEventOf(
             {{"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}}) +
         "data: [DONE]\n\n")
            .toBase64()
            .toStdString());
    return {
        {"chatScript", {{"status", 200}, {"contentType", "text/event-stream"}, {"chunks", chunks}, {"delayMs", 0}}}};
}

struct Throughput {
    double forwardMs = 0;
    double directMs = 0;
};

// The fake engine's 12 MiB answer forwarded with onDelta and read directly, turn about.
Throughput twelveMiB(int rounds) {
    test::KeyringSession keyring;
    QTemporaryDir dir;
    test::FakeLlamaServer fake(nlohmann::json::parse(twelveMiBScript().dump()));
    const QString model = writeFakeModel(dir.path());
    const int port = unusedUdpPort();
    Host host(QDir(dir.path()).filePath(QStringLiteral("host")), 0, HostEngine{fake.executable().toStdString()});
    Throughput result;
    if (!host.startLan(port).is_object() || host.serveModel(model.toStdString()).empty()) return result;

    test::ChatVault vault;
    AppScope scope;
    scope.overrideWithValue(keyVaultProvider, vault.vault);
    scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
    scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
    auto controller = std::make_shared<OpenController>(scope);
    controller->build();
    if (!spinUntil([&] { return controller->state().loaded; })) return result;
    const auto problem = runTask(controller->pair(QStringLiteral("127.0.0.1:%1").arg(port),
                                                  QString::fromStdString(host.openPairing()), QStringLiteral("Bench")));
    if (problem) return result;
    const std::string body =
        Json{{"model", "vorblen"}, {"messages", Json::array({{{"role", "user"}, {"content", "Much."}}})}}.dump();
    std::vector<double> forwarded;
    std::vector<double> direct;
    for (int round = 0; round < rounds; ++round) {
        qsizetype chars = 0;
        auto start = std::chrono::steady_clock::now();
        const HostAnswer answer = runTask(
            controller->forwardRaw(QString::fromStdString(body),
                                   [&chars](const QString& content, const QString&) { chars += content.size(); }),
            300s);
        forwarded.push_back(millisSince(start));
        EXPECT_EQ(answer.status, 200);
        // The host sends at most a piece a second: a quick answer comes whole in its final item.
        EXPECT_GE(chars + answer.body.size(), qsizetype{12} << 20);

        const std::shared_ptr<HostChannel> channel = runTask(controller->ensureConnection());
        auto read = std::make_shared<size_t>(0);
        ChatProgress counting;
        counting.onPieces = [read](const std::string& content, const std::string&) { *read += content.size(); };
        start = std::chrono::steady_clock::now();
        const ChatAnswer whole = runTask(collectChatAnswer(channel->chatStream(body, true), std::move(counting)), 300s);
        direct.push_back(millisSince(start));
        EXPECT_EQ(whole.status, 200);
        EXPECT_GE(*read + whole.text.size(), size_t{12} << 20);
    }
    controller->dispose();
    host.quit();
    return {median(forwarded), median(direct)};
}

TEST(DeviceChatBench, ProxyCharactersPerSecondAgainstTheLocalApi) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    double proxyCps = 0;
    double apiCps = 0;
    double forwardAddedMs = 0;
    {
        Served served;
        ASSERT_TRUE(served.start(engine));
        const Json port = served.device->call("proxy", {{"port", 0}, {"key", kProxyKey}});
        ASSERT_TRUE(port.is_number_integer());
        const Json input{{"proxy",
                          {{"baseUrl", "http://localhost:" + std::to_string(port.get<int>()) + "/v1"},
                           {"apiKey", kProxyKey},
                           {"model", "vorblen"}}},
                         {"api", {{"baseUrl", served.apiBase}, {"apiKey", kApiKey}, {"model", served.modelId}}},
                         {"rounds", kProxyRounds},
                         {"maxTokens", kLongReply}};
        const auto peer =
            test::run_process({test::environmentValue("VORBLEN_NODE"),
                               test::environmentValue("VORBLEN_PEERS_DIR") + "/device_proxy_bench_peer.mjs"},
                              input.dump(), 900s);
        ASSERT_EQ(peer.exit_code, 0) << peer.err;
        const Json figures = Json::parse(peer.out, nullptr, false);
        ASSERT_TRUE(figures.is_object()) << peer.out;
        proxyCps = figures["proxy"].value("charsPerSecond", 0.0);
        apiCps = figures["api"].value("charsPerSecond", 0.0);
        figure("device_proxy_first_text_ms", figures["proxy"].value("firstText", 0.0));
        figure("device_proxy_local_api_first_text_ms", figures["api"].value("firstText", 0.0));
        figure("device_proxy_chars_per_second", proxyCps);
        figure("device_proxy_local_api_chars_per_second", apiCps);

        // A one-token reply: the forward inside the device against the local API from here.
        std::vector<double> forwards;
        std::vector<double> direct;
        for (int round = 0; round < kProxyRounds; ++round) {
            const Json body{{"model", "vorblen"},
                            {"messages", Json::array({{{"role", "user"}, {"content", question(round)}}})},
                            {"max_tokens", 1}};
            const Json forwarded = served.device->call("forwardRaw", {{"body", body.dump()}}, 120s);
            ASSERT_EQ(forwarded.value("status", 0), 200) << forwarded.dump();
            forwards.push_back(static_cast<double>(forwarded.value("us", int64_t{0})) / 1000);
            const ApiTiming api =
                runTask(askLocalApi(served.apiBase, served.modelId, body["messages"], 1, false), 120s);
            ASSERT_TRUE(api.ok);
            direct.push_back(api.firstMs);
        }
        forwardAddedMs = median(forwards) - median(direct);
        figure("device_proxy_forward_one_token_ms", median(forwards));
        figure("device_proxy_local_api_one_token_ms", median(direct));
        figure("device_proxy_forward_added_ms", forwardAddedMs);
    }

    const Throughput big = twelveMiB(5);
    ASSERT_GT(big.forwardMs, 0);
    figure("device_proxy_12mib_forward_ms", big.forwardMs);
    figure("device_proxy_12mib_direct_ms", big.directMs);
    figure("device_proxy_12mib_throughput_ratio", big.directMs / big.forwardMs);
    figure("device_proxy_chars_per_second_ratio", proxyCps / apiCps);
    std::printf("device-proxy chars/s ratio %.3f\n", proxyCps / apiCps);
}

}  // namespace
}  // namespace vorblen
