// The local API over the loopback core against the fake engine (for faults and logged bodies) and
// a scripted backend: the answer tables, the relay of fields, status and Content-Type, timings,
// the "id_slot" of external endpoints, the three attempts, and a caller gone mid-answer.
#include "app/gateway/local_api_server_impl.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/http_client.h"
#include "app/engine/llama_server_process.h"
#include "app/gateway/local_api_host.h"
#include "app/host/generation_gate.h"
#include "tests/support/async_process.h"
#include "tests/support/chosen_session_host.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_api_backend.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// The gateway's own key, sent by call() unless a test passes another one. It differs from the
// engine token below, so the relay test can tell which of the two reached the engine.
const QString kServerKey = QStringLiteral("vb-local-api-test-key");
const QString kEngineToken = QStringLiteral("engine-token-3d1f");

// The fake engine with the token the sessions carry.
struct FakeEngine : test::FakeEngineProcess {
    // Faults are a JSON object the fake engine starts with, and an empty one means normal
    // behaviour. Embeddings are off by default, so the embeddings test has to ask for them.
    explicit FakeEngine(const nlohmann::json& faults = nlohmann::json::object(), bool embeddings = false)
        : FakeEngineProcess(faults, {.token = kEngineToken, .embeddings = embeddings}) {}
};

// One finished answer, kept both as raw bytes and parsed, because a streamed answer is not a JSON
// document and can only be checked through its bytes.
struct Reply {
    int status = 0;
    QByteArray type;
    // Holds a discarded value when the answer was not JSON, so check is_object() before reading
    // members.
    Json body;
    QByteArray raw;
    HttpResponseHead head;
};

// The gateway runs inside the test process and is reached over real loopback HTTP. A test calls
// make() first, then sets the session and the backend's answers, which later requests see without
// a restart.
class LocalApiTest : public test::ScriptedLocalApiTest {
protected:
    // Must run before call(), which asks the server for its port. Passing false for withBackend
    // leaves only the session to answer from. The timing callback captures this fixture, so it
    // must not run after the fixture is gone.
    void make(bool withBackend = true, bool withGate = true) {
        LocalApiConfig config;
        config.apiKey = kServerKey;
        config.maxReplyTokens = [] { return 8192; };
        config.ollamaWithoutKey = [] { return false; };
        config.onTiming = [this](const QString& model, const ReplyTiming& timing) {
            timings.emplace_back(model, timing);
        };
        startServer(std::move(config), withBackend, withGate);
    }

    // Sends one request and waits for the whole answer, so it cannot serve a test that has to act
    // in the middle of a stream; such a test uses client.start() itself.
    Reply call(const QByteArray& method, const QString& path, const QByteArray& body = {}, QString key = kServerKey) {
        HttpRequest request;
        request.method = method;
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server->boundPort()).arg(path));
        // An empty key leaves the header out altogether, which is a different case from a wrong
        // key; both must end in 401.
        if (!key.isEmpty()) request.headers.append(HttpHeaders::value_type("Authorization", "Bearer " + key.toUtf8()));
        if (method == "POST") request.headers.append(HttpHeaders::value_type("Content-Type", "application/json"));
        request.body = body;
        const HttpReply reply = runTask(client.fetch(std::move(request), 64 * 1024 * 1024));
        Reply out;
        out.status = reply.head.status;
        out.type = reply.head.header("content-type");
        out.raw = reply.body;
        // The last argument turns exceptions off, so an event stream gives a discarded value here
        // instead of ending the test.
        out.body = Json::parse(reply.body.toStdString(), nullptr, false);
        out.head = reply.head;
        return out;
    }
    static std::string messageOf(const Reply& reply) {
        if (!reply.body.is_object() || !reply.body.contains("error") || !reply.body["error"].is_object())
            return "<none>";
        return reply.body["error"].value("message", "<none>");
    }
    // Same guards as messageOf(). The gateway's own refusals carry "vorblen_error", while a
    // failure handed over by the backend keeps its own type, such as "image_busy".
    static std::string typeOf(const Reply& reply) {
        if (!reply.body.is_object() || !reply.body.contains("error") || !reply.body["error"].is_object())
            return "<none>";
        return reply.body["error"].value("type", "<none>");
    }

    // Filled by the onTiming callback in order of arrival. An empty vector is the proof that an
    // answer reported no timing.
    std::vector<std::pair<QString, ReplyTiming>> timings;
    HttpClient client;
};

// Names a model that no test lists. That is no error: with a session running, the served model
// answers and the status is 200.
const QByteArray kChat = R"({"model":"whatever","messages":[{"role":"user","content":"hi"}],"max_tokens":8})";

// Each row is one request that must be refused by the gateway itself, in the same error shape and
// with the same Content-Type. The checks after the loop show that no chat row was passed on to the
// engine.
TEST_F(LocalApiTest, AnswersItsOwnRefusals) {
    FakeEngine engine;
    make();
    backend->list = {test::apiModel("m-a", "alpha")};
    struct Case {
        const char* name;
        QByteArray method;
        QString path;
        QByteArray body;
        bool running;
        int status;
        std::string message;
    };
    // At 33 MiB this is over the body limit. Without a model the same body gives 503 and not 413,
    // which fixes the order: the session is checked before the size of the body.
    const QByteArray huge(33 * 1024 * 1024, ' ');
    // The two size rows fail at different steps: "123456x10" does not fit the pattern and gives
    // "Invalid size", while "64x64" fits it but breaks the rules for sizes and gives "Invalid
    // request". A count sent as text, "2", is refused and not converted.
    const Case cases[] = {
        {"no model", "POST", "/v1/chat/completions", kChat, false, 503, "No model is running"},
        {"no model before the body", "POST", "/v1/chat/completions", huge, false, 503, "No model is running"},
        {"too large", "POST", "/v1/chat/completions", huge, true, 413, "Request too large"},
        {"not json", "POST", "/v1/chat/completions", "{", true, 400, "Invalid JSON"},
        {"not an object", "POST", "/v1/completions", "[1]", true, 400, "Invalid JSON"},
        {"bad utf-8", "POST", "/v1/chat/completions", "{\"a\":\"\xff\"}", true, 400, "Invalid JSON"},
        {"get of chat", "GET", "/v1/chat/completions", {}, true, 404, "Not found"},
        {"below models", "GET", "/v1/models/alpha", {}, true, 404, "Not found"},
        {"unknown", "POST", "/v2/chat", kChat, true, 404, "Not found"},
        {"input number", "POST", "/v1/embeddings", R"({"input":3})", true, 400, "Invalid input"},
        {"input empty", "POST", "/v1/embeddings", R"({"input":[]})", true, 400, "Invalid input"},
        {"input holds a number", "POST", "/v1/embeddings", R"({"input":["a",1]})", true, 400, "Invalid input"},
        {"size pattern", "POST", "/v1/images/generations", R"({"prompt":"p","size":"123456x10"})", true, 400,
         "Invalid size"},
        {"size rules", "POST", "/v1/images/generations", R"({"prompt":"p","size":"64x64"})", true, 400,
         "Invalid request"},
        {"no prompt", "POST", "/v1/images/generations", R"({"size":"1024x1024"})", true, 400, "Invalid request"},
        {"url", "POST", "/v1/images/generations", R"({"prompt":"p","response_format":"url"})", true, 400,
         "Only b64_json is supported"},
        {"n 0", "POST", "/v1/images/generations", R"({"prompt":"p","n":0})", true, 400, "n must be 1 to 4"},
        {"n 5", "POST", "/v1/images/generations", R"({"prompt":"p","n":5})", true, 400, "n must be 1 to 4"},
        {"n text", "POST", "/v1/images/generations", R"({"prompt":"p","n":"2"})", true, 400, "n must be 1 to 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each row, so rows do not depend on their order. The explicit std::optional
        // gives both branches a common type, which a bare session and std::nullopt would not have.
        session = c.running ? std::optional(engine.session()) : std::nullopt;
        const Reply reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(messageOf(reply), c.message);
        EXPECT_EQ(typeOf(reply), "vorblen_error");
        EXPECT_EQ(reply.type, "application/json; charset=utf-8");
    }
    EXPECT_TRUE(engine.requests("/v1/chat/completions").empty());
    EXPECT_TRUE(engine.requests("/chat/completions").empty());
}

// The key check covers a missing key as well as a wrong one. No engine is started, since none of
// these requests needs one.
TEST_F(LocalApiTest, OllamaPathsAndKeys) {
    make(false);
    session = EngineSession{};
    const Reply ollama = call("GET", QStringLiteral("/api/tags"));
    EXPECT_EQ(ollama.status, 404);
    EXPECT_EQ(ollama.body, Json::parse(R"({"error":"not found"})"));
    EXPECT_EQ(call("GET", QStringLiteral("/v1/models"), {}, QStringLiteral("wrong")).status, 401);
    EXPECT_EQ(call("GET", QStringLiteral("/v1/models"), {}, QString()).status, 401);
}

// With no backend the model list is built from the session alone, and embeddings and images do not
// exist as routes, hence 404 even though a session is set.
TEST_F(LocalApiTest, WithoutBackendListsTheSessionAndRefusesTheRest) {
    make(false);
    EXPECT_EQ(messageOf(call("GET", QStringLiteral("/v1/models"))), "No model is running");
    session = EngineSession{};
    session->model = QStringLiteral("served");
    const Reply list = call("GET", QStringLiteral("/v1/models"));
    // This form has neither "created" nor the "vorblen" object, which the list from a backend
    // carries.
    EXPECT_EQ(list.body,
              Json::parse(R"({"object":"list","data":[{"id":"served","object":"model","owned_by":"vorblen"}]})"));
    EXPECT_EQ(call("POST", QStringLiteral("/v1/embeddings"), R"({"input":"a"})").status, 404);
    EXPECT_EQ(call("POST", QStringLiteral("/v1/images/generations"), R"({"prompt":"a"})").status, 404);
}

// The backend gives the unloaded model first and the loaded one second. The answer must turn that
// round, and JSON arrays compare in order, so a list passed through unsorted fails.
TEST_F(LocalApiTest, ListsLoadedModelsFirst) {
    make();
    ApiModel image = test::apiModel("m-i", "pic");
    image.kind = ApiModelKind::image;
    // Whole seconds since the epoch, so the same number must come back as "created". The other
    // model has no time set and is listed with 0.
    image.modified = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    backend->list = {image, test::apiModel("m-a", "alpha", ApiModelKind::text, true)};
    const Reply list = call("GET", QStringLiteral("/v1/models"));
    EXPECT_EQ(list.body, Json::parse(R"({"object":"list","data":[
        {"id":"alpha","object":"model","created":0,"owned_by":"vorblen","vorblen":{"kind":"text","loaded":true}},
        {"id":"pic","object":"model","created":1700000000,"owned_by":"vorblen","vorblen":{"kind":"image","loaded":false}}]})"));
}

// Follows one streamed chat through the gateway: what is changed on the way to the engine, what
// passes untouched, and which parts of the engine's head do not come back.
TEST_F(LocalApiTest, RelaysFieldsAsSentAndTheEnginesHead) {
    FakeEngine engine;
    make();
    session = engine.session();
    // Expected to arrive as the first message, ahead of the caller's "hi".
    session->systemPrompt = QStringLiteral("be brief");
    // Mixes fields the gateway acts on, such as "model", with one it cannot know, "my_key", which
    // must reach the engine with its value and types unchanged.
    const QByteArray body =
        R"({"model":"nobody","messages":[{"role":"user","content":"hi"}],"max_tokens":8,"stream":true,)"
        R"("stream_options":{"include_usage":true},"ignore_eos":true,"my_key":[1,"2"]})";
    const Reply reply = call("POST", QStringLiteral("/v1/chat/completions"), body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.type.startsWith("text/event-stream")) << reply.type.toStdString();
    EXPECT_TRUE(reply.raw.contains("data: [DONE]"));
    for (const auto& [name, value] : reply.head.headers) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_NE(name, "keep-alive");
        EXPECT_NE(name, "access-control-allow-origin");
    }
    const auto sent = engine.requests("/v1/chat/completions");
    // Has to be an ASSERT, since the lines below index the first entry and would read past an
    // empty vector.
    ASSERT_EQ(sent.size(), 1u);
    const nlohmann::json& got = sent[0]["body"];
    // The session's model name replaces the caller's "nobody"; the timing below is filed under
    // that same name.
    EXPECT_EQ(got["model"], "served");
    EXPECT_EQ(got["id_slot"], 0);
    EXPECT_EQ(got["stream_options"], nlohmann::json::parse(R"({"include_usage":true})"));
    EXPECT_EQ(got["ignore_eos"], true);
    EXPECT_EQ(got["my_key"], nlohmann::json::parse(R"([1,"2"])"));
    EXPECT_EQ(got["messages"][0]["content"], "be brief");
    // The caller's key ends at the gateway, and the engine sees its own token in its place.
    EXPECT_EQ(sent[0]["authorization"], "Bearer " + kEngineToken.toStdString());
    // One answer gives one timing, even though the stream came in several events.
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].first, QStringLiteral("served"));
}

// An engine error goes through with its status and its own message and is not rewritten as a
// gateway error. An answer without timings is still relayed whole.
TEST_F(LocalApiTest, RelaysTheEnginesRefusalAndSkipsMissingTimings) {
    FakeEngine engine(nlohmann::json{{"chatStatus", 500}});
    make();
    session = engine.session();
    const Reply refused = call("POST", QStringLiteral("/v1/chat/completions"), kChat);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(messageOf(refused), "Chat refused");
    // Changes the running engine's behaviour, so the second request meets an answer without
    // timings on the same session.
    engine.fake.setFaults(nlohmann::json{{"timings", nullptr}});
    const Reply whole = call("POST", QStringLiteral("/v1/chat/completions"),
                             R"({"messages":[{"role":"user","content":"hi"}],"stream":true})");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.raw.contains("data: [DONE]"));
    // Covers both answers above: neither the refusal nor the stream without timings may call
    // onTiming.
    EXPECT_TRUE(timings.empty());
}

TEST_F(LocalApiTest, ExternalEndpointGetsNoSlotAndAnswersWhenNamed) {
    FakeEngine engine;
    make();
    backend->list = {test::apiModel("m-ext", "remote-one")};
    session = engine.session();
    // Setting a URL is what makes the session external. The base already ends in /v1 and the
    // request is expected at /v1/chat/completions, so the gateway must not add a second /v1.
    session->url = QStringLiteral("http://127.0.0.1:%1/v1").arg(engine.port);
    session->model = QStringLiteral("remote-one");
    const Reply reply = call("POST", QStringLiteral("/v1/chat/completions"),
                             R"({"model":"remote-one","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(reply.status, 200);
    // The body names the model already served, so no switch may be asked for, external or not.
    EXPECT_TRUE(backend->switched.empty());
    const auto sent = engine.requests("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 1u);
    // The slot number is only for the host's own engine. Compare the relay test, where the same
    // engine without a URL gets "id_slot" 0.
    EXPECT_FALSE(sent[0]["body"].contains("id_slot"));
    EXPECT_EQ(sent[0]["body"]["model"], "remote-one");
}

// Runs the three outcomes in turn on one server: a switch that never takes hold, one the backend
// refuses, and switching not allowed. The request count at the end adds up over all of them.
TEST_F(LocalApiTest, ThreeLostSwitchesEndIn409AndAFailedSwitchIsRelayed) {
    FakeEngine engine;
    make();
    backend->list = {test::apiModel("m-a", "alpha"), test::apiModel("m-b", "beta")};
    session = engine.session();
    // The backend notes a switch but leaves this session alone, so after each attempt the gateway
    // still finds "m-a" where "beta" was wanted. That makes three switches and then 409.
    session->model = QStringLiteral("m-a");
    const QByteArray wantsBeta = R"({"model":"beta","messages":[{"role":"user","content":"hi"}]})";
    const Reply lost = call("POST", QStringLiteral("/v1/chat/completions"), wantsBeta);
    EXPECT_EQ(lost.status, 409);
    EXPECT_EQ(messageOf(lost), "The model was switched by another request; try again");
    EXPECT_EQ(backend->switched.size(), 3u);
    // Also a 409, so the status alone cannot tell it from the lost switches. The type "busy" shows
    // that the backend's answer was relayed.
    backend->switchResult = SwitchResult{409, errorBody(QStringLiteral("Busy"), QStringLiteral("busy"))};
    const Reply busy = call("POST", QStringLiteral("/v1/chat/completions"), wantsBeta);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(typeOf(busy), "busy");
    backend->allowSwitch = false;
    // With switching off, the name "beta" is passed over and the served model answers.
    EXPECT_EQ(call("POST", QStringLiteral("/v1/chat/completions"), wantsBeta).status, 200);
    // Only the last call got as far as the engine; the 409 answers must end before anything is
    // forwarded.
    EXPECT_EQ(engine.requests("/v1/chat/completions").size(), 1u);
    // Every way out, refusals included, must give its ticket back, or later callers would wait for
    // a slot that nobody uses.
    EXPECT_EQ(gate->activeCount(), 0);
}

TEST_F(LocalApiTest, ImagesCollectNAndAnswerFailures) {
    make();
    session = EngineSession{};
    // Holds more pictures than the request asks for. With n = 2 the first two are returned and the
    // third is left out.
    backend->batch = {QStringLiteral("b25l"), QStringLiteral("dHdv"), QStringLiteral("dGhyZWU=")};
    const Reply two =
        call("POST", QStringLiteral("/v1/images/generations"), R"({"prompt":"cat","n":2,"size":"512x512"})");
    ASSERT_EQ(two.status, 200);
    EXPECT_EQ(two.body["data"], Json::parse(R"([{"b64_json":"b25l"},{"b64_json":"dHdv"}])"));
    // Both pictures come from a single backend request, not from one request per picture.
    ASSERT_EQ(backend->imageRequests.size(), 1u);
    EXPECT_EQ(backend->imageRequests[0].width, 512);
    // A batch that ends with no picture and no reported failure must not pass as an empty success;
    // it becomes a 500.
    backend->batch = {};
    const Reply empty = call("POST", QStringLiteral("/v1/images/generations"), R"({"prompt":"cat"})");
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(messageOf(empty), "Image generation failed");
    EXPECT_EQ(typeOf(empty), "vorblen_error");
    // Status and type given by the backend reach the caller as they are, unlike the general 500
    // above.
    backend->imageFailure = ApiFailure(429, QStringLiteral("Image queue is full"), QStringLiteral("image_busy"));
    const Reply busy = call("POST", QStringLiteral("/v1/images/generations"), R"({"prompt":"cat"})");
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(typeOf(busy), "image_busy");
}

// The chat session stays unset throughout, which shows that embeddings need only the backend's
// embedding session and no running chat model.
TEST_F(LocalApiTest, EmbeddingsGoToTheEngineAndAnUnreachableOneIs502) {
    FakeEngine engine(nlohmann::json::object(), true);
    make();
    ApiModel embedder = test::apiModel("m-e", "embedder");
    embedder.kind = ApiModelKind::embedding;
    backend->list = {embedder};
    backend->embeddingSession = engine.session();
    Json inputs = Json::array();
    for (int i = 0; i < 2048; ++i) inputs.push_back("x");
    const Reply many = call("POST", QStringLiteral("/v1/embeddings"),
                            QByteArray::fromStdString(Json{{"model", "embedder"}, {"input", inputs}}.dump()));
    EXPECT_EQ(many.status, 200);
    // The caller sends the name "embedder" and the backend receives the id "m-e".
    EXPECT_EQ(backend->embeddingModel, QStringLiteral("m-e"));
    // Now 2049 inputs, one over kMaxEmbeddingInputs. The 2048 before were accepted, so the limit
    // itself is still allowed.
    inputs.push_back("x");
    EXPECT_EQ(call("POST", QStringLiteral("/v1/embeddings"), QByteArray::fromStdString(Json{{"input", inputs}}.dump()))
                  .status,
              400);
    EXPECT_EQ(call("POST", QStringLiteral("/v1/embeddings"), R"({"input":"a","model":"nobody"})").status, 200);
    // An unknown name falls back to the backend's default model and is not refused.
    EXPECT_EQ(backend->embeddingModel, QStringLiteral("<default>"));
    // Nothing is expected to listen on this port, so the connection fails. The embeddings route
    // answers 502 here, where the chat route answers 500 for an unreachable engine.
    backend->embeddingSession.port = pickFreeLoopbackPort();
    const Reply gone = call("POST", QStringLiteral("/v1/embeddings"), R"({"input":"a"})");
    EXPECT_EQ(gone.status, 502);
    EXPECT_EQ(messageOf(gone), "The local engine did not answer");
}

TEST_F(LocalApiTest, ACallerGoneMidAnswerEndsTheEngineRequest) {
    // The pause between chunks keeps the answer running long enough for the caller to leave in the
    // middle of it.
    FakeEngine engine(nlohmann::json{{"chunkDelayMs", 300}});
    make();
    session = engine.session();
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(server->boundPort()));
    request.headers.append(HttpHeaders::value_type("Authorization", "Bearer " + kServerKey.toUtf8()));
    request.body = R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":64})";
    const auto exchange = client.start(std::move(request));
    // Waiting for the head makes sure the relay has begun. An abort before that would test a
    // caller who leaves while waiting, which is another path.
    const HttpResponseHead head = runTask(exchange->head());
    EXPECT_EQ(head.status, 200);
    // Counted before the abort, so that earlier disconnects are not taken for the one this test
    // causes.
    const size_t before = engine.fake.events("disconnect").size();
    exchange->abort();
    // The disconnect reaches the engine through the event loop and a second process, so it is
    // waited for and not checked at once.
    EXPECT_TRUE(spinUntil([&] { return engine.fake.events("disconnect").size() > before; }, 10s));
    EXPECT_TRUE(spinUntil([&] { return gate->activeCount() == 0; }, 10s));
    // An answer cut off by its caller reports no speed.
    EXPECT_TRUE(timings.empty());
}

// A proxy would see the engine token and the chat text, so a counting listener stands where the
// environment points and must stay at zero.
TEST_F(LocalApiTest, NoEngineRequestGoesThroughTheEnvironmentsProxy) {
    FakeEngine engine;
    QTcpServer proxy;
    ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost, 0));
    int proxied = 0;
    QObject::connect(&proxy, &QTcpServer::newConnection, &proxy, [&] {
        // One signal may stand for several waiting connections, so the loop runs until none is
        // left and each is counted.
        while (QTcpSocket* socket = proxy.nextPendingConnection()) {
            ++proxied;
            socket->close();
        }
    });
    const QByteArray address = "http://127.0.0.1:" + QByteArray::number(proxy.serverPort());
    // Set before make(), so a client that reads the environment when it is created would pick them
    // up as well. Until they are removed below, use EXPECT and not ASSERT, which would return
    // early and leave them to later tests.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        qputenv(name, address);
    make();
    session = engine.session();
    EXPECT_EQ(call("POST", QStringLiteral("/v1/chat/completions"), kChat).status, 200);
    // The second round takes the external route, where the address comes from a URL and not from
    // the port.
    session->url = QStringLiteral("http://127.0.0.1:%1/v1").arg(engine.port);
    EXPECT_EQ(call("POST", QStringLiteral("/v1/chat/completions"), kChat).status, 200);
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) qunsetenv(name);
    EXPECT_EQ(proxied, 0);
    // Shows that both requests really arrived, so the zero above does not come from a lack of
    // traffic.
    EXPECT_EQ(engine.requests("/v1/chat/completions").size(), 2u);
}

// The shapes the npm client reads: its status, error.message and error.type.
TEST_F(LocalApiTest, TheOpenAiClientReadsTheRefusals) {
    FakeEngine engine;
    make();
    const std::string big(33 * 1024 * 1024, 'x');
    // Runs the given operations in a separate client process while this one goes on serving, and
    // returns the answers in the order of the operations.
    const auto run = [&](const nlohmann::json& ops, const QString& key) {
        const nlohmann::json input{{"baseUrl", "http://127.0.0.1:" + std::to_string(server->boundPort()) + "/v1"},
                                   {"apiKey", key.toStdString()},
                                   {"ops", ops}};
        const auto result = test::runPeerWhileServing(QStringLiteral("openai_local_api_peer.mjs"),
                                                      QByteArray::fromStdString(input.dump()));
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return nlohmann::json::parse(result.out.toStdString(), nullptr, false);
    };
    // The extra pair of braces makes "messages" an array of one object; without it the value would
    // be the object itself.
    const nlohmann::json small{{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    const nlohmann::json huge{{"messages", {{{"role", "user"}, {"content", big}}}}};
    // No session is set yet. The huge body checks that a client with 33 MiB to send can still read
    // the early 503.
    const nlohmann::json idle = run(nlohmann::json::array({nlohmann::json{{"op", "chat"}, {"body", small}},
                                                           nlohmann::json{{"op", "chat"}, {"body", huge}}}),
                                    kServerKey);
    for (const auto& answer : idle) {
        EXPECT_EQ(answer["status"], 503) << answer.dump().substr(0, 300);
        EXPECT_EQ(answer["error"], "No model is running");
        EXPECT_EQ(answer["type"], "vorblen_error");
    }
    session = engine.session();
    const nlohmann::json busy =
        run(nlohmann::json::array({nlohmann::json{{"op", "chat"}, {"body", huge}},
                                   nlohmann::json{{"op", "images"}, {"body", {{"prompt", "p"}, {"n", 5}}}}}),
            kServerKey);
    // The same body as before, but with a model running the size check is reached and 413 takes
    // the place of 503.
    EXPECT_EQ(busy[0]["status"], 413) << busy[0].dump().substr(0, 300);
    EXPECT_EQ(busy[0]["error"], "Request too large");
    EXPECT_EQ(busy[1]["status"], 400);
    EXPECT_EQ(busy[1]["error"], "n must be 1 to 4");
    const nlohmann::json refused =
        run(nlohmann::json::array({nlohmann::json{{"op", "models"}}}), QStringLiteral("vb-wrong"));
    EXPECT_EQ(refused[0]["status"], 401);
}

// Qt takes a plain function as message handler, which cannot capture, so the list to fill is
// reached through this pointer. Null means messages are dropped.
QStringList* g_serverLogged = nullptr;

void keepServerMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (g_serverLogged) g_serverLogged->append(message);
}

// Collects all Qt messages from before the server starts until both requests are answered, then
// looks for the key and the token in them and in the answers.
TEST_F(LocalApiTest, AnUnreachableEngineIs500AndNoSecretIsLoggedOrAnswered) {
    QStringList logged;
    // Points at a local list, so it must be cleared again before the test returns.
    g_serverLogged = &logged;
    const QtMessageHandler previous = qInstallMessageHandler(keepServerMessage);
    make();
    session = EngineSession{};
    session->port = pickFreeLoopbackPort();
    session->token = kEngineToken;
    const Reply reply = call("POST", QStringLiteral("/v1/chat/completions"), kChat);
    // The wrong key contains the whole right one, so a log line or answer that echoed the refused
    // key would be caught by the search below.
    const Reply wrong = call("GET", QStringLiteral("/v1/models"), {}, kServerKey + QStringLiteral("x"));
    // The old handler comes back before the checks, so messages from here on are printed as usual.
    qInstallMessageHandler(previous);
    g_serverLogged = nullptr;
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(messageOf(reply), "Internal error");
    EXPECT_EQ(wrong.status, 401);
    for (const QByteArray& secret : {kServerKey.toUtf8(), kEngineToken.toUtf8()}) {
        EXPECT_FALSE(reply.raw.contains(secret));
        EXPECT_FALSE(wrong.raw.contains(secret));
        for (const QString& line : logged) EXPECT_FALSE(line.toUtf8().contains(secret)) << line.toStdString();
    }
}

// Checks both ends of the 4 to 8 KiB range: when the tail is cut back, and that it may grow again
// afterwards.
TEST(LocalApiTail, KeepsTheLastBytes) {
    QByteArray tail;
    // A single chunk above 4096 bytes is cut at once, not only when a later one arrives.
    LocalApiServerImpl::keepTail(tail, QByteArray(5000, 'a'));
    EXPECT_EQ(tail.size(), 4096);
    // Uncut, the tail would be 4096 + 3 * 2000 = 10096 bytes, which is past 8 KiB, so it must be
    // back at 4096 with the newest bytes at its end.
    for (int i = 0; i < 3; ++i) LocalApiServerImpl::keepTail(tail, QByteArray(2000, 'b'));
    EXPECT_EQ(tail.size(), 4096);
    EXPECT_TRUE(tail.endsWith(QByteArray(2000, 'b')));
    // A small chunk is simply added, giving 4097; the tail is not trimmed to 4096 on each call.
    LocalApiServerImpl::keepTail(tail, "c");
    EXPECT_EQ(tail.size(), 4097);
}

TEST(LocalApiTail, FindsTheLastTimings) {
    struct Case {
        const char* name;
        QByteArray tail;
        std::optional<qint64> predicted;
    };
    // With two events the later one counts, 9 and not 3, and a space before the colon is accepted.
    // A nested object, a speed of zero or a cut object gives no timing. Stray bytes in front must
    // do no harm, since keepTail() cuts by bytes and may split a character.
    const Case cases[] = {
        {"whole", R"({"timings":{"predicted_n":20,"predicted_per_second":31.5}})", 20},
        {"last event wins",
         "data: {\"timings\": {\"predicted_n\":3,\"predicted_per_second\":2}}\n\ndata: {\"timings\" : "
         "{\"predicted_n\":9,\"predicted_per_second\":4}}\n\n",
         9},
        {"none", "data: [DONE]", std::nullopt},
        {"nested", R"({"timings":{"predicted_n":{"x":1},"predicted_per_second":1}})", std::nullopt},
        {"zero speed", R"({"timings":{"predicted_n":5,"predicted_per_second":0}})", std::nullopt},
        {"cut", R"({"timings":{"predicted_n":5,"predicted_per)", std::nullopt},
        {"broken utf-8",
         "\xff\xfe"
         R"({"timings":{"predicted_n":5,"predicted_per_second":1}})",
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto timing = LocalApiServerImpl::timingsInTail(c.tail);
        // Turns the result into an optional count, so "no timing" and a wrong count both show up
        // in one comparison.
        EXPECT_EQ(timing ? std::optional(timing->predictedN) : std::nullopt, c.predicted);
    }
}

}  // namespace
}  // namespace vorblen
