// The loopback guard against a real browser: headless Chromium opens pages under other names
// (host-resolver rules send every *.test name to 127.0.0.1), so only the guard can refuse them.
// The targets are the device proxy and a keyless server on the same core and guard (the shape of
// the Ollama routes without a key); both log which handlers ran. Pages report what they saw to a
// loopback reporter. One browser for the whole file.
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gateway/device_proxy_server.h"
#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/gateway/loopback_guard.h"
#include "app/gateway/loopback_http_server.h"
#include "tests/support/channel_proxy_link.h"
#include "tests/support/chosen_session_host.h"
#include "tests/support/headless_browser.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

const QString kBrowserKey = QStringLiteral("vb-browser-test-key");

// Starts two guarded servers for every test: a device proxy that wants the key and a keyless
// server. A refused page often cannot tell what the server did with its request, so the tests read
// the outcome here, from keylessHandled, keylessRefused and the scripted channel, as well as from
// the page's own reports.
class GuardInBrowser : public test::HeadlessBrowserTest {
protected:
    // Both servers have to be listening before a test calls page(), which writes their port
    // numbers into the script. The keyless handler reads its port at request time, because port 0
    // lets the system choose one in listen().
    GuardInBrowser()
        : channel(std::make_shared<test::ScriptedHostChannel>()),
          keyless([this](HttpServerRequest& request, HttpServerResponse& response) {
              return keylessRoute(request, response);
          }) {
        channel->calls["prompts.list"] = ChatAnswer{200, R"({"prompts":[]})"};
        DeviceProxyServerOptions options;
        options.key = kBrowserKey;
        options.link = std::make_shared<test::ChannelProxyLink>(channel, false);
        proxy = std::make_unique<LoopbackDeviceProxyServer>(options);
        test::runTask(proxy->start());
        keyless.listen(0);
    }
    // Stops both servers while all the members still exist. keylessHandled and keylessRefused are
    // declared after keyless and so are destroyed before it, yet its handler writes to them.
    ~GuardInBrowser() override {
        test::runTask(proxy->stop());
        keyless.stop();
    }

    // The key is passed but not compared, since requireKey is false; Host and Origin are still
    // checked. keylessRefused counts every false from the guard, which would include a preflight
    // answered with 204.
    QCoro::Task<> keylessRoute(HttpServerRequest& request, HttpServerResponse& response) {
        const bool allowed =
            co_await guardLoopbackRequest(request, response, kBrowserKey, keyless.boundPort(), {.requireKey = false});
        if (!allowed) {
            ++keylessRefused;
            co_return;
        }
        keylessHandled.append(request.path());
        co_await response.end(R"({"models":[]})");
    }

    QByteArray page(const std::string& script) const {
        const std::string constants = "const proxy = 'http://127.0.0.1:" + std::to_string(proxy->boundPort()) + "';\n" +
                                      "const keyless = 'http://127.0.0.1:" + std::to_string(keyless.boundPort()) +
                                      "';\n" + "const key = '" + kBrowserKey.toStdString() + "';\n";
        return HeadlessBrowserTest::page(constants, script);
    }

    std::shared_ptr<test::ScriptedHostChannel> channel;
    std::unique_ptr<LoopbackDeviceProxyServer> proxy;
    LoopbackHttpServer keyless;
    QList<QByteArray> keylessHandled;
    int keylessRefused = 0;
};

// Plays a rebinding in two steps on one port P. The page loads from a plain page server at
// rebind.test:P and polls the reporter; then a guarded server takes over P and the page fetches
// from its own origin. To the browser this is a same-origin request, so no preflight precedes it
// and the page can read the 403 body. The expected message is the Host one because that check runs
// before the Origin check.
TEST_F(GuardInBrowser, ARebindingPageReadsForbiddenHost) {
    auto origin = test::pageServer(page(R"(
        await send({loaded: true});
        while ((await (await fetch(reporter + '/go')).text()) !== 'yes') await new Promise((r) => setTimeout(r, 50));
        // The same origin now reaches the guarded server, with the Host header rebind.test:P.
        const answer = await fetch('/api/tags', {method: 'POST', body: '{}'});
        await send({final: true, status: answer.status, body: await answer.text()});
    )"));
    const int port = origin->boundPort();
    openPage(QStringLiteral("http://rebind.test:%1/").arg(port));
    // Waits until the script is running in the browser, since its server is about to go away.
    // After that the page needs only the reporter until it is told to go on.
    ASSERT_TRUE(test::spinUntil([&] { return !reports.empty(); }, 60s));
    // The page's server gives up its port and the guarded server takes it.
    origin.reset();
    // The guard is given the same port the page was loaded from, so the port in the Host header is
    // right and the name rebind.test alone causes the refusal.
    LoopbackHttpServer rebound([this, port](HttpServerRequest& request, HttpServerResponse& response) -> QCoro::Task<> {
        const bool allowed = co_await guardLoopbackRequest(request, response, kBrowserKey, port, {.requireKey = false});
        if (!allowed) co_return;
        keylessHandled.append(request.path());
        co_await response.end("{}");
    });
    rebound.listen(port);
    // Set only after listen(), or the page could fetch while nobody holds the port and fail
    // without an answer.
    go = true;
    const ordered_json result = finalReport();
    EXPECT_EQ(result.value("status", 0), 403) << result.dump();
    EXPECT_EQ(result.value("body", ""), R"({"error":{"message":"Forbidden host","type":"vorblen_error"}})");
    EXPECT_TRUE(keylessHandled.isEmpty());
    rebound.stop();
}

// Each page sends three requests. The one with an authorization header needs a preflight, whose
// 403 makes fetch throw, so the page reports "blocked". The two no-cors POSTs go out without a
// preflight and their answers are opaque to the page, so the server-side counters have to show
// that no handler ran.
TEST_F(GuardInBrowser, OtherOriginsAreRefusedBeforeAnyHandlerRuns) {
    const std::string script = R"(
        let keyed;
        try {
            const answer = await fetch(proxy + '/v1/models', {headers: {authorization: 'Bearer ' + key}});
            keyed = 'read ' + answer.status;
        } catch (e) {
            keyed = 'blocked';  // the preflight got 403
        }
        // A plain POST needs no preflight; its body is a whole second request to the keyless route.
        const smuggled = 'GET /api/tags HTTP/1.1\r\nHost: ' + keyless.slice(7) + '\r\n\r\n';
        await fetch(keyless + '/api/generate', {method: 'POST', mode: 'no-cors', headers: {'content-type': 'text/plain'}, body: smuggled});
        await fetch(proxy + '/v1/chat/completions', {method: 'POST', mode: 'no-cors', headers: {'content-type': 'text/plain'},
                                                     body: '{"messages":[]}'});
        await send({final: true, keyed});
    )";
    // evil.test is a plainly foreign name; x.localhost ends in a loopback name but is not equal to
    // one, so a suffix match in the guard would show here.
    for (const char* host : {"evil.test", "x.localhost"}) {
        SCOPED_TRACE(host);
        reports.clear();
        // The counter runs on through both rounds, so each round compares against its own start.
        const int refusedBefore = keylessRefused;
        auto origin = test::pageServer(page(script));
        openPage(QStringLiteral("http://%1:%2/").arg(QLatin1String(host)).arg(origin->boundPort()));
        const ordered_json result = finalReport();
        EXPECT_EQ(result.value("keyed", ""), "blocked") << result.dump();
        EXPECT_EQ(keylessRefused - refusedBefore, 1);  // the POST, and nothing parsed out of its body
        EXPECT_TRUE(keylessHandled.isEmpty());
        EXPECT_TRUE(channel->chatBodies.empty());
    }
}

// The page and the proxy differ in host and port, so this is a cross-origin request: the browser
// first sends a preflight, which passes without the key, and then the GET with it. Both answers
// must name the page's origin for the script to see the models.
TEST_F(GuardInBrowser, ALocalhostPageWithTheKeyReadsTheAnswer) {
    auto origin = test::pageServer(page(R"(
        const answer = await fetch(proxy + '/v1/models', {headers: {authorization: 'Bearer ' + key}});
        // Readable at all only because the answer named this page's origin (with the key, a
        // credentialed-style request, "*" would not do either).
        await send({final: true, status: answer.status, models: await answer.json()});
    )"));
    const QString pageOrigin = QStringLiteral("http://localhost:%1").arg(origin->boundPort());
    openPage(pageOrigin + QLatin1Char('/'));
    const ordered_json result = finalReport();
    EXPECT_EQ(result.value("status", 0), 200) << result.dump();
    EXPECT_EQ(result["models"]["data"][0]["id"], "vorblen") << result.dump();
}

// The local API as a page meets it; its engine is a stand-in that counts what reaches it.
class LocalApiInBrowser : public GuardInBrowser {
protected:
    // The engine listens from the start because startApi() copies its port. Every request that
    // reaches it raises engineRequests, whatever its path.
    LocalApiInBrowser()
        : engine([this](HttpServerRequest&, HttpServerResponse& response) -> QCoro::Task<> {
              ++engineRequests;
              response.setHeader("Content-Type", "application/json");
              co_await response.end(R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})");
          }) {
        engine.listen(0);
    }
    // api is null when a test never called startApi(). The API stops before the engine it forwards
    // to, and the base destructor then stops the other two servers.
    ~LocalApiInBrowser() override {
        if (api) {
            test::runTask(api->stop());
            api->dispose();
        }
        engine.stop();
    }
    // Port 0 takes any free port; the rebinding test passes the port its page was loaded from. The
    // engine's port is copied into the session callback, so the engine must be listening by now.
    void startApi(int port) {
        LocalApiConfig config;
        const int enginePort = engine.boundPort();
        config.serving = std::make_shared<test::ChosenSessionHost>([enginePort] {
            EngineSession session;
            session.port = enginePort;
            session.model = QStringLiteral("served");
            return std::optional(session);
        });
        config.apiKey = kBrowserKey;
        config.maxReplyTokens = [] { return 64; };
        config.ollamaWithoutKey = [] { return false; };
        config.port = port;
        api = std::make_unique<LocalApiServerImpl>(std::move(config));
        test::runTask(api->start());
    }
    // Needs startApi() first, because it reads the bound port through api.
    std::string apiPrelude() const {
        return "const api = 'http://127.0.0.1:" + std::to_string(api->boundPort()) + "';\n";
    }

    LoopbackHttpServer engine;
    int engineRequests = 0;
    std::unique_ptr<LocalApiServerImpl> api;
};

// The second argument of a fetch call, as script text to be joined into a page. It uses the
// constant key that page() defines, and its headers make a cross-origin call need a preflight.
const char* const kChatFetch =
    R"({method: 'POST', headers: {authorization: 'Bearer ' + key, 'content-type': 'application/json'},
                                   body: JSON.stringify({messages: [{role: 'user', content: 'hi'}]})})";

// The page holds the right key and is still refused, so the key does not make up for a wrong Host.
// The second fetch sends no key and expects 403 rather than 401, which shows that the Host check
// comes first on this server too.
TEST_F(LocalApiInBrowser, ARebindingPageIsRefusedAndTheEngineHearsNothing) {
    auto origin = test::pageServer(page(std::string(R"(
        await send({loaded: true});
        while ((await (await fetch(reporter + '/go')).text()) !== 'yes') await new Promise((r) => setTimeout(r, 50));
        const keyed = await fetch('/v1/chat/completions', )") +
                                        kChatFetch + R"();
        const keyless = await fetch('/v1/models');
        await send({final: true, keyed: keyed.status, keyless: keyless.status, body: await keyed.text()});
    )"));
    const int port = origin->boundPort();
    openPage(QStringLiteral("http://rebind.test:%1/").arg(port));
    ASSERT_TRUE(test::spinUntil([&] { return !reports.empty(); }, 60s));
    origin.reset();
    startApi(port);  // the local API takes the page's port
    go = true;
    const ordered_json result = finalReport();
    EXPECT_EQ(result.value("keyed", 0), 403) << result.dump();
    EXPECT_EQ(result.value("keyless", 0), 403);
    EXPECT_EQ(result.value("body", ""), R"({"error":{"message":"Forbidden host","type":"vorblen_error"}})");
    EXPECT_EQ(engineRequests, 0);
}

// The refused origins come first and the allowed one last, against one running API. engineRequests
// must stay 0 through both refused rounds, so the final count of 1 belongs to the localhost page's
// chat request; its preflight never reaches the engine.
TEST_F(LocalApiInBrowser, OtherOriginsAreRefusedAndALocalhostPageWithTheKeyIsServed) {
    startApi(0);
    const std::string refused = apiPrelude() + R"(
        let keyed;
        try {
            const answer = await fetch(api + '/v1/chat/completions', )" +
                                kChatFetch + R"();
            keyed = 'read ' + answer.status;
        } catch (e) {
            keyed = 'blocked';  // the preflight got 403
        }
        await fetch(api + '/v1/chat/completions', {method: 'POST', mode: 'no-cors', headers: {'content-type': 'text/plain'},
                                                   body: JSON.stringify({messages: [{role: 'user', content: 'hi'}]})});
        await fetch(api + '/v1/completions', {method: 'POST', mode: 'no-cors', body: '{"prompt":"x"}'});
        await send({final: true, keyed});
    )";
    for (const char* host : {"evil.test", "x.localhost"}) {
        SCOPED_TRACE(host);
        reports.clear();
        auto origin = test::pageServer(page(refused));
        openPage(QStringLiteral("http://%1:%2/").arg(QLatin1String(host)).arg(origin->boundPort()));
        const ordered_json result = finalReport();
        EXPECT_EQ(result.value("keyed", ""), "blocked") << result.dump();
        EXPECT_EQ(engineRequests, 0);
    }

    // Clears the refused rounds' reports, so the result read below is the localhost page's own.
    reports.clear();
    auto origin = test::pageServer(page(apiPrelude() + R"(
        const answer = await fetch(api + '/v1/chat/completions', )" +
                                        kChatFetch + R"();
        await send({final: true, status: answer.status, answer: await answer.json()});
    )"));
    openPage(QStringLiteral("http://localhost:%1/").arg(origin->boundPort()));
    const ordered_json served = finalReport();
    EXPECT_EQ(served.value("status", 0), 200) << served.dump();
    EXPECT_EQ(engineRequests, 1);
}

}  // namespace
}  // namespace vorblen
