// The keyless Ollama-style routes against a real browser: headless Chromium opens pages under
// other names (host-resolver rules send every *.test name to 127.0.0.1), and the local API with
// "ollama_without_key" on must still refuse them before any route work; the fake engine shows
// that nothing reached it. One browser for the whole file.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include "app/engine/llama_server_process.h"
#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/gateway/loopback_guard.h"
#include "app/gateway/loopback_http_server.h"
#include "app/host/generation_gate.h"
#include "tests/support/async_process.h"
#include "tests/support/chosen_session_host.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class ListingBackend : public LocalApiHost {
public:
    std::vector<ApiModel> models() const override {
        ApiModel model;
        model.apiId = model.name = QStringLiteral("alpha");
        model.modelId = QStringLiteral("m-a");
        model.loaded = true;
        return {model};
    }
    bool allowModelSwitch() const override { return false; }
    QCoro::Task<SwitchResult> switchTo(ApiModel) override { co_return SwitchResult{200, QStringLiteral("{}")}; }
    QCoro::Task<ApiImage> generateImage(ImageRequest) override { co_return ApiImage{}; }
    QCoro::Task<HostAnswer> withEmbeddingEngine(std::optional<ApiModel>, EmbeddingAction) override {
        co_return HostAnswer{500, QStringLiteral("{}")};
    }
};

class OllamaInBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        profile = std::make_unique<QTemporaryDir>();
        browser = std::make_unique<QProcess>();
        browser->setProgram(QStringLiteral("chromium"));
        browser->setArguments({QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                               QStringLiteral("--disable-gpu"), QStringLiteral("--user-data-dir=") + profile->path(),
                               QStringLiteral("--host-resolver-rules=MAP *.test 127.0.0.1"),
                               QStringLiteral("--remote-debugging-port=0"), QStringLiteral("--no-first-run"),
                               QStringLiteral("--disable-background-networking"),
                               QStringLiteral("--disable-component-update"), QStringLiteral("--disable-extensions"),
                               QStringLiteral("about:blank")});
        browser->setStandardOutputFile(QProcess::nullDevice());
        browser->setStandardErrorFile(QProcess::nullDevice());
        browser->setChildProcessModifier([] { ::setpgid(0, 0); });  // its helpers end with it
        browser->start();
        const QString portFile = profile->filePath(QStringLiteral("DevToolsActivePort"));
        test::spinUntil([&] { return QFile::exists(portFile) && QFileInfo(portFile).size() > 0; }, 60s);
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly)) devtoolsPort = file.readLine().trimmed().toInt();
    }
    static void TearDownTestSuite() {
        if (browser && browser->processId() > 0) {
            ::kill(-static_cast<pid_t>(browser->processId()), SIGKILL);
            browser->waitForFinished(10'000);
        }
        browser.reset();
        profile.reset();
    }

    OllamaInBrowser()
        : enginePort(pickFreeLoopbackPort()),
          reporter(
              [this](HttpServerRequest& request, HttpServerResponse& response) { return report(request, response); }) {
        engineProcess.setWorkingDirectory(engine.folder());
        engineProcess.start(engine.executable(),
                            {QStringLiteral("--port"), QString::number(enginePort), QStringLiteral("--alias"),
                             QStringLiteral("m-a"), QStringLiteral("-m"), QStringLiteral("a.gguf")});
        engineProcess.waitForStarted(10'000);
        EXPECT_TRUE(test::spinUntil([this] { return !engine.events("listening").empty(); }, 20s));
        reporter.listen(0);
    }
    ~OllamaInBrowser() override {
        if (api) {
            test::runTask(api->stop());
            api->dispose();
        }
        reporter.stop();
        engineProcess.kill();
        engineProcess.waitForFinished(5'000);
        test::spinFor(50ms);
    }

    void startApi(int port) {
        LocalApiConfig config;
        config.serving = std::make_shared<test::ChosenSessionHost>([this] {
            EngineSession session;
            session.port = enginePort;
            session.model = QStringLiteral("m-a");
            return std::optional(session);
        });
        config.gate = std::make_shared<GenerationGate>([] { return std::optional<int>(4); });
        config.backend = std::make_shared<ListingBackend>();
        config.apiKey = QStringLiteral("vb-browser-ollama-key");
        config.maxReplyTokens = [] { return 4; };
        config.ollamaWithoutKey = [] { return true; };
        config.port = port;
        api = std::make_unique<LocalApiServerImpl>(std::move(config));
        test::runTask(api->start());
    }

    QCoro::Task<> report(HttpServerRequest& request, HttpServerResponse& response) {
        response.setHeader("Access-Control-Allow-Origin", "*");
        if (request.path() == "/go") {
            co_await response.end(go ? "yes" : "no");
            co_return;
        }
        const auto body = co_await readLimitedBody(request);
        if (body) reports.push_back(json::parse(body->toStdString(), nullptr, false));
        co_await response.end("ok");
    }

    void openPage(const QString& url) {
        ASSERT_GT(devtoolsPort, 0) << "the browser did not start";
        const auto opened = test::runWhileServing(
            QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-X"), QStringLiteral("PUT"),
                                     QStringLiteral("http://127.0.0.1:%1/json/new?%2").arg(devtoolsPort).arg(url)});
        EXPECT_EQ(opened.exitCode, 0) << opened.err.toStdString();
    }
    json finalReport() {
        const auto found = [this]() -> const json* {
            for (const json& report : reports) {
                if (report.is_object() && report.value("final", false)) return &report;
            }
            return nullptr;
        };
        EXPECT_TRUE(test::spinUntil([&] { return found() != nullptr; }, 60s)) << "no report from the page";
        const json* report = found();
        return report ? *report : json::object();
    }
    QByteArray page(const std::string& script) const {
        const std::string prelude =
            "const reporter = 'http://127.0.0.1:" + std::to_string(reporter.boundPort()) + "';\n" +
            "const api = 'http://127.0.0.1:" + std::to_string(api ? api->boundPort() : 0) + "';\n" +
            "const send = (r) => fetch(reporter + '/report', {method: 'POST', mode: 'no-cors', body: "
            "JSON.stringify(r)});\n";
        return QByteArray::fromStdString(
            "<!doctype html><html><body><script>\n" + prelude + "(async () => {\n" + script +
            "\n})().catch((e) => send({final: true, failure: String(e)}));\n</script></body></html>");
    }
    std::unique_ptr<LoopbackHttpServer> servePage(QByteArray html) {
        auto server = std::make_unique<LoopbackHttpServer>(
            [html](HttpServerRequest&, HttpServerResponse& response) -> QCoro::Task<> {
                response.setHeader("Content-Type", "text/html; charset=utf-8");
                co_await response.end(html);
            });
        server->listen(0);
        return server;
    }
    size_t engineChats() const {
        size_t count = 0;
        for (const auto& entry : engine.events("request")) count += entry["path"] == "/v1/chat/completions";
        return count;
    }

    static inline std::unique_ptr<QTemporaryDir> profile;
    static inline std::unique_ptr<QProcess> browser;
    static inline int devtoolsPort = 0;

    test::FakeLlamaServer engine;
    int enginePort;
    QProcess engineProcess;
    LoopbackHttpServer reporter;
    std::unique_ptr<LocalApiServerImpl> api;
    std::vector<json> reports;
    bool go = false;
};

const char* kChatBody = R"({"messages":[{"role":"user","content":"hi"}],"stream":false})";

TEST_F(OllamaInBrowser, ARebindingPageReadsForbiddenHost) {
    auto origin = servePage(page(std::string(R"(
        await send({loaded: true});
        while ((await (await fetch(reporter + '/go')).text()) !== 'yes') await new Promise((r) => setTimeout(r, 50));
        // The same origin now reaches the local API, with the Host header rebind.test:P.
        const answer = await fetch('/api/chat', {method: 'POST', body: ')") +
                                 kChatBody + R"('});
        const tags = await fetch('/api/tags');
        await send({final: true, status: answer.status, body: await answer.text(), tags: tags.status});
    )"));
    const int port = origin->boundPort();
    openPage(QStringLiteral("http://rebind.test:%1/").arg(port));
    ASSERT_TRUE(test::spinUntil([&] { return !reports.empty(); }, 60s));
    origin.reset();  // the page's server gives up its port and the local API takes it
    startApi(port);
    go = true;
    const json result = finalReport();
    EXPECT_EQ(result.value("status", 0), 403) << result.dump();
    EXPECT_EQ(result.value("body", ""), R"({"error":{"message":"Forbidden host","type":"vorblen_error"}})");
    EXPECT_EQ(result.value("tags", 0), 403);
    EXPECT_EQ(engineChats(), 0u);
}

TEST_F(OllamaInBrowser, OtherOriginsAreRefusedAndALocalhostPageReads) {
    startApi(0);
    const std::string script = std::string(R"(
        let read;
        try {
            const answer = await fetch(api + '/api/tags');
            read = 'read ' + answer.status + ' ' + (await answer.json()).models.length;
        } catch (e) {
            read = 'blocked';
        }
        // A plain POST needs no preflight: only the guard stands between it and the engine.
        await fetch(api + '/api/chat', {method: 'POST', mode: 'no-cors', headers: {'content-type': 'text/plain'},
                                        body: ')") +
                               kChatBody + R"('});
        await send({final: true, read});
    )";
    for (const char* host : {"evil.test", "x.localhost"}) {
        SCOPED_TRACE(host);
        reports.clear();
        auto origin = servePage(page(script));
        openPage(QStringLiteral("http://%1:%2/").arg(QLatin1String(host)).arg(origin->boundPort()));
        const json result = finalReport();
        EXPECT_EQ(result.value("read", ""), "blocked") << result.dump();
        EXPECT_EQ(engineChats(), 0u);
    }
    reports.clear();
    auto origin = servePage(page(script));
    openPage(QStringLiteral("http://localhost:%1/").arg(origin->boundPort()));
    const json result = finalReport();
    EXPECT_EQ(result.value("read", ""), "read 200 1") << result.dump();
    EXPECT_TRUE(test::spinUntil([&] { return engineChats() == 1; }, 30s))
        << "a loopback page's chat reaches the engine";
}

}  // namespace
}  // namespace vorblen
