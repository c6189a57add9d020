/*
 * Checks the loopback guard over real sockets, with header lines written by hand so that they can
 * take forms a browser would not send. A table of requests goes one by one to a single server
 * whose handler does nothing but call the guard and count what it lets through. Each answer is
 * then compared by status, error body and CORS headers, and the counter shows whether the handler
 * was reached. A separate test calls bearerMatches directly, without a server.
 */
#include "app/gateway/loopback_guard.h"

#include <optional>

#include <gtest/gtest.h>

#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/loopback_http_server.h"
#include "tests/support/qt_loop.h"
#include "tests/support/raw_http.h"

namespace vorblen {
namespace {

using test::RawHttpClient;
using test::RawResponse;

// The "one byte off" row spells this key out with its last letter changed, to keep the length
// equal. A new value here needs the same change there.
const QString kGuardKey = QStringLiteral("vb-guard-test-key");

class LoopbackGuardTest : public ::testing::Test {
protected:
    // The port is known only after listen(0), so its text form is filled in here, for the tests to
    // build Host lines from.
    LoopbackGuardTest()
        : server(
              [this](HttpServerRequest& request, HttpServerResponse& response) { return handle(request, response); }) {
        server.listen(0);
        port = QByteArray::number(server.boundPort());
    }

    // The path picks the guard's mode: "/open" stands for a route without a key, and every other
    // path requires it. handled goes up only after the guard has returned true, so a refusal or a
    // preflight leaves it alone.
    QCoro::Task<> handle(HttpServerRequest& request, HttpServerResponse& response) {
        LoopbackGuardOptions options;
        options.requireKey = request.path() != "/open";
        const bool allowed = co_await guardLoopbackRequest(request, response, kGuardKey, server.boundPort(), options);
        if (!allowed) co_return;
        ++handled;
        co_await response.end("handled");
    }

    // One request with these header lines (each ending in CRLF); the Host line comes first.
    RawResponse ask(const QByteArray& method, const QByteArray& path, const QByteArray& lines) {
        // Opens a new connection for each request, so no row depends on how the one before it left
        // its connection. The last CRLF is the empty line that ends the headers.
        RawHttpClient client(server.boundPort());
        client.send(method + " " + path + " HTTP/1.1\r\n" + lines + "\r\n");
        return client.response();
    }

    LoopbackHttpServer server;
    QByteArray port;
    int handled = 0;
};

// One request and what must come back. A null message skips the check of the error body, but an
// empty allowOrigin is a check of its own: the header must then be absent.
struct Case {
    const char* name;
    QByteArray method;
    QByteArray path;
    QByteArray lines;  // Host, Origin, Authorization lines
    int status;
    const char* message;                    // the error message, or nullptr
    std::optional<QByteArray> allowOrigin;  // the Access-Control-Allow-Origin answered
};

// The order is proved by rows that would fail or succeed at more than one step. "host before
// origin" has both wrong and gets the Host message, a preflight from another site gets 403 instead
// of 204, and an allowed preflight gets 204 without a key.
TEST_F(LoopbackGuardTest, ChecksHostOriginPreflightAndKeyInThatOrder) {
    const QByteArray host = "Host: 127.0.0.1:" + port + "\r\n";
    const QByteArray key = "Authorization: Bearer " + kGuardKey.toUtf8() + "\r\n";
    const QByteArray other = QByteArray::number(server.boundPort() + 1);
    // The refused Host and Origin rows for "/" with GET carry the valid key, so their 403 cannot
    // come from a missing one. Keep that in new rows, and change one thing at a time.
    const Case cases[] = {
        // Host forms
        {"loopback address", "GET", "/", host + key, 200, nullptr, std::nullopt},
        {"localhost in upper case", "GET", "/", "Host: LOCALHOST:" + port + "\r\n" + key, 200, nullptr, std::nullopt},
        {"no Host", "GET", "/", key, 403, "Forbidden host", std::nullopt},
        {"no port", "GET", "/", "Host: localhost\r\n" + key, 403, "Forbidden host", std::nullopt},
        {"address without port", "GET", "/", "Host: 127.0.0.1\r\n" + key, 403, "Forbidden host", std::nullopt},
        {"IPv6 loopback", "GET", "/", "Host: [::1]:" + port + "\r\n" + key, 403, "Forbidden host", std::nullopt},
        {"another port", "GET", "/", "Host: 127.0.0.1:" + other + "\r\n" + key, 403, "Forbidden host", std::nullopt},
        {"a rebound name", "GET", "/", "Host: rebind.test:" + port + "\r\n" + key, 403, "Forbidden host", std::nullopt},
        {"host before origin", "GET", "/", "Host: evil.test:" + port + "\r\nOrigin: http://evil.test\r\n" + key, 403,
         "Forbidden host", std::nullopt},
        // Origins
        {"localhost page", "GET", "/", host + "Origin: http://localhost:3000\r\n" + key, 200, nullptr,
         "http://localhost:3000"},
        {"https loopback", "GET", "/", host + "Origin: https://127.0.0.1\r\n" + key, 200, nullptr, "https://127.0.0.1"},
        {"IPv6 loopback page", "GET", "/", host + "Origin: http://[::1]:3000\r\n" + key, 200, nullptr,
         "http://[::1]:3000"},
        {"editor webview", "GET", "/", host + "Origin: vscode-webview://1a2b3c\r\n" + key, 200, nullptr,
         "vscode-webview://1a2b3c"},
        {"application shell", "GET", "/", host + "Origin: tauri://localhost\r\n" + key, 200, nullptr,
         "tauri://localhost"},
        {"file page", "GET", "/", host + "Origin: file://\r\n" + key, 200, nullptr, "file://"},
        {"null origin", "GET", "/", host + "Origin: null\r\n" + key, 403, "Forbidden origin", std::nullopt},
        {"other site", "GET", "/", host + "Origin: http://evil.test:8080\r\n" + key, 403, "Forbidden origin",
         std::nullopt},
        {"a localhost subdomain", "GET", "/", host + "Origin: http://x.localhost:3000\r\n" + key, 403,
         "Forbidden origin", std::nullopt},
        {"loopback as a prefix", "GET", "/", host + "Origin: http://127.0.0.1.evil.test\r\n" + key, 403,
         "Forbidden origin", std::nullopt},
        {"browser extension", "GET", "/", host + "Origin: chrome-extension://abcdef\r\n" + key, 403, "Forbidden origin",
         std::nullopt},
        // Preflights
        {"preflight needs no key", "OPTIONS", "/", host + "Origin: http://localhost:5173\r\n", 204, nullptr,
         "http://localhost:5173"},
        {"preflight from another site", "OPTIONS", "/", host + "Origin: http://evil.test\r\n", 403, "Forbidden origin",
         std::nullopt},
        // Bearer forms
        {"no key", "GET", "/", host, 401, "Invalid API key", std::nullopt},
        {"key with blanks", "GET", "/", host + "Authorization: Bearer   " + kGuardKey.toUtf8() + "  \r\n", 200, nullptr,
         std::nullopt},
        {"lower-case scheme", "GET", "/", host + "Authorization: bearer " + kGuardKey.toUtf8() + "\r\n", 401,
         "Invalid API key", std::nullopt},
        {"no blank after the scheme", "GET", "/", host + "Authorization: Bearer" + kGuardKey.toUtf8() + "\r\n", 401,
         "Invalid API key", std::nullopt},
        {"one byte off", "GET", "/", host + "Authorization: Bearer vb-guard-test-kez\r\n", 401, "Invalid API key",
         std::nullopt},
        {"a longer key", "GET", "/", host + "Authorization: Bearer " + kGuardKey.toUtf8() + "x\r\n", 401,
         "Invalid API key", std::nullopt},
        {"empty token", "GET", "/", host + "Authorization: Bearer \r\n", 401, "Invalid API key", std::nullopt},
        {"a refused key is readable by an allowed page", "GET", "/", host + "Origin: http://localhost:3000\r\n", 401,
         "Invalid API key", "http://localhost:3000"},
        {"keyless route", "GET", "/open", host, 200, nullptr, std::nullopt},
        {"keyless route still checks the origin", "POST", "/open",
         host + "Origin: http://evil.test\r\nContent-Length: 0\r\n", 403, "Forbidden origin", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server and its counter live through the whole table, so each row looks at the
        // difference.
        const int before = handled;
        const RawResponse response = ask(c.method, c.path, c.lines);
        EXPECT_EQ(response.status, c.status);
        // Only a 200 comes from the handler; the guard itself writes the 204, 401 and 403 answers.
        EXPECT_EQ(handled - before, c.status == 200 ? 1 : 0);
        if (c.message) {
            EXPECT_EQ(response.body.toStdString(),
                      std::string(R"({"error":{"message":")") + c.message + R"(","type":"vorblen_error"}})");
            EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
        }
        EXPECT_EQ(response.header("Access-Control-Allow-Origin"), c.allowOrigin);
        // Vary has to appear exactly when the origin is echoed, since the answer then differs from
        // one origin to the next and a cache must not mix them up.
        EXPECT_EQ(response.header("Vary").has_value(), c.allowOrigin.has_value());
        if (c.status == 204) {
            EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
            EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "authorization, content-type");
            EXPECT_EQ(response.header("Access-Control-Max-Age"), "600");
            EXPECT_TRUE(response.body.isEmpty());
        }
    }
}

// The comparison works on UTF-8 bytes, not characters. The key U+00E9 is one QString character but
// the two bytes c3 a9, so a token of those two bytes matches, while "e", a single byte, already
// fails on length.
TEST(LoopbackGuard, ComparesKeysOfEveryLength) {
    EXPECT_FALSE(bearerMatches(std::nullopt, kGuardKey));
    EXPECT_TRUE(bearerMatches("Bearer " + kGuardKey.toUtf8(), kGuardKey));
    EXPECT_TRUE(bearerMatches(QByteArray("Bearer \xc3\xa9"), QString::fromUtf8("\xc3\xa9")));
    EXPECT_FALSE(bearerMatches(QByteArray("Bearer e"), QString::fromUtf8("\xc3\xa9")));
}

}  // namespace
}  // namespace vorblen
