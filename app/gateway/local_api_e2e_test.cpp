// The local API as the program runs it: the real host controller starts the real llama-server
// on the tiny model (and a copy of it as a second model) and the local API over the real gate,
// backend and switch; the npm `openai` client (tests/peers) is the caller. One engine for the
// suite: CI time.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "app/engine/llama_server_process.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/host/embedding_controller.h"
#include "app/host/generation_gate.h"
#include "app/host/host_controller.h"
#include "tests/support/async_process.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::runPeerWhileServing;
using test::runTask;

const QString kKey = QStringLiteral("vb-local-api-e2e-key");

struct Served {
    test::HostHarness harness;
    QTemporaryDir models;
    LocalModel alpha;
    LocalModel beta;
    LocalModel embedder;
};

class LocalApiRealEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto found = test::realEngine();
        if (!found) return;
        s_served = new Served;
        AppScope& scope = *s_served->harness.scope;
        scope.overrideWithValue(engineExecutableProvider,
                                std::make_shared<std::optional<QString>>(QString::fromStdString(found->server)));
        scope.overrideWithValue(localApiServerFactoryProvider,
                                std::make_shared<LocalApiServerFactory>(localApiServerImplFactory()));
        scope.overrideWith(localApiBackendProvider,
                           [](AppScope& scope) { return std::make_shared<LocalApiBackend>(makeHostApiBackend(scope)); });
        HostSettings settings;
        settings.localApiKey = kKey;
        s_served->harness.storeSettings(settings);
        HostController& host = s_served->harness.loaded();
        const auto import = [&](const std::string& source, const QString& name) {
            const QString path = s_served->models.filePath(name + QStringLiteral(".gguf"));
            QFile::copy(QString::fromStdString(source), path);
            const ImportResult result = runTask(host.importModel(path));
            const auto* done = std::get_if<Imported>(&result);
            return done ? done->model : LocalModel{};
        };
        s_served->alpha = import(found->model, QStringLiteral("alpha"));
        s_served->beta = import(found->model, QStringLiteral("beta"));
        s_served->embedder = import(found->embeddingModel, QStringLiteral("embedder"));
        runTask(host.selectModel(s_served->alpha.id));
        runTask(host.startServing());
        runTask(host.setLocalApiEnabled(true));
    }
    static void TearDownTestSuite() {
        if (!s_served) return;
        HostController& host = s_served->harness.controller();
        runTask(host.setLocalApiEnabled(false));
        runTask(host.stopServing());
        delete s_served;
        s_served = nullptr;
    }
    void SetUp() override {
        VORBLEN_NEED_REAL_ENGINE(engine);
        (void)engine;  // the suite serves it; each test only needs it built
        ASSERT_NE(s_served, nullptr);
        ASSERT_EQ(host().state().status, EngineStatus::running);
        ASSERT_TRUE(host().state().localApiRunning);
    }

    static HostController& host() { return s_served->harness.controller(); }
    static GenerationGate& gate() { return s_served->harness.scope->read(generationGateProvider); }
    static int port() { return s_served->harness.apiPort; }

    static json run(const json& ops, QString key = kKey, bool parallel = false) {
        const json input{{"baseUrl", "http://127.0.0.1:" + std::to_string(port()) + "/v1"},
                         {"apiKey", key.toStdString()},
                         {"ops", ops},
                         {"parallel", parallel}};
        const auto result = runPeerWhileServing(QStringLiteral("openai_local_api_peer.mjs"), QByteArray::fromStdString(input.dump()));
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return json::parse(result.out.toStdString(), nullptr, false);
    }
    static json chatBody(const std::string& model, int maxTokens = 8) {
        return json{{"model", model}, {"messages", json::array({json{{"role", "user"}, {"content", "Say hi."}}})},
                    {"max_tokens", maxTokens}};
    }

    static Served* s_served;
};

Served* LocalApiRealEngine::s_served = nullptr;

TEST_F(LocalApiRealEngine, OpenAiClientListsChatsAndCompletes) {
    json stream = chatBody("alpha");
    stream["stream_options"] = json{{"include_usage", true}};
    const json answers = run(json::array({
        json{{"op", "models"}},
        json{{"op", "chat"}, {"body", chatBody("alpha")}},
        json{{"op", "stream"}, {"body", stream}},
        json{{"op", "completion"}, {"body", json{{"model", "alpha"}, {"prompt", "Once"}, {"max_tokens", 8}}}},
        json{{"op", "completionStream"}, {"body", json{{"model", "alpha"}, {"prompt", "Once"}, {"max_tokens", 8}}}},
    }));
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    const json& data = answers[0]["data"];
    ASSERT_EQ(data.size(), 3u) << answers[0].dump();
    EXPECT_EQ(data[0]["id"], "alpha");
    EXPECT_EQ(data[0]["owned_by"], "vorblen");
    EXPECT_EQ(data[0]["vorblen"], json::parse(R"({"kind":"text","loaded":true})"));
    EXPECT_GT(data[0]["created"].get<int64_t>(), 0);
    EXPECT_EQ(data[2]["vorblen"]["kind"], "embedding");

    EXPECT_EQ(answers[1]["model"], s_served->alpha.id.toStdString()) << answers[1].dump();
    EXPECT_FALSE(answers[1]["choices"][0]["message"]["content"].get<std::string>().empty());
    const json& chunks = answers[2]["chunks"];
    ASSERT_GE(chunks.size(), 2u) << answers[2].dump();
    EXPECT_FALSE(answers[2]["content"].get<std::string>().empty());
    EXPECT_TRUE(chunks.back().contains("usage")) << chunks.back().dump();
    EXPECT_FALSE(answers[3]["choices"][0]["text"].get<std::string>().empty()) << answers[3].dump();
    EXPECT_FALSE(answers[4]["text"].get<std::string>().empty()) << answers[4].dump();

    const json refused = run(json::array({json{{"op", "models"}}}), QStringLiteral("vb-wrong"));
    EXPECT_EQ(refused[0]["status"], 401) << refused.dump();
}

TEST_F(LocalApiRealEngine, NamingTheSecondModelSwitchesUnlessSwitchingIsOff) {
    const json switched = run(json::array({json{{"op", "chat"}, {"body", chatBody("beta")}}}));
    EXPECT_EQ(switched[0]["model"], s_served->beta.id.toStdString()) << switched.dump();
    EXPECT_EQ(host().state().runningModelId, s_served->beta.id);

    runTask(host().updateSettings([](HostSettings settings) {
        settings.localApiModelSwitch = false;
        return settings;
    }));
    const json kept = run(json::array({json{{"op", "chat"}, {"body", chatBody("alpha")}}}));
    EXPECT_EQ(kept[0]["model"], s_served->beta.id.toStdString()) << kept.dump();
    runTask(host().updateSettings([](HostSettings settings) {
        settings.localApiModelSwitch = true;
        return settings;
    }));
    const json back = run(json::array({json{{"op", "chat"}, {"body", chatBody("alpha")}}}));
    EXPECT_EQ(back[0]["model"], s_served->alpha.id.toStdString()) << back.dump();
}

TEST_F(LocalApiRealEngine, AnAbortedStreamFreesTheSlotForTheNext) {
    json longer = chatBody("", 400);
    longer.erase("model");
    const json answers = run(json::array({
        json{{"op", "abortStream"}, {"body", longer}, {"after", 2}},
        json{{"op", "chat"}, {"body", chatBody("alpha")}},
    }));
    EXPECT_EQ(answers[0]["received"], 2) << answers.dump();
    EXPECT_FALSE(answers[1]["choices"][0]["message"]["content"].get<std::string>().empty()) << answers.dump();
    EXPECT_TRUE(test::spinUntil([] { return gate().activeCount() == 0; }, 10s));
}

TEST_F(LocalApiRealEngine, SixteenStreamedClientsAllComplete) {
    json ops = json::array();
    for (int i = 0; i < 16; ++i) ops.push_back(json{{"op", "stream"}, {"body", chatBody("alpha", 4)}});
    const json answers = run(ops, kKey, true);
    ASSERT_EQ(answers.size(), 16u) << answers.dump();
    for (const json& answer : answers) EXPECT_FALSE(answer.contains("error")) << answer.dump();
}

TEST_F(LocalApiRealEngine, EmbeddingsInBase64AndFloat) {
    const json answers = run(json::array({
        json{{"op", "embeddings"}, {"body", json{{"model", "embedder"}, {"input", json::array({"one", "two"})}}}},
        json{{"op", "embeddings"}, {"body", json{{"input", "three"}, {"encoding_format", "float"}}}},
        json{{"op", "raw"}, {"path", "/embeddings"}, {"body", json{{"input", 3}}}},
    }));
    ASSERT_EQ(answers[0]["widths"].size(), 2u) << answers.dump();
    const int width = answers[0]["widths"][0];
    EXPECT_GT(width, 0);
    EXPECT_EQ(answers[1]["widths"], json::array({width})) << answers.dump();
    EXPECT_EQ(answers[2]["status"], 400);
    EXPECT_EQ(answers[2]["error"], "Invalid input");
}

// Runs last: it adds a model whose name differs from another's only in case.
TEST_F(LocalApiRealEngine, BackendListsSwitchesAndRefuses) {
    HostApiBackend backend(*s_served->harness.scope);
    const auto find = [&](const QString& id) {
        for (const ApiModel& model : backend.models()) {
            if (model.modelId == id) return model;
        }
        return ApiModel{};
    };
    runTask(host().selectModel(s_served->alpha.id));
    runTask(host().startServing());
    struct Case {
        const char* name;
        QString id;
        QString apiId;
        ApiModelKind kind;
        bool loaded;
    };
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
    const SwitchResult embedding = runTask(backend.switchTo(find(s_served->embedder.id)));
    EXPECT_EQ(embedding.status, 404);
    EXPECT_EQ(embedding.body, errorBody(QStringLiteral("Unknown model"), QStringLiteral("unknown_model")));
    ApiModel unknown;
    unknown.modelId = QStringLiteral("m-nowhere");
    EXPECT_EQ(runTask(backend.switchTo(unknown)).status, 404);
    const SwitchResult served = runTask(backend.switchTo(find(s_served->alpha.id)));
    EXPECT_EQ(served.status, 200);

    const QString path = s_served->models.filePath(QStringLiteral("ALPHA.gguf"));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(test::realEngine()->model), path));
    const ImportResult result = runTask(host().importModel(path));
    ASSERT_TRUE(std::get_if<Imported>(&result));
    EXPECT_EQ(find(s_served->alpha.id).apiId, s_served->alpha.id);
    const auto named = findApiModel(backend.models(), "Alpha", ApiModelKind::text);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->modelId, s_served->alpha.id);
}

}  // namespace
}  // namespace vorblen
