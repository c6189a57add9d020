/*
 * Gives the local API tests a scripted backend, a fake engine in a child process, and a fixture
 * that runs the real server over the backend and a session the test chooses. The backend notes
 * each call before it answers or throws, so a test can check what was asked even after a scripted
 * failure. A FakeEngineProcess supplies sessions through session() and reports from its log what
 * reached it.
 */
#include "tests/support/scripted_api_backend.h"

#include <QStringList>
#include <QUrl>
#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "app/core/http_client.h"
#include "app/engine/llama_server_process.h"
#include "tests/support/chosen_session_host.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

// The id is noted before onSwitch runs and switchResult is read after it, so the callback can see
// the request and still change the answer.
QCoro::Task<SwitchResult> ScriptedApiBackend::switchTo(ApiModel model) {
    switched.push_back(model.apiId);
    if (onSwitch) onSwitch(model);
    co_return switchResult;
}

QCoro::Task<ApiImage> ScriptedApiBackend::generateImage(ImageRequest request) {
    imageRequests.push_back(request);
    if (imageFailure) throw *imageFailure;
    co_return batch;
}

// A scripted failure is thrown before the action is called, so the engine gets no request then.
QCoro::Task<HostAnswer> ScriptedApiBackend::withEmbeddingEngine(std::optional<ApiModel> model, EmbeddingAction action) {
    embeddingModel = model ? model->modelId : QStringLiteral("<default>");
    if (embeddingFailure) throw *embeddingFailure;
    auto running = action(embeddingSession);
    co_return co_await std::move(running);
}

ApiModel apiModel(QString id, QString name, ApiModelKind kind, bool loaded) {
    ApiModel model;
    // Copied here because name is moved from two lines below.
    model.apiId = name;
    model.modelId = std::move(id);
    model.name = std::move(name);
    model.kind = kind;
    model.loaded = loaded;
    return model;
}

// Starts the engine and polls /health for up to 20 seconds. Failing to come up is a non-fatal test
// failure, so the constructor still completes.
FakeEngineProcess::FakeEngineProcess(const nlohmann::json& faults, FakeEngineOptions given)
    : fake(faults), options(std::move(given)), port(pickFreeLoopbackPort()) {
    QStringList args{QStringLiteral("--port"), QString::number(port)};
    if (!options.token.isEmpty()) args << QStringLiteral("--api-key") << options.token;
    args << QStringLiteral("--alias") << options.alias << QStringLiteral("-m") << options.modelFile;
    if (options.embeddings) args << QStringLiteral("--embeddings");
    process.setWorkingDirectory(fake.folder());
    process.start(fake.executable(), args);
    process.waitForStarted(10'000);
    HttpClient client;
    const bool ready = spinUntil(
        [&] {
            HttpRequest health;
            health.url = QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port));
            try {
                return runTask(client.fetch(health, 4096)).head.status == 200;
            } catch (...) {
                // Connections are refused until the engine listens, so an exception only means not
                // ready yet.
                return false;
            }
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(ready) << "the fake engine did not come up";
}

// Waits after the kill so that the child is gone before the members, among them the fake whose
// folder it runs in, are destroyed.
FakeEngineProcess::~FakeEngineProcess() {
    process.kill();
    process.waitForFinished(5'000);
}

EngineSession FakeEngineProcess::session() const {
    EngineSession session;
    session.port = port;
    session.token = options.token;
    session.model = options.alias;
    return session;
}

// Filters the fake's log anew on each call, so the result covers the requests logged so far.
std::vector<nlohmann::json> FakeEngineProcess::requests(const std::string& path) const {
    std::vector<nlohmann::json> found;
    for (const auto& entry : fake.events("request")) {
        if (entry["path"] == path) found.push_back(entry);
    }
    return found;
}

std::vector<nlohmann::json> FakeEngineProcess::chats() const {
    std::vector<nlohmann::json> found;
    for (const auto& entry : requests("/v1/chat/completions")) found.push_back(entry["body"]);
    return found;
}

void ScriptedLocalApiTest::startServer(LocalApiConfig config, bool withBackend, bool withGate) {
    // The lambda reads the fixture's session whenever it is called, not a copy made at the start.
    config.serving = std::make_shared<ChosenSessionHost>([this] { return session; });
    if (withGate) config.gate = gate;
    if (withBackend) config.backend = backend;
    server = std::make_unique<LocalApiServerImpl>(std::move(config));
    runTask(server->start());
}

void ScriptedLocalApiTest::TearDown() {
    // Null when the test never called startServer. Stopping is waited for before the server is
    // disposed of.
    if (server) {
        runTask(server->stop());
        server->dispose();
    }
}

}  // namespace vorblen::test
