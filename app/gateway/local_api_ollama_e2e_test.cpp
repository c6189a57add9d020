// The Ollama-style routes as programs made for Ollama see them: the real host controller serves
// the tiny model (a copy as a second model, and the tiny embedding model) through the real gate,
// backend and switch, and the npm `ollama` client (tests/peers) is the caller. One engine for the
// suite: CI time.
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/host/generation_gate.h"
#include "app/host/host_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/local_host_channel.h"
#include "tests/support/async_process.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/served_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::runPeerWhileServing;
using test::runTask;

// The host's backend, except that a switch may be followed by the host's own chat selecting
// another model through its channel, as a second user would between our runs.
class ReselectingBackend : public HostApiBackend {
public:
    // The scope is kept by reference and must outlive any switch still running.
    explicit ReselectingBackend(AppScope& scope) : HostApiBackend(scope), m_scope(scope) {}

    // The real switch finishes first and its result is what the caller gets, even though the host
    // may by then be running the model in `reselect`. The caller thus believes in a switch that
    // has already been undone. With `reselect` empty this is the plain host backend.
    QCoro::Task<SwitchResult> switchTo(ApiModel model) override {
        auto switching = HostApiBackend::switchTo(std::move(model));
        const SwitchResult result = co_await std::move(switching);
        if (reselect) {
            LocalHostChannel channel(&m_scope.read(lanControllerProvider), QStringLiteral("desk"));
            const std::string body = json{{"id", reselect->toStdString()}}.dump();
            const HostCall call{.method = "model.select", .body = body};
            auto selecting = channel.call(call);
            co_await std::move(selecting);
            // Counts selections that came to an end, without looking at their answer; the test
            // confirms their effect through runningModelId.
            ++reselected;
        }
        co_return result;
    }

    // The backend lives as long as the suite, so a test that sets this must reset it, or later
    // switches would be undone as well.
    std::optional<QString> reselect;
    int reselected = 0;

private:
    AppScope& m_scope;
};

// The tiny model as "alpha" (served) and "beta", the tiny embedding model as "embedder", and the
// local API on over the reselecting backend.
struct OllamaServed : test::ServedEngine {
    // The base is built first, so scope() is usable for the backend, and the backend exists before
    // serve() hands it to the local API. The models are looked up after serve(), which is what
    // introduces their names.
    explicit OllamaServed(const test::RealEngine& engine)
        : ServedEngine(engine), backend(std::make_shared<ReselectingBackend>(scope())) {
        serve({.chatModels = {QStringLiteral("alpha"), QStringLiteral("beta")},
               .embeddingModels = {QStringLiteral("embedder")},
               .localApiKey = QStringLiteral("vb-ollama-local-api-e2e-key"),
               .backend = backend});
        alpha = model(QStringLiteral("alpha"));
        embedder = model(QStringLiteral("embedder"));
    }

    std::shared_ptr<ReselectingBackend> backend;
    LocalModel alpha;
    LocalModel embedder;
};

// Engine, settings and backend are shared by the tests below, so what one test changes the next
// one sees unless it is put back.
class OllamaRealEngine : public test::RealEngineSuite<OllamaServed> {
protected:
    // A test may leave serving stopped, so it is started again here. Only the running status is
    // restored: which model runs can still depend on the test before.
    void SetUpServed() override {
        ASSERT_TRUE(host().state().localApiRunning);
        if (host().state().status != EngineStatus::running) runTask(host().startServing());
        ASSERT_EQ(host().state().status, EngineStatus::running);
    }

    static HostController& host() { return s_served->harness.controller(); }
    static GenerationGate& gate() { return s_served->harness.scope->read(generationGateProvider); }

    // The key as the host keeps it (it replaces one not of its own form).
    static json run(const json& ops, bool withKey = true) {
        const QString key = host().state().settings->localApiKey;
        // Without a key the peer gets a JSON null for "apiKey", not an empty string. The answers
        // come back as one array in the order of `ops`, so answers[i] belongs to ops[i].
        const json input{{"host", "http://127.0.0.1:" + std::to_string(s_served->harness.apiPort)},
                         {"apiKey", withKey ? json(key.toStdString()) : json()},
                         {"ops", ops}};
        const auto result =
            runPeerWhileServing(QStringLiteral("ollama_local_api_peer.mjs"), QByteArray::fromStdString(input.dump()));
        // EXPECT, since an ASSERT cannot be used in a function that returns a value. Output that
        // is not JSON becomes a discarded value instead of an exception, and a caller's check of
        // type or size then fails with the peer's stderr already printed.
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return json::parse(result.out.toStdString(), nullptr, false);
    }
    // Temperature 0 makes the reply repeatable and num_predict keeps it to at most 8 tokens.
    static json chat(const std::string& model) {
        return json{{"model", model},
                    {"messages", json::array({json{{"role", "user"}, {"content", "Say hi."}}})},
                    {"options", json{{"num_predict", 8}, {"temperature", 0}}}};
    }
    // The default prompt is not empty because an empty one is a load request, which generates
    // nothing.
    static json generate(const std::string& model, const std::string& prompt = "Once upon a time") {
        return json{{"model", model}, {"prompt", prompt}, {"options", json{{"num_predict", 8}, {"temperature", 0}}}};
    }
    // The function gets the current settings and returns them with one field changed, so the
    // others, the key among them, stay as they were. The change outlasts the test: whoever turns
    // it on turns it off.
    static void setWithoutKey(bool on) {
        runTask(host().updateSettings([on](HostSettings settings) {
            settings.ollamaWithoutKey = on;
            return settings;
        }));
    }
};

// The listing must hold "models": operator[] on a const json does not add a missing key, so an
// error answer is no valid input here. The order of the listing is kept.
std::vector<std::string> namesOf(const json& listing) {
    std::vector<std::string> names;
    for (const json& entry : listing["models"]) names.push_back(entry["name"]);
    return names;
}

bool lists(const json& listing, const std::string& name) {
    const auto names = namesOf(listing);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Eleven operations in one run of the client. Models are asked for both as "alpha" and as
// "alpha:latest", and the answers name them with the tag either way.
TEST_F(OllamaRealEngine, TheClientListsShowsChatsGeneratesAndEmbeds) {
    const json answers = run(json::array({
        json{{"op", "version"}},
        json{{"op", "list"}},
        json{{"op", "ps"}},
        json{{"op", "show"}, {"model", "alpha"}},
        json{{"op", "show"}, {"model", "embedder:latest"}},
        json{{"op", "chatStream"}, {"body", chat("alpha")}},
        json{{"op", "chat"}, {"body", chat("alpha:latest")}},
        json{{"op", "generateStream"}, {"body", generate("alpha")}},
        json{{"op", "generate"}, {"body", generate("alpha")}},
        json{{"op", "embed"}, {"body", json{{"model", "embedder"}, {"input", json::array({"one", "two"})}}}},
        json{{"op", "embeddings"}, {"body", json{{"model", "embedder"}, {"prompt", "three"}}}},
    }));
    ASSERT_TRUE(answers.is_array() && answers.size() == 11u) << answers.dump();
    EXPECT_EQ(answers[0], json::parse(R"({"version":"0.12.0"})"));
    EXPECT_EQ(namesOf(answers[1]), (std::vector<std::string>{"alpha:latest", "beta:latest", "embedder:latest"}));
    // 64 characters, as long as a SHA-256 in hex, which is the form clients know for a digest.
    for (const json& entry : answers[1]["models"]) EXPECT_EQ(entry["digest"].get<std::string>().size(), 64u);
    // "ps" tells what is loaded, unlike "list", which tells what could be: alpha runs, while beta
    // is a model on disk that has not been started.
    ASSERT_TRUE(lists(answers[2], "alpha:latest")) << answers[2].dump();
    EXPECT_FALSE(lists(answers[2], "beta:latest"));
    EXPECT_TRUE(answers[2]["models"][0]["expires_at"].is_string());
    EXPECT_TRUE(answers[2]["models"][0]["size_vram"].is_number());
    EXPECT_EQ(answers[3]["capabilities"], json::parse(R"(["completion","tools"])")) << answers[3].dump();
    EXPECT_EQ(answers[4]["capabilities"], json::parse(R"(["embedding"])")) << answers[4].dump();

    // Operations 5 and 7 are the streamed chat and the streamed generate. They differ in where a
    // piece keeps its text: message.content for the chat, response for generate.
    for (const size_t at : {size_t(5), size_t(7)}) {
        SCOPED_TRACE(at);
        const json& parts = answers[at]["parts"];
        ASSERT_GE(parts.size(), 2u) << answers[at].dump();
        std::string text;
        // Stops one short of the end, because the last part is the closing one with "done" true
        // and the counts. The size check above makes sure that at least one piece is left to read.
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            EXPECT_EQ(parts[i]["done"], false);
            text +=
                at == 5 ? parts[i]["message"]["content"].get<std::string>() : parts[i]["response"].get<std::string>();
        }
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(parts.back()["done"], true);
        EXPECT_EQ(parts.back()["model"], "alpha:latest");
        EXPECT_GT(parts.back()["eval_count"].get<int>(), 0);
    }
    EXPECT_FALSE(answers[6]["message"]["content"].get<std::string>().empty()) << answers[6].dump();
    EXPECT_EQ(answers[6]["done"], true);
    EXPECT_FALSE(answers[8]["response"].get<std::string>().empty()) << answers[8].dump();
    // Greedy decoding: streamed or whole, the same tokens.
    std::string streamed;
    // Here the closing part is included, so its "response" must be a string too. The comparison
    // holds because operations 7 and 8 send the same body.
    for (const json& part : answers[7]["parts"]) streamed += part["response"].get<std::string>();
    EXPECT_EQ(streamed, answers[8]["response"]);

    // Two inputs give two vectors in one answer, in "embeddings"; the older operation gives a
    // single vector in "embedding". Both come from the same model and so have the same length.
    ASSERT_EQ(answers[9]["embeddings"].size(), 2u) << answers[9].dump();
    EXPECT_EQ(answers[9]["model"], "embedder:latest");
    EXPECT_GT(answers[9]["embeddings"][0].size(), 0u);
    EXPECT_GT(answers[9]["prompt_eval_count"].get<int>(), 0);
    EXPECT_EQ(answers[10]["embedding"].size(), answers[9]["embeddings"][0].size()) << answers[10].dump();
}

// The messages repeat the name as the caller wrote it, without ":latest". An unknown model is a
// 404, a known one of the wrong kind a 400. The streamed generate is refused before its first
// part, so it yields an error object and no "parts".
TEST_F(OllamaRealEngine, RefusalsArriveAsTheClientsErrors) {
    const json answers = run(json::array({
        json{{"op", "chat"}, {"body", chat("nobody")}},
        json{{"op", "chat"}, {"body", chat("embedder")}},
        json{{"op", "generateStream"}, {"body", generate("embedder")}},
        json{{"op", "show"}, {"model", "nobody"}},
        json{{"op", "embed"}, {"body", json{{"model", "alpha"}, {"input", "a"}}}},
    }));
    ASSERT_EQ(answers.size(), 5u) << answers.dump();
    EXPECT_EQ(answers[0], json::parse(R"({"error":"model \"nobody\" not found","status":404})"));
    EXPECT_EQ(answers[1], json::parse(R"({"error":"\"embedder\" does not support chat","status":400})"));
    EXPECT_EQ(answers[2], json::parse(R"({"error":"\"embedder\" does not support generate","status":400})"));
    EXPECT_EQ(answers[3], json::parse(R"({"error":"model \"nobody\" not found","status":404})"));
    EXPECT_EQ(answers[4], json::parse(R"({"error":"\"alpha\" does not support embeddings","status":400})"));
}

// The completer is a parameter by value, so the coroutine frame owns a copy for as long as it
// waits. The result is there only to fit runExclusive<int>.
QCoro::Task<int> holdGate(Completer<void> release) {
    auto waiting = release.future();
    co_await std::move(waiting);
    co_return 0;
}

TEST_F(OllamaRealEngine, ALoadRequestNeverWaitsInTheGate) {
    // The gate is taken: anything that needed it would wait for ever.
    Completer<void> release;
    // The lambda is not a coroutine itself; it passes its capture on to holdGate. A coroutine
    // lambda would read its captures from the lambda object, which may be gone by the time it
    // resumes.
    auto holding = gate().runExclusive<int>([release] { return holdGate(release); });
    const json answers = run(json::array({
        json{{"op", "generate"}, {"body", json{{"model", "alpha"}, {"prompt", ""}}}},
        json{{"op", "chat"}, {"body", json{{"model", "alpha"}, {"messages", json::array()}}}},
    }));
    // Released before the assertions: a failed ASSERT leaves the test at once, and the shared gate
    // would stay taken for the tests that follow.
    release.complete();
    runTask(std::move(holding));
    ASSERT_EQ(answers.size(), 2u) << answers.dump();
    // "load" tells that no text was generated. An empty prompt and an empty message list both
    // count as a load request.
    EXPECT_EQ(answers[0]["done_reason"], "load") << answers.dump();
    EXPECT_EQ(answers[0]["response"], "");
    EXPECT_EQ(answers[1]["done_reason"], "load");
    EXPECT_EQ(answers[1]["model"], "alpha:latest");
}

TEST_F(OllamaRealEngine, ListingsBeforeAndAfterServingAndALoadThatStartsIt) {
    // Left stopped at first, so that the load request below has an engine to start; SetUpServed
    // would start it again for the next test if that failed.
    runTask(host().stopServing());
    const json idle =
        run(json::array({json{{"op", "ps"}}, json{{"op", "list"}}, json{{"op", "show"}, {"model", "alpha"}}}));
    ASSERT_EQ(idle.size(), 3u) << idle.dump();
    // Nothing is asked of the engine by "list" and "show", so they answer in full while alpha is
    // missing from "ps".
    EXPECT_FALSE(lists(idle[0], "alpha:latest")) << idle[0].dump();
    EXPECT_EQ(namesOf(idle[1]).size(), 3u);
    EXPECT_EQ(idle[2]["capabilities"], json::parse(R"(["completion","tools"])"));

    // "ps" follows the load in the same run, so it must already show alpha: the load is answered
    // after the engine is up, not while it is still starting.
    const json loaded = run(json::array(
        {json{{"op", "generate"}, {"body", json{{"model", "alpha"}, {"prompt", ""}}}}, json{{"op", "ps"}}}));
    EXPECT_EQ(loaded[0]["done_reason"], "load") << loaded.dump();
    EXPECT_EQ(host().state().status, EngineStatus::running);
    EXPECT_EQ(host().state().runningModelId, s_served->alpha.id);
    EXPECT_TRUE(lists(loaded[1], "alpha:latest")) << loaded.dump();
    EXPECT_TRUE(loaded[1]["models"][0]["expires_at"].is_string());
}

TEST_F(OllamaRealEngine, WithoutKeyTheClientNeedsNoKey) {
    // `false` sends no key. The version is behind the key as well, not just the listing.
    const json refused = run(json::array({json{{"op", "list"}}, json{{"op", "version"}}}), false);
    EXPECT_EQ(refused[0]["status"], 401) << refused.dump();
    EXPECT_EQ(refused[1]["status"], 401);
    setWithoutKey(true);
    const json open = run(json::array({json{{"op", "version"}}, json{{"op", "list"}},
                                       json{{"op", "generate"}, {"body", generate("alpha")}}}),
                          false);
    // Turned off before the first check, so that a failing one cannot leave the shared host open
    // to callers without a key.
    setWithoutKey(false);
    ASSERT_EQ(open.size(), 3u) << open.dump();
    EXPECT_EQ(open[0]["version"], "0.12.0");
    EXPECT_EQ(namesOf(open[1]).size(), 3u);
    EXPECT_FALSE(open[2]["response"].get<std::string>().empty()) << open.dump();
}

// The request wants beta. Each switch to beta succeeds and is followed by the selection of alpha,
// so the model found afterwards is never the wanted one. The third such round ends in the 409
// instead of a fourth try, and alpha, selected last, is what keeps running.
TEST_F(OllamaRealEngine, ASelectBetweenEveryRunEndsIn409AfterThree) {
    s_served->backend->reselect = s_served->alpha.id;
    s_served->backend->reselected = 0;
    const json answers = run(json::array({json{{"op", "chat"}, {"body", chat("beta")}}}));
    // Reset before the checks, for the backend outlives this test.
    s_served->backend->reselect.reset();
    EXPECT_EQ(answers[0],
              json::parse(R"({"error":"the model was switched by another request; try again","status":409})"))
        << answers.dump();
    EXPECT_EQ(s_served->backend->reselected, 3);
    EXPECT_EQ(host().state().runningModelId, s_served->alpha.id);
    // Waited for rather than read once: the client can have its answer a moment before the gate is
    // free again.
    EXPECT_TRUE(test::spinUntil([] { return gate().activeCount() == 0; }, 10s));
}

}  // namespace
}  // namespace vorblen
