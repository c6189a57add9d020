// What the local API's tests put behind the API: a backend whose answers each test scripts, the
// models it lists, the fake engine as a child process on a free port, and the fixture that serves
// the API over them.
#pragma once

#include <QProcess>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/engine_session.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/host/generation_gate.h"
#include "tests/support/fake_llama_server.h"

namespace vorblen::test {

// Answers as scripted; records what it was asked.
class ScriptedApiBackend : public LocalApiHost {
public:
    std::vector<ApiModel> models() const override { return list; }
    bool allowModelSwitch() const override { return allowSwitch; }
    QCoro::Task<SwitchResult> switchTo(ApiModel model) override;
    QCoro::Task<ApiImage> generateImage(ImageRequest request) override;
    // Runs the action on `embeddingSession`, unless `embeddingFailure` is set.
    QCoro::Task<HostAnswer> withEmbeddingEngine(std::optional<ApiModel> model, EmbeddingAction action) override;

    std::vector<ApiModel> list;
    bool allowSwitch = true;
    SwitchResult switchResult{200, QStringLiteral(R"({"model":"x"})")};
    std::function<void(const ApiModel&)> onSwitch;
    std::vector<QString> switched;  // the API ids asked for
    ApiImage batch{QStringLiteral("aW1n")};
    std::optional<ApiFailure> imageFailure;
    std::vector<ImageRequest> imageRequests;
    std::optional<ApiFailure> embeddingFailure;
    EngineSession embeddingSession;
    QString embeddingModel;  // the model id of the last embedding use, "<default>" for none
};

// A listed model: the name is its API id.
ApiModel apiModel(QString id, QString name, ApiModelKind kind = ApiModelKind::text, bool loaded = false);

struct FakeEngineOptions {
    QString alias = QStringLiteral("served");
    QString modelFile = QStringLiteral("served.gguf");
    QString token = {};  // the engine's API key; none: it takes every request
    bool embeddings = false;
};

// The fake engine (tests/fakes/fake_llama_server) started by hand on a free port, answering
// /health when constructed (a test failure when it does not come up).
class FakeEngineProcess {
public:
    explicit FakeEngineProcess(const nlohmann::json& faults = nlohmann::json::object(), FakeEngineOptions options = {});
    ~FakeEngineProcess();
    FakeEngineProcess(const FakeEngineProcess&) = delete;
    FakeEngineProcess& operator=(const FakeEngineProcess&) = delete;

    // A session on it, as the host would hand the API one.
    EngineSession session() const;
    // The logged requests to the path, in order.
    std::vector<nlohmann::json> requests(const std::string& path) const;
    // The bodies of its chat completions, in order.
    std::vector<nlohmann::json> chats() const;

    FakeLlamaServer fake;
    FakeEngineOptions options;
    int port;
    QProcess process;
};

// The real local API server on a free loopback port over the scripted backend, a gate with room
// for four and the test's session (none until the test sets one); stopped after each test.
class ScriptedLocalApiTest : public ::testing::Test {
protected:
    // Starts the server with `config` once it has the session, the gate and the backend (each of
    // the last two left out when told so).
    void startServer(LocalApiConfig config, bool withBackend = true, bool withGate = true);
    void TearDown() override;

    std::shared_ptr<GenerationGate> gate = std::make_shared<GenerationGate>([] { return std::optional<int>(4); });
    std::shared_ptr<ScriptedApiBackend> backend = std::make_shared<ScriptedApiBackend>();
    std::optional<EngineSession> session;
    std::unique_ptr<LocalApiServerImpl> server;
};

}  // namespace vorblen::test
