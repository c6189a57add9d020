/*
 * Checks the address rules, the listing parser, the locality check and the whole probe. The probe
 * talks to HttpPeer servers on this machine, and its lookups answer from fixed lists, so made-up
 * host names can lead to a local peer; only the last test asks the system's resolver. runTask
 * drives each coroutine to its result. Where it matters what was sent or held back, the tests read
 * the peer's recorded requests as well, because the probe's result alone cannot show that.
 */
#include "app/core/api_endpoint.h"

#include <QTcpServer>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "tests/support/http_peer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using nlohmann::json;
using test::HttpPeer;
using test::runTask;
using test::TestCertificates;

// The list is taken by value, so the coroutine owns it and the caller's list may change or go
// away.
QCoro::Task<QList<QHostAddress>> answerWith(QList<QHostAddress> addresses) {
    co_return addresses;
}

// The co_return is never reached, but it makes this function a coroutine. The error therefore
// travels inside the task and appears where the task is awaited, as with a real lookup, and not at
// the call.
QCoro::Task<QList<QHostAddress>> failToResolve(QString host) {
    throw SocketError(QStringLiteral("Failed host lookup: ") + host);
    co_return {};
}

// A lookup that knows only its own answer, and counts how often it was asked.
struct FakeLookup {
    explicit FakeLookup(QList<QHostAddress> addresses) : answer(std::move(addresses)) {}
    // The function holds a pointer to this object, so the object must stay alive and in place
    // until the task that uses it has finished.
    ApiLookup function() {
        return [this](QString) {
            ++calls;
            return answerWith(answer);
        };
    }
    QList<QHostAddress> answer;
    int calls = 0;
};

const QHostAddress kLoopback(QStringLiteral("127.0.0.1"));

ApiLookup loopbackLookup() {
    return [](QString) { return answerWith({kLoopback}); };
}

QString base(const HttpPeer& peer, const std::string& path, const std::string& host = "127.0.0.1") {
    return QString::fromStdString(peer.url(path, host));
}

ApiProbeResult ok(QStringList models) {
    return {std::move(models), std::nullopt};
}

ApiProbeResult bad(ApiProblem problem) {
    return {{}, problem};
}

// Used only for the message of a failed comparison.
std::string describe(const ApiProbeResult& result) {
    return result.problem ? apiProblemName(*result.problem).toStdString() : result.models.join(u',').toStdString();
}

// Gives the ids "model-0", "model-1" and so on, the same names in the same order as idList, so
// that ids(250) can be compared with idList(200).
std::string ids(int count, const std::string& key = "id") {
    json data = json::array();
    for (int i = 0; i < count; ++i) data.push_back({{key, "model-" + std::to_string(i)}});
    return json{{"object", "list"}, {"data", data}}.dump();
}

QStringList idList(int count) {
    QStringList list;
    for (int i = 0; i < count; ++i) list << QStringLiteral("model-%1").arg(i);
    return list;
}

TEST(NormalizeApiBase, NormalisesWhatTheUserTyped) {
    struct Case {
        QString typed;
        std::optional<QString> base;
    };
    const Case cases[] = {
        {QStringLiteral("localhost:1234"), QStringLiteral("http://localhost:1234/v1")},
        {QStringLiteral("  http://127.0.0.1:8080/v1/ "), QStringLiteral("http://127.0.0.1:8080/v1")},
        {QStringLiteral("http://10.0.0.5:11434/api//"), QStringLiteral("http://10.0.0.5:11434/api")},
        {QStringLiteral("HTTPS://Models.Example.LAN"), QStringLiteral("https://models.example.lan/v1")},
        {QStringLiteral("http://[fd00::1]:8080"), QStringLiteral("http://[fd00::1]:8080/v1")},
        {QStringLiteral("192.168.1.20:1234/"), QStringLiteral("http://192.168.1.20:1234/v1")},
        {QStringLiteral("ftp://10.0.0.5/v1"), std::nullopt},
        {QStringLiteral("http://user@10.0.0.5/v1"), std::nullopt},
        {QStringLiteral("http://user:pw@10.0.0.5/v1"), std::nullopt},
        {QStringLiteral("http://10.0.0.5/v1?key=1"), std::nullopt},
        {QStringLiteral("http://10.0.0.5/v1?"), std::nullopt},
        {QStringLiteral("http://10.0.0.5/v1#top"), std::nullopt},
        {QStringLiteral("http:///v1"), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("http://a b/v1"), std::nullopt},
        {QStringLiteral("http://x/") + QString(287, u'a'), QStringLiteral("http://x/") + QString(287, u'a')},
        {QStringLiteral("http://x/") + QString(292, u'a'), std::nullopt},  // 301 characters
    };
    for (const auto& c : cases) {
        // Cut short so that the rows of about 300 characters do not flood the output.
        SCOPED_TRACE(c.typed.left(60).toStdString());
        EXPECT_EQ(normalizeApiBase(c.typed), c.base);
    }
}

TEST(ParseApiModels, ReadsOpenAiAndOllamaListings) {
    struct Case {
        const char* name;
        std::string body;
        QStringList models;
    };
    // The first row has both lists and only "data" is read. In the second, {"model":"x"} has
    // neither an id nor a name and is dropped without ending the list. The row with long ids holds
    // one of 201 characters, which is skipped, and one of 200, which is kept. Bodies without a
    // usable list, or that are not JSON, give an empty list and no exception.
    const Case cases[] = {
        {"OpenAI", R"({"data":[{"id":"a"},{"id":"b"}],"models":[{"name":"c"}]})", {"a", "b"}},
        {"Ollama names", R"({"models":[{"name":"llama3:8b"},{"model":"x"},{"name":"qwen"}]})", {"llama3:8b", "qwen"}},
        {"data not a list falls to models", R"({"data":{"id":"a"},"models":[{"name":"c"}]})", {"c"}},
        {"null id falls back to name", R"({"data":[{"id":null,"name":"n"}]})", {"n"}},
        {"numeric id is skipped", R"({"data":[{"id":7,"name":"n"},{"id":"ok"}]})", {"ok"}},
        {"repeated id once", R"({"data":[{"id":"a"},{"id":"b"},{"id":"a"}]})", {"a", "b"}},
        {"empty and too long ids skipped",
         R"({"data":[{"id":""},{"id":")" + std::string(201, 'x') + R"("},{"id":")" + std::string(200, 'y') + R"("}]})",
         {QString(200, u'y')}},
        {"entries that are not objects", R"({"data":["a",1,null,{"id":"b"}]})", {"b"}},
        {"250 ids give 200", ids(250), idList(200)},
        {"no list", R"({"object":"list"})", {}},
        {"array", R"([{"id":"a"}])", {}},
        {"not JSON", "OK", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseApiModels(QString::fromStdString(c.body)), c.models);
    }
}

TEST(IsLocalApiAddress, EveryAddressMustBePrivate) {
    struct Case {
        const char* url;
        QList<QHostAddress> lookup;
        bool local;
    };
    const QHostAddress publicAddress(QStringLiteral("93.184.216.34"));
    const Case cases[] = {
        {"http://127.0.0.1:1234/v1", {publicAddress}, true},  // a literal is not looked up
        {"http://[::1]:1234/v1", {}, true},
        {"http://8.8.8.8/v1", {kLoopback}, false},
        {"http://box.lan/v1",
         {QHostAddress(QStringLiteral("10.0.0.2")), QHostAddress(QStringLiteral("fd00::2"))},
         true},
        {"http://box.lan/v1", {kLoopback, publicAddress}, false},
        {"http://box.lan/v1", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        FakeLookup lookup(c.lookup);
        EXPECT_EQ(runTask(isLocalApiAddress(QUrl(QString::fromLatin1(c.url)), lookup.function())), c.local);
        // The addresses to pin a connection to: exactly those that passed.
        FakeLookup again(c.lookup);
        const auto passed = runTask(localApiAddresses(QUrl(QString::fromLatin1(c.url)), again.function()));
        EXPECT_EQ(passed.has_value(), c.local);
        // Only a name is compared with the lookup's list; for a literal the answer is the literal
        // itself, whatever the lookup would have said.
        if (passed && QHostAddress(QUrl(QString::fromLatin1(c.url)).host()).isNull()) {
            EXPECT_EQ(*passed, c.lookup);
        }
    }
}

TEST(ProbeApiEndpoint, ReadsTheServersListing) {
    HttpPeer peer;
    struct Case {
        const char* name;
        json route;
        ApiProbeResult result;
    };
    // The 500 row carries a good listing, which must be ignored because the status decides first.
    // An empty list in an object means no models, but a bare "[]" is a failure, since the outer
    // value must be an object. The body with invalid UTF-8 is given in base64 because the route is
    // JSON and cannot hold such bytes as text.
    const Case cases[] = {
        {"OpenAI listing",
         {{"body", R"({"object":"list","data":[{"id":"qwen3"},{"id":"llama"}]})"}},
         ok({"qwen3", "llama"})},
        {"Ollama names", {{"body", R"({"models":[{"name":"llama3:8b"},{"name":"qwen"}]})"}}, ok({"llama3:8b", "qwen"})},
        {"repeated id", {{"body", R"({"data":[{"id":"a"},{"id":"a"},{"id":"b"}]})"}}, ok({"a", "b"})},
        {"250 ids", {{"body", ids(250)}}, ok(idList(200))},
        {"empty list", {{"body", R"({"object":"list","data":[]})"}}, bad(ApiProblem::noModels)},
        {"JSON object without a list", {{"body", R"({"ok":true})"}}, bad(ApiProblem::noModels)},
        {"plain text", {{"body", "OK"}, {"headers", {{"content-type", "text/plain"}}}}, bad(ApiProblem::failed)},
        {"empty JSON array", {{"body", "[]"}}, bad(ApiProblem::failed)},
        {"invalid UTF-8", {{"base64", "eyJkYXRhIjpbeyJpZCI6Iv8ifV19"}}, bad(ApiProblem::failed)},
        {"403", {{"status", 403}, {"body", R"({"error":"no"})"}}, bad(ApiProblem::unauthorized)},
        {"401", {{"status", 401}}, bad(ApiProblem::unauthorized)},
        {"500", {{"status", 500}, {"body", R"({"data":[{"id":"a"}]})"}}, bad(ApiProblem::failed)},
        {"404", {{"status", 404}}, bad(ApiProblem::failed)},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own path, so the routes do not replace each other on the shared peer.
        // It also shows that "/models" is appended to whatever base is given, not just to "/v1".
        const std::string path = "/case" + std::to_string(index++);
        json route = c.route;
        route["path"] = path + "/models";
        peer.route(route);
        const ApiProbeResult result =
            runTask(probeApiEndpoint(base(peer, path), QStringLiteral("the-key"), loopbackLookup()));
        EXPECT_EQ(result, c.result) << describe(result);
    }
}

TEST(ProbeApiEndpoint, SendsTheKeyOnlyWhenThereIsOne) {
    HttpPeer peer;
    peer.route({{"path", "/v1/models"}, {"body", R"({"data":[{"id":"a"}]})"}});
    EXPECT_EQ(runTask(probeApiEndpoint(base(peer, "/v1"), QStringLiteral("sk-local"), loopbackLookup())), ok({"a"}));
    // An empty key must leave the header out altogether, not send "Bearer " with nothing after it.
    EXPECT_EQ(runTask(probeApiEndpoint(base(peer, "/v1"), QString(), loopbackLookup())), ok({"a"}));
    const json requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["url"], "/v1/models");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-local");
    EXPECT_FALSE(requests[1]["headers"].contains("authorization"));
}

TEST(ProbeApiEndpoint, RefusesHostsThatAreNotAllPrivateWithoutARequest) {
    HttpPeer peer;
    // The peer offers a good listing, so a probe that went ahead with the loopback address would
    // return "a" and leave a recorded request.
    peer.route({{"path", "/v1/models"}, {"body", R"({"data":[{"id":"a"}]})"}});
    const QString named = base(peer, "/v1", "models.example.lan");
    struct Case {
        const char* name;
        QString url;
        QList<QHostAddress> lookup;
    };
    // The first row includes the peer's own address, so it could be reached; the public address
    // beside it must still stop the probe. In the last row the lookup offers loopback, which must
    // not help a public literal.
    const Case cases[] = {
        {"one private, one public", named, {kLoopback, QHostAddress(QStringLiteral("93.184.216.34"))}},
        {"empty lookup", named, {}},
        {"public literal", QStringLiteral("http://93.184.216.34:%1/v1").arg(peer.port()), {kLoopback}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLookup lookup(c.lookup);
        EXPECT_EQ(runTask(probeApiEndpoint(c.url, QStringLiteral("the-key"), lookup.function())),
                  bad(ApiProblem::notLocal));
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(peer.connections().first, 0);
}

TEST(ProbeApiEndpoint, ConnectsOnlyToTheAddressesThatPassed) {
    HttpPeer peer;
    peer.route({{"path", "/v1/models"}, {"body", R"({"data":[{"id":"a"}]})"}});
    // No resolver but ours knows this name: reaching it proves the client did not look it up again.
    FakeLookup lookup({kLoopback});
    // Names under .invalid are reserved and never resolve in public DNS, so only the pinned
    // address can lead to the peer.
    const QString url = base(peer, "/v1", "models.vorblen-probe.invalid");
    EXPECT_EQ(runTask(probeApiEndpoint(url, QStringLiteral("the-key"), lookup.function())), ok({"a"}));
    // One lookup serves both the check and the connection. A second one could give an answer that
    // was never checked.
    EXPECT_EQ(lookup.calls, 1);
    const json requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Pinning changes only where the connection goes; the Host header still carries the name and
    // the port from the URL.
    EXPECT_EQ(requests[0]["headers"]["host"], "models.vorblen-probe.invalid:" + std::to_string(peer.port()));
}

TEST(ProbeApiEndpoint, DoesNotFollowRedirects) {
    HttpPeer first;
    HttpPeer second;
    // The target has a good listing, so a redirect that was followed would show up as the model
    // "elsewhere".
    second.route({{"path", "/v1/models"}, {"body", R"({"data":[{"id":"elsewhere"}]})"}});
    first.route(
        {{"path", "/v1/models"}, {"status", 302}, {"headers", {{"location", second.url("/v1/models", "127.0.0.1")}}}});
    EXPECT_EQ(runTask(probeApiEndpoint(base(first, "/v1"), QStringLiteral("the-key"), loopbackLookup())),
              bad(ApiProblem::failed));
    // One hit also shows that the probe does not try again after the redirect.
    EXPECT_EQ(first.hits("/v1/models"), 1);
    EXPECT_TRUE(second.requests().empty());
}

TEST(ProbeApiEndpoint, UnreachableServers) {
    TestCertificates certificates;
    HttpPeer untrusted(certificates.untrusted());
    untrusted.route({{"path", "/v1/models"}, {"body", R"({"data":[{"id":"a"}]})"}});
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    // The port has to be read while the server still listens, because a closed QTcpServer reports
    // 0. Once it is closed, nothing accepts connections on that port and a connection is refused.
    const quint16 refusedPort = closed.serverPort();
    closed.close();
    struct Case {
        const char* name;
        QString url;
        ApiLookup lookup;
    };
    // Three different steps fail here, the lookup, the connection and the TLS handshake, and all
    // of them must give the same problem.
    const Case cases[] = {
        {"failing lookup", QStringLiteral("http://nowhere.invalid:1234/v1"), &failToResolve},
        {"refused port", QStringLiteral("http://127.0.0.1:%1/v1").arg(refusedPort), loopbackLookup()},
        {"untrusted certificate", QString::fromStdString(untrusted.url("/v1", "localhost")), loopbackLookup()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runTask(probeApiEndpoint(c.url, QStringLiteral("the-key"), c.lookup)), bad(ApiProblem::unreachable));
    }
    // The handshake failed before any request was sent, so the key never reached the server with
    // the untrusted certificate.
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST(ProbeApiEndpoint, SilentServerIsUnreachableAfterTheLimit) {
    HttpPeer peer;
    peer.route({{"path", "/v1/models"}, {"hold", true}});
    // The connect limit stays at 8 seconds, so the limit of 300 milliseconds for the head is the
    // one that ends the wait. The probe then aborts its own request, which must be reported as
    // unreachable and not as failed.
    const ApiProbeLimits limits{.connect = std::chrono::milliseconds(8'000),
                                .answer = std::chrono::milliseconds(300),
                                .body = std::chrono::milliseconds(300)};
    EXPECT_EQ(runTask(probeApiEndpoint(base(peer, "/v1"), QString(), loopbackLookup(), limits)),
              bad(ApiProblem::unreachable));
}

TEST(ProbeApiEndpoint, NeverGoesThroughAProxy) {
    HttpPeer proxy;  // would record the absolute address of a proxied request
    HttpPeer origin;
    origin.route({{"path", "/v1/models"}, {"body", R"({"data":[{"id":"direct"}]})"}});
    const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(proxy.port());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) setenv(name, proxyAddress.c_str(), 1);
    // An inherited exception list could keep the request away from the proxy and let the test pass
    // for the wrong reason; an empty one rules that out.
    setenv("no_proxy", "", 1);
    const ApiProbeResult result =
        runTask(probeApiEndpoint(base(origin, "/v1", "models.lan"), QStringLiteral("the-key"), loopbackLookup()));
    // Cleared before the checks, so that the variables do not reach later tests in the same
    // process.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "no_proxy"}) unsetenv(name);
    EXPECT_EQ(result, ok({"direct"}));
    // The right model alone would not be enough: the proxy must have seen nothing, and the origin
    // must have been asked exactly once.
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(origin.hits("/v1/models"), 1);
}

TEST(ProbeApiEndpoint, AnUnparsableBaseIsABadAddress) {
    // The text goes straight to the probe without normalizeApiBase, which shows that the probe
    // refuses a bad base by itself.
    EXPECT_EQ(runTask(probeApiEndpoint(QStringLiteral("not a url"), QString(), loopbackLookup())),
              bad(ApiProblem::badAddress));
}

TEST(ApiLookupProvider, DefaultsToTheSystemLookup) {
    AppScope scope;
    const ApiLookup lookup = scope.read(apiLookupProvider);
    auto resolving = lookup(QStringLiteral("localhost"));
    const QList<QHostAddress> addresses = runTask(std::move(resolving));
    ASSERT_FALSE(addresses.isEmpty());
    // The system may answer with IPv4, IPv6 or both, so each address is checked for being loopback
    // instead of comparing with a fixed list.
    for (const QHostAddress& address : addresses) EXPECT_TRUE(address.isLoopback()) << address.toString().toStdString();
    auto failing = lookup(QStringLiteral("no-such-host.invalid"));
    // The resolver reports its error in the lookup's result; systemApiLookup has to turn that into
    // the SocketError that the probe maps to unreachable.
    EXPECT_THROW(runTask(std::move(failing)), SocketError);
}

}  // namespace
}  // namespace vorblen
