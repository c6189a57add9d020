// The keyless Ollama-style routes against a real browser: headless Chromium opens pages under
// other names (host-resolver rules send every *.test name to 127.0.0.1), and the local API with
// "ollama_without_key" on must still refuse them before any route work; the fake engine shows
// that nothing reached it. One browser for the whole file.
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/gateway/loopback_http_server.h"
#include "app/host/generation_gate.h"
#include "tests/support/async_process.h"
#include "tests/support/chosen_session_host.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/headless_browser.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_api_backend.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// One loaded text model and no switching: a listing that a page manages to read has length 1,
// which is the "1" in "read 200 1", and a chat that names no model goes to the session already
// running.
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

class OllamaInBrowser : public test::HeadlessBrowserTest {
protected:
    // stop() is a task that needs the Qt loop, so it is run to its end here, while the engine that
    // the serving lambda reads still exists. api is null when a test ends before startApi.
    ~OllamaInBrowser() override {
        if (api) {
            test::runTask(api->stop());
            api->dispose();
        }
    }

    // Port 0 lets the system choose; a given port must be free at this moment. The scripts send no
    // key, so a request that gets in does so through ollamaWithoutKey.
    void startApi(int port) {
        LocalApiConfig config;
        config.serving = std::make_shared<test::ChosenSessionHost>([this] { return std::optional(engine.session()); });
        config.gate = std::make_shared<GenerationGate>([] { return std::optional<int>(4); });
        config.backend = std::make_shared<ListingBackend>();
        config.apiKey = QStringLiteral("vb-browser-ollama-key");
        config.maxReplyTokens = [] { return 4; };
        config.ollamaWithoutKey = [] { return true; };
        config.port = port;
        api = std::make_unique<LocalApiServerImpl>(std::move(config));
        test::runTask(api->start());
    }

    // boundPort() is read while the page is built, so a script that uses `api` needs startApi
    // first. The rebinding page is built earlier and gets port 0, which does not matter: its
    // script uses relative paths and `reporter`.
    QByteArray page(const std::string& script) const {
        const std::string constants =
            "const api = 'http://127.0.0.1:" + std::to_string(api ? api->boundPort() : 0) + "';\n";
        return HeadlessBrowserTest::page(constants, script);
    }
    size_t engineChats() const { return engine.chats().size(); }

    // The engine as the host would serve "alpha": the fake, taking every request.
    test::FakeEngineProcess engine{nlohmann::json::object(),
                                   {.alias = QStringLiteral("m-a"), .modelFile = QStringLiteral("a.gguf")}};
    std::unique_ptr<LocalApiServerImpl> api;
};

// Pasted into single-quoted JavaScript strings, so it must hold no single quote.
const char* kChatBody = R"({"messages":[{"role":"user","content":"hi"}],"stream":false})";

// Scheme, name and port stay the same for the browser while the server behind them changes, so the
// same-origin policy lets the script read the answers. The Host header is what is left to refuse
// by.
TEST_F(OllamaInBrowser, ARebindingPageReadsForbiddenHost) {
    auto origin = test::pageServer(page(std::string(R"(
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
    // Set once the API listens: a page released earlier could fetch from a closed port and throw
    // before its final report.
    go = true;
    const json result = finalReport();
    EXPECT_EQ(result.value("status", 0), 403) << result.dump();
    // The nested error object, not the plain "error" string of the Ollama routes: the refusal was
    // made ahead of them.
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
    // "x.localhost" leads to loopback too, but it is not the name "localhost" and is refused like
    // a foreign site. Earlier reports are cleared so that one host's result cannot stand in for
    // the next one's.
    for (const char* host : {"evil.test", "x.localhost"}) {
        SCOPED_TRACE(host);
        reports.clear();
        auto origin = test::pageServer(page(script));
        openPage(QStringLiteral("http://%1:%2/").arg(QLatin1String(host)).arg(origin->boundPort()));
        const json result = finalReport();
        EXPECT_EQ(result.value("read", ""), "blocked") << result.dump();
        EXPECT_EQ(engineChats(), 0u);
    }
    reports.clear();
    auto origin = test::pageServer(page(script));
    openPage(QStringLiteral("http://localhost:%1/").arg(origin->boundPort()));
    const json result = finalReport();
    EXPECT_EQ(result.value("read", ""), "read 200 1") << result.dump();
    // The engine is shared by the three pages and the first two added nothing, so exactly one chat
    // is expected. A no-cors answer is opaque to the script, which leaves the engine as the
    // witness.
    EXPECT_TRUE(test::spinUntil([&] { return engineChats() == 1; }, 30s))
        << "a loopback page's chat reaches the engine";
}

}  // namespace
}  // namespace vorblen
