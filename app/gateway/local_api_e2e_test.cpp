// The local API as the program runs it: the real host controller starts the real llama-server
// on the tiny model (and a copy of it as a second model) and the local API over the real gate,
// backend and switch; the npm `openai` client (tests/peers) is the caller. One engine for the
// suite: CI time.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "app/core/async/when_all.h"
#include "app/core/http_client.h"
#include "app/engine/llama_server_process.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/host/embedding_controller.h"
#include "app/host/generation_gate.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/host/images/image_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/local_host_channel.h"
#include "app/host/perf_monitor.h"
#include "app/host/serving_host.h"
#include "tests/support/async_process.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/host_harness.h"
#include "tests/support/placeholder_model.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/served_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::runPeerWhileServing;
using test::runTask;

const QString kE2eKey = QStringLiteral("vb-local-api-e2e-key");

// The tiny model as "alpha" (served) and "beta", the tiny embedding model as "embedder", and the
// local API on with the suite's key.
struct Served : test::ServedEngine {
    // The models are looked up by name only after serve() has been given those names. Tests
    // compare replies and host state with the stored ids, which differ from the names.
    explicit Served(const test::RealEngine& engine) : ServedEngine(engine) {
        serve({.chatModels = {QStringLiteral("alpha"), QStringLiteral("beta")},
               .embeddingModels = {QStringLiteral("embedder")},
               .localApiKey = kE2eKey});
        alpha = model(QStringLiteral("alpha"));
        beta = model(QStringLiteral("beta"));
        embedder = model(QStringLiteral("embedder"));
    }

    LocalModel alpha;
    LocalModel beta;
    LocalModel embedder;
};

// Every test here works on the same s_served, so a switched model, a changed setting or an added
// model would carry over to the next test. A test that changes one of these puts it back and
// leaves alpha selected, or else has to run last.
class LocalApiRealEngine : public test::RealEngineSuite<Served> {
protected:
    // Checked up front because a stopped engine or API would otherwise show up only as connection
    // errors from the client.
    void SetUpServed() override {
        ASSERT_EQ(host().state().status, EngineStatus::running);
        ASSERT_TRUE(host().state().localApiRunning);
    }

    static HostController& host() { return s_served->harness.controller(); }
    // This is the gate the API's requests queue in, so its counts show from inside the process
    // what the client's requests are doing.
    static GenerationGate& gate() { return s_served->harness.scope->read(generationGateProvider); }
    static int port() { return s_served->harness.apiPort; }

    // Hands the operations to the client as JSON and returns its array of answers, where
    // answers[i] belongs to ops[i]. Without `parallel` the operations run one after another, which
    // tests that depend on an earlier operation rely on. An `at` of 0 means the harness's own API
    // port; a test that starts its own server passes that server's port.
    static json run(const json& ops, QString key = kE2eKey, bool parallel = false, int at = 0) {
        const json input{{"baseUrl", "http://127.0.0.1:" + std::to_string(at ? at : port()) + "/v1"},
                         {"apiKey", key.toStdString()},
                         {"ops", ops},
                         {"parallel", parallel}};
        // A hang guard only: a crowded machine can make one engine slow.
        const auto result = runPeerWhileServing(QStringLiteral("openai_local_api_peer.mjs"),
                                                QByteArray::fromStdString(input.dump()), 600s);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        // The final false turns off exceptions, so output that is not JSON gives a discarded value
        // for which is_array() is false, and the test can fail with a message.
        return json::parse(result.out.toStdString(), nullptr, false);
    }
    // The token cap keeps each answer short, as the engine may be slow where the suite runs.
    static json sayHiBody(const std::string& model, int maxTokens = 8) {
        return json{{"model", model},
                    {"messages", json::array({json{{"role", "user"}, {"content", "Say hi."}}})},
                    {"max_tokens", maxTokens}};
    }
};

TEST_F(LocalApiRealEngine, OpenAiClientListsChatsAndCompletes) {
    json stream = sayHiBody("alpha");
    // Asks for the token counts in the stream. They come in the last chunk, which is why
    // chunks.back() is checked for them below.
    stream["stream_options"] = json{{"include_usage", true}};
    const json answers = run(json::array({
        json{{"op", "models"}},
        json{{"op", "chat"}, {"body", sayHiBody("alpha")}},
        json{{"op", "stream"}, {"body", stream}},
        json{{"op", "completion"}, {"body", json{{"model", "alpha"}, {"prompt", "Once"}, {"max_tokens", 8}}}},
        json{{"op", "completionStream"}, {"body", json{{"model", "alpha"}, {"prompt", "Once"}, {"max_tokens", 8}}}},
    }));
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    const json& data = answers[0]["data"];
    // Three entries: alpha, beta and embedder, in the order they were served. The indexes below
    // depend on that order.
    ASSERT_EQ(data.size(), 3u) << answers[0].dump();
    EXPECT_EQ(data[0]["id"], "alpha");
    EXPECT_EQ(data[0]["owned_by"], "vorblen");
    // Compared as a whole object, so a field added to or dropped from this extension fails the
    // test as well as a wrong value.
    EXPECT_EQ(data[0]["vorblen"], json::parse(R"({"kind":"text","loaded":true})"));
    EXPECT_GT(data[0]["created"].get<int64_t>(), 0);
    EXPECT_EQ(data[2]["vorblen"]["kind"], "embedding");

    // The request names the model "alpha", but the reply carries the host's model id.
    EXPECT_EQ(answers[1]["model"], s_served->alpha.id.toStdString()) << answers[1].dump();
    EXPECT_FALSE(answers[1]["choices"][0]["message"]["content"].get<std::string>().empty());
    const json& chunks = answers[2]["chunks"];
    // At least one chunk with content and the closing one with the usage.
    ASSERT_GE(chunks.size(), 2u) << answers[2].dump();
    EXPECT_FALSE(answers[2]["content"].get<std::string>().empty());
    EXPECT_TRUE(chunks.back().contains("usage")) << chunks.back().dump();
    EXPECT_FALSE(answers[3]["choices"][0]["text"].get<std::string>().empty()) << answers[3].dump();
    EXPECT_FALSE(answers[4]["text"].get<std::string>().empty()) << answers[4].dump();

    // The same call that succeeded above, with only the key changed, so the 401 can come from
    // nothing else.
    const json refused = run(json::array({json{{"op", "models"}}}), QStringLiteral("vb-wrong"));
    EXPECT_EQ(refused[0]["status"], 401) << refused.dump();
}

TEST_F(LocalApiRealEngine, NamingTheSecondModelSwitchesUnlessSwitchingIsOff) {
    const json switched = run(json::array({json{{"op", "chat"}, {"body", sayHiBody("beta")}}}));
    EXPECT_EQ(switched[0]["model"], s_served->beta.id.toStdString()) << switched.dump();
    // The host's own state is checked too: the switch is a real change of the running model and
    // not just a label in the reply.
    EXPECT_EQ(host().state().runningModelId, s_served->beta.id);

    // With switching off, a request that names another model is not refused. The model that is
    // loaded answers it, so asking for alpha still gets beta.
    runTask(host().updateSettings([](HostSettings settings) {
        settings.localApiModelSwitch = false;
        return settings;
    }));
    const json kept = run(json::array({json{{"op", "chat"}, {"body", sayHiBody("alpha")}}}));
    EXPECT_EQ(kept[0]["model"], s_served->beta.id.toStdString()) << kept.dump();
    // Switching has to be on again before the next request, since that request is what brings
    // alpha back for the tests that follow.
    runTask(host().updateSettings([](HostSettings settings) {
        settings.localApiModelSwitch = true;
        return settings;
    }));
    const json back = run(json::array({json{{"op", "chat"}, {"body", sayHiBody("alpha")}}}));
    EXPECT_EQ(back[0]["model"], s_served->alpha.id.toStdString()) << back.dump();
}

TEST_F(LocalApiRealEngine, AnAbortedStreamFreesTheSlotForTheNext) {
    // Up to 400 tokens, so that plenty is left to generate when the client hangs up after two
    // chunks. With a short cap the answer might end by itself and the abort would prove nothing.
    json longer = sayHiBody("", 400);
    // A body with no model at all is valid too and goes to the loaded model.
    longer.erase("model");
    const json answers = run(json::array({
        json{{"op", "abortStream"}, {"body", longer}, {"after", 2}},
        json{{"op", "chat"}, {"body", sayHiBody("alpha")}},
    }));
    EXPECT_EQ(answers[0]["received"], 2) << answers.dump();
    // The second operation starts after the abort and needs the same engine, so a slot still held
    // by the dropped stream would keep it waiting.
    EXPECT_FALSE(answers[1]["choices"][0]["message"]["content"].get<std::string>().empty()) << answers.dump();
    // The count is polled because the gate is released on this process's event loop, which may
    // happen a little after the client has exited.
    EXPECT_TRUE(test::spinUntil([] { return gate().activeCount() == 0; }, 10s));
}

TEST_F(LocalApiRealEngine, SixteenStreamedClientsAllComplete) {
    json ops = json::array();
    // Four tokens each: the point is that sixteen requests at once all get an answer, not how long
    // the answers are.
    for (int i = 0; i < 16; ++i) ops.push_back(json{{"op", "stream"}, {"body", sayHiBody("alpha", 4)}});
    const json answers = run(ops, kE2eKey, true);
    ASSERT_EQ(answers.size(), 16u) << answers.dump();
    // The client reports a failed request as an answer with an "error" field, so its absence means
    // the stream ran to the end.
    for (const json& answer : answers) EXPECT_FALSE(answer.contains("error")) << answer.dump();
}

// One streamed request of the arrival-order test; logs "<index>h" at its head, "<index>c" per
// body chunk and "<index>e" at its end.
QCoro::Task<> streamInto(HttpClient* client, int port, int index, std::shared_ptr<std::vector<std::string>> log,
                         std::shared_ptr<QByteArray> body) {
    // The log and the body are shared pointers because the body sink below keeps its own copies
    // and is called after this coroutine has suspended.
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(port));
    request.headers.append(HttpHeaders::value_type("Authorization", "Bearer " + kE2eKey.toUtf8()));
    request.headers.append(HttpHeaders::value_type("Content-Type", "application/json"));
    const json sent{
        {"messages", json::array({json{{"role", "user"}, {"content", "Count to " + std::to_string(index)}}})},
        {"max_tokens", 6},
        {"stream", true}};
    request.body = QByteArray::fromStdString(sent.dump());
    const std::shared_ptr<HttpExchange> exchange = client->start(std::move(request));
    auto heading = exchange->head();
    const HttpResponseHead head = co_await std::move(heading);
    // Any status but 200 is logged as "x", which the test rejects, so a refused request cannot
    // pass for a started stream.
    log->push_back(std::to_string(index) + (head.status == 200 ? "h" : "x"));
    // The sink is set only after the head has been logged, so a stream's "h" comes before its
    // first "c" in the log.
    exchange->setBodySink([log, body, index](QByteArray chunk) {
        log->push_back(std::to_string(index) + "c");
        body->append(chunk);
    });
    auto finishing = exchange->finished();
    co_await std::move(finishing);
    // Logged once the exchange has finished, so no chunk of this stream should follow its "e".
    log->push_back(std::to_string(index) + "e");
}

TEST_F(LocalApiRealEngine, SixteenStreamsRunOneAtATimeInArrivalOrder) {
    // A request left over from an earlier test would upset the exact counts awaited below, so the
    // gate must be empty first.
    ASSERT_TRUE(test::spinUntil([] { return gate().activeCount() == 0 && gate().waitingCount() == 0; }, 120s));
    // Slot 0 is held while the sixteen arrive one after another, so their order is known.
    Completer<void> release;
    // Occupies the gate until the test lets go. Copies of a completer share one result, so
    // completing `release` further down ends the wait in here.
    GenerationGate::Body<int> held = [release](std::shared_ptr<GenerationGate::Ticket>) -> QCoro::Task<int> {
        auto waiting = Completer<void>(release).future();
        co_await std::move(waiting);
        co_return 0;
    };
    QCoro::Task<int> holder = gate().run<int>(0, 1, held);
    // The holder must be inside before the first request is sent, or request 0 could take the slot
    // and run at once instead of waiting.
    ASSERT_TRUE(test::spinUntil([] { return gate().activeCount() == 1; }));
    HttpClient client;
    auto log = std::make_shared<std::vector<std::string>>();
    std::vector<std::shared_ptr<QByteArray>> bodies;
    std::vector<QCoro::Task<>> streams;
    for (int i = 0; i < 16; ++i) {
        // Each stream gets its own body, while all of them write to the one log. That shared log
        // is what makes the order between streams visible.
        bodies.push_back(std::make_shared<QByteArray>());
        streams.push_back(streamInto(&client, port(), i, log, bodies.back()));
        // The next request is sent only when the gate counts this one as waiting: 1 after request
        // 0, 16 after request 15. The holder is active and not waiting, so it is not in the count.
        // Sent all at once, the requests could reach the gate in another order than their indexes.
        ASSERT_TRUE(test::spinUntil([i] { return gate().waitingCount() == i + 1; })) << "request " << i;
    }
    // From here the gate is free to admit the sixteen. The holder is finished first, then all
    // streams are awaited together.
    release.complete();
    runTask(std::move(holder));
    runTask(whenAll(std::move(streams)), 600s);

    // Each answer whole before the next one's head, in the order they came.
    std::vector<std::string> order;
    // The last character of an event is its type and the rest is the stream's index, so "12c" is a
    // chunk of stream 12. The log 0h 0c 0e 1h 1c 1e passes. In 0h 1h 0c the last event belongs to
    // stream 0 while the latest head is 1, so it is reported as interleaved.
    for (const std::string& event : *log) {
        const std::string index = event.substr(0, event.size() - 1);
        if (event.back() == 'h') order.push_back(index);
        EXPECT_NE(event.back(), 'x') << event;
        if (event.back() != 'h') {
            // Before any head has been seen the expected index is the empty string, which no event
            // has, so a chunk ahead of every head fails too.
            EXPECT_EQ(index, order.empty() ? std::string() : order.back()) << "interleaved: " << event;
        }
    }
    std::vector<std::string> arrived;
    for (int i = 0; i < 16; ++i) arrived.push_back(std::to_string(i));
    // Equality with "0" to "15" shows both the order and that every stream had exactly one head.
    EXPECT_EQ(order, arrived);
    // The closing marker of the event stream, which shows that the answer was not cut short.
    for (const auto& body : bodies) EXPECT_TRUE(body->contains("data: [DONE]")) << body->toStdString();
    EXPECT_EQ(gate().activeCount(), 0);
}

TEST_F(LocalApiRealEngine, EmbeddingsInBase64AndFloat) {
    // The first request leaves the encoding to the client library, which asks for base64 by
    // itself; the second asks for plain floats and names no model. The third goes out as a raw
    // request, since its numeric input is not something the API accepts.
    const json answers = run(json::array({
        json{{"op", "embeddings"}, {"body", json{{"model", "embedder"}, {"input", json::array({"one", "two"})}}}},
        json{{"op", "embeddings"}, {"body", json{{"input", "three"}, {"encoding_format", "float"}}}},
        json{{"op", "raw"}, {"path", "/embeddings"}, {"body", json{{"input", 3}}}},
    }));
    ASSERT_EQ(answers[0]["widths"].size(), 2u) << answers.dump();
    const int width = answers[0]["widths"][0];
    EXPECT_GT(width, 0);
    // The same width from both encodings shows that the base64 form decodes to the right number of
    // floats. One input gives one vector, hence an array with a single width.
    EXPECT_EQ(answers[1]["widths"], json::array({width})) << answers.dump();
    EXPECT_EQ(answers[2]["status"], 400);
    EXPECT_EQ(answers[2]["error"], "Invalid input");
}

// The host's own backend, except that after every switch it makes, the host's own chat selects
// another model through the LAN controller: the switch a request asked for is lost before the
// request is admitted, every time.
class LosesEverySwitch : public LocalApiHost {
public:
    // The channel is borrowed and has to outlive this object. `otherId` is the model that gets
    // selected after each switch.
    LosesEverySwitch(std::shared_ptr<LocalApiHost> host, LocalHostChannel* channel, QString otherId)
        : m_host(std::move(host)), m_channel(channel), m_otherId(std::move(otherId)) {}

    // Apart from switchTo, everything goes straight to the wrapped backend, so the server under
    // test sees real models and real settings.
    std::vector<ApiModel> models() const override { return m_host->models(); }
    bool allowModelSwitch() const override { return m_host->allowModelSwitch(); }
    // Lets the real switch finish, then selects the other model before the caller gets its answer.
    // The caller is handed the first result unchanged, so it believes the switch worked and finds
    // the wrong model running only when the request is to be admitted.
    QCoro::Task<SwitchResult> switchTo(ApiModel model) override {
        auto switching = m_host->switchTo(std::move(model));
        const SwitchResult result = co_await std::move(switching);
        const std::string body = json{{"id", m_otherId.toStdString()}}.dump();
        const HostCall select{.method = "model.select", .body = body};
        auto selecting = m_channel->call(select);
        const ChatAnswer selected = co_await std::move(selecting);
        // Kept so the test can tell that each selection was accepted, and how many switches were
        // tried.
        selects.push_back(selected.status);
        co_return result;
    }
    QCoro::Task<ApiImage> generateImage(ImageRequest request) override {
        return m_host->generateImage(std::move(request));
    }
    QCoro::Task<HostAnswer> withEmbeddingEngine(std::optional<ApiModel> model, EmbeddingAction action) override {
        return m_host->withEmbeddingEngine(std::move(model), std::move(action));
    }

    std::vector<int> selects;

private:
    std::shared_ptr<LocalApiHost> m_host;
    LocalHostChannel* m_channel;
    QString m_otherId;
};

TEST_F(LocalApiRealEngine, ASelectionFromTheHostsChatAfterEachSwitchEndsIn409AfterThree) {
    // This server is a second one beside the harness's own, with a port of its own. It shares the
    // host, the gate and the key with it, so only the backend differs.
    AppScope& scope = *s_served->harness.scope;
    LocalHostChannel channel(&scope.read(lanControllerProvider), QStringLiteral("desk"));
    // The request will ask for beta and the wrapper always goes back to alpha, so no attempt can
    // succeed.
    auto backend = std::make_shared<LosesEverySwitch>(makeHostApiBackend(scope), &channel, s_served->alpha.id);
    LocalApiConfig config;
    config.serving = hostControllerServingHost(scope);
    config.gate = scope.shared(generationGateProvider);
    config.backend = backend;
    config.apiKey = kE2eKey;
    config.maxReplyTokens = [] { return 64; };
    config.ollamaWithoutKey = [] { return false; };
    LocalApiServerImpl server(std::move(config));
    runTask(server.start());

    // The bound port is known only after start(), and it is passed on so that the client does not
    // talk to the harness's API.
    const json lost =
        run(json::array({json{{"op", "chat"}, {"body", sayHiBody("beta")}}}), kE2eKey, false, server.boundPort());
    EXPECT_EQ(lost[0]["status"], 409) << lost.dump();
    EXPECT_EQ(lost[0]["error"], "The model was switched by another request; try again");
    // Three entries mean three attempts before the 409, and the 200s show that each selection
    // really took the model away.
    EXPECT_EQ(backend->selects, (std::vector<int>{200, 200, 200}));
    EXPECT_EQ(host().state().runningModelId, s_served->alpha.id);
    // Giving up must not leave a place in the gate taken, or later requests would wait behind it.
    EXPECT_EQ(gate().activeCount(), 0);
    runTask(server.stop());
    server.dispose();
}

TEST_F(LocalApiRealEngine, AnExternalEndpointWithItsOwnKeyAnswersWhenNamed) {
    // A second engine stands in for an OpenAI-compatible service: its own port, key and model name.
    LlamaServerProcess remote;
    const EngineSession endpoint =
        runTask(remote.start(2048, QString::fromStdString(test::realEngine()->server), QStringLiteral("remote-tiny"),
                             QString::fromStdString(test::realEngine()->model), test::oneThread()),
                120s);
    // With an empty key the test could not show that the host sends the endpoint's own key along.
    ASSERT_FALSE(endpoint.token.isEmpty());
    const LocalModel external =
        runTask(host().addExternalModel(endpoint.baseUrl(), endpoint.token, QStringLiteral("remote-tiny"), false));
    // Naming the external model is enough to switch the host to it. Both the whole and the
    // streamed answer are tried.
    const json answers = run(json::array({json{{"op", "chat"}, {"body", sayHiBody("remote-tiny")}},
                                          json{{"op", "stream"}, {"body", sayHiBody("remote-tiny")}}}));
    EXPECT_EQ(answers[0]["model"], "remote-tiny") << answers.dump();
    EXPECT_FALSE(answers[0]["choices"][0]["message"]["content"].get<std::string>().empty()) << answers.dump();
    EXPECT_FALSE(answers[1]["content"].get<std::string>().empty()) << answers.dump();
    // The reply's model name alone does not tell which process answered, so the address of the
    // session is compared as well.
    ASSERT_TRUE(host().session().has_value());
    EXPECT_EQ(host().session()->url.value_or(QString()), endpoint.baseUrl())
        << "served by the endpoint, not the owned engine";

    // The host goes back to alpha before the external model is removed and its engine stopped, so
    // it is not left serving from an endpoint that has gone.
    runTask(host().selectModel(s_served->alpha.id));
    runTask(host().startServing());
    runTask(host().removeModel(external.id));
    runTask(remote.stop());
}

// Runs last: it adds a model whose name differs from another's only in case.
TEST_F(LocalApiRealEngine, BackendListsSwitchesAndRefuses) {
    // Calls the backend directly and not over HTTP, so fields that the API may not show can be
    // checked as well.
    HostApiBackend backend(*s_served->harness.scope);
    // An id that is not listed gives a default ApiModel, so the comparisons fail with their values
    // instead of the test breaking off.
    const auto find = [&](const QString& id) {
        for (const ApiModel& model : backend.models()) {
            if (model.modelId == id) return model;
        }
        return ApiModel{};
    };
    // Sets alpha as the served model whatever ran before, since the `loaded` values in the table
    // depend on it.
    runTask(host().selectModel(s_served->alpha.id));
    runTask(host().startServing());
    struct Case {
        const char* name;
        QString id;
        QString apiId;
        ApiModelKind kind;
        bool loaded;
    };
    // Whether the embedder is loaded depends on the tests that ran earlier, so the expected value
    // is taken from its controller. The chat models have fixed values.
    const Case cases[] = {
        {"served text", s_served->alpha.id, QStringLiteral("alpha"), ApiModelKind::text, true},
        {"other text", s_served->beta.id, QStringLiteral("beta"), ApiModelKind::text, false},
        {"embedding", s_served->embedder.id, QStringLiteral("embedder"), ApiModelKind::embedding,
         s_served->harness.scope->read(embeddingControllerProvider).state().modelId == s_served->embedder.id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiModel model = find(c.id);
        EXPECT_EQ(model.apiId, c.apiId);
        EXPECT_EQ(model.kind, c.kind);
        EXPECT_EQ(model.loaded, c.loaded);
        EXPECT_TRUE(model.modified.has_value());
        EXPECT_FALSE(model.vision);
        EXPECT_GT(model.size, 0);
    }
    EXPECT_TRUE(backend.allowModelSwitch());
    // An embedding model is listed but cannot be switched to as a chat model. It gets the same
    // answer as an id the host does not know.
    const SwitchResult embedding = runTask(backend.switchTo(find(s_served->embedder.id)));
    EXPECT_EQ(embedding.status, 404);
    EXPECT_EQ(embedding.body, errorBody(QStringLiteral("Unknown model"), QStringLiteral("unknown_model")));
    ApiModel unknown;
    unknown.modelId = QStringLiteral("m-nowhere");
    EXPECT_EQ(runTask(backend.switchTo(unknown)).status, 404);
    // Switching to the model that is already served succeeds too.
    const SwitchResult served = runTask(backend.switchTo(find(s_served->alpha.id)));
    EXPECT_EQ(served.status, 200);

    const QString path = s_served->models.filePath(QStringLiteral("ALPHA.gguf"));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(test::realEngine()->model), path));
    const ImportResult result = runTask(host().importModel(path));
    ASSERT_TRUE(std::get_if<Imported>(&result));
    // "alpha" and "ALPHA" are equal once lowered, so the name no longer tells them apart and the
    // API id becomes the model id.
    EXPECT_EQ(find(s_served->alpha.id).apiId, s_served->alpha.id);
    // The plain name still works and matches both models. The first in the list wins, which is
    // alpha, because it was there before the import.
    const auto named = findApiModel(backend.models(), "Alpha", ApiModelKind::text);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->modelId, s_served->alpha.id);
}

// Images through the real host controller, image controller and backend; the image server is the
// fake (the real one cannot run here), started anew whenever a request names the other model.
TEST(LocalApiImages, TheOpenAiClientGetsTwoImagesAndTheImageServicesRefusals) {
    test::HostHarness harness;
    test::FakeSdServer images;
    AppScope& scope = *harness.scope;
    // The overrides, the settings and the models all have to be in place before harness.loaded()
    // brings up the controller that uses them.
    scope.overrideWithValue(localApiServerFactoryProvider,
                            std::make_shared<LocalApiServerFactory>(localApiServerImplFactory()));
    scope.overrideWith(localApiBackendProvider,
                       [](AppScope& scope) { return std::make_shared<LocalApiBackend>(makeHostApiBackend(scope)); });
    // An empty optional means there is no bundled image engine, so the executable named in the
    // settings, the fake, is the one started.
    scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>());
    const auto file = [&](const QString& name, ModelKind kind) {
        return test::placeholderModel(harness.dir.path(), name, kind);
    };
    const LocalModel first = file(QStringLiteral("first"), ModelKind::image);
    const LocalModel second = file(QStringLiteral("second"), ModelKind::image);
    HostSettings settings;
    settings.localApiKey = kE2eKey;
    // The first model is the selected one, so the request for "second" below has to cause a
    // switch.
    settings.selectedImageModelId = first.id;
    settings.imageEnginePath = images.executable();
    harness.storeSettings(settings);
    runTask(HostStore(harness.dir.path(), harness.cipher).saveModels({first, second}));
    HostController& host = harness.loaded();
    runTask(host.setLocalApiEnabled(true));
    ASSERT_TRUE(host.state().localApiRunning);
    ImageController& controller = scope.read(imageControllerProvider);

    const auto run = [&](const json& body) {
        const json input{{"baseUrl", "http://127.0.0.1:" + std::to_string(harness.apiPort) + "/v1"},
                         {"apiKey", kE2eKey.toStdString()},
                         {"ops", json::array({json{{"op", "images"}, {"body", body}}})}};
        const auto result = runPeerWhileServing(QStringLiteral("openai_local_api_peer.mjs"),
                                                QByteArray::fromStdString(input.dump()), 600s);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        const json answers = json::parse(result.out.toStdString(), nullptr, false);
        // Unusable output becomes a null value here, so that indexing never runs on an empty
        // array.
        return answers.is_array() && !answers.empty() ? answers[0] : json();
    };
    const json two = run(json{{"model", "second"},
                              {"prompt", "a lighthouse"},
                              {"n", 2},
                              {"size", "256x256"},
                              {"response_format", "b64_json"}});
    // The defaults keep an error answer, which lacks these fields, from throwing before it can be
    // printed.
    EXPECT_EQ(two.value("count", 0), 2) << two.dump();
    ASSERT_EQ(two.value("lengths", json::array()).size(), 2u) << two.dump();
    EXPECT_GT(two["lengths"][0].get<int>(), 0);
    EXPECT_EQ(controller.state().runningModelId, second.id) << "naming the model started the server on it";
    // Asking for two images makes two jobs at the image server, not one job with two pictures.
    EXPECT_EQ(images.requests("/sdcpp/v1/img_gen").size(), 2u);
    // The backend records the timing after a successful generation, so the size shows that the
    // request's "256x256" got all the way through.
    const auto last = scope.read(perfMonitorProvider).state().lastImage;
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->width, 256);
    EXPECT_EQ(last->height, 256);

    // Each refusal of the image service in the shape the client reads; a changed behaviour takes
    // a restart of the fake, which naming the other model gives.
    struct Case {
        const char* name;
        json fake;
        const char* model;
        int status;
        const char* message;
        const char* type;
    };
    // The models alternate because the run above ended on "second": first, second, first makes
    // each case name a model that is not running, and so forces the restart.
    const Case cases[] = {
        {"queue full", {{"busy", true}}, "first", 429, "Image queue is full", "image_busy"},
        {"job failed", {{"jobOutcome", "failed"}}, "second", 500, "Image generation failed", "image_failed"},
        {"no image", {{"jobOutcome", "empty"}}, "first", 500, "Image generation failed", "image_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        images.setConfig(c.fake);
        const json refused = run(json{{"model", c.model}, {"prompt", "a lighthouse"}, {"size", "256x256"}});
        EXPECT_EQ(refused["status"], c.status) << refused.dump();
        EXPECT_EQ(refused["error"], c.message);
        EXPECT_EQ(refused["type"], c.type);
    }
    runTask(controller.stop());
    // No model is named here. After the stop such a request does not start the server again but is
    // refused.
    const json stopped = run(json{{"prompt", "a lighthouse"}});
    EXPECT_EQ(stopped["status"], 503) << stopped.dump();
    EXPECT_EQ(stopped["error"], "No image model is running");
    EXPECT_EQ(stopped["type"], "image_unavailable");
    runTask(host.setLocalApiEnabled(false));
}

}  // namespace
}  // namespace vorblen
