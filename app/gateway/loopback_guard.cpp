/*
 * Decides whether a request that reached a loopback port may go on to its handler, and gathers
 * request bodies up to a limit. guardLoopbackRequest checks Host, then Origin, then answers a
 * preflight, then checks the bearer key; the first step that settles the request ends the response
 * and yields false, so a caller must return without writing more. The three predicates depend on
 * nothing but their arguments, which lets tests call them without a server.
 */
#include "app/gateway/loopback_guard.h"

#include <QList>
#include <QUrl>

#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/host/api_failure.h"

namespace vorblen {

namespace {

const char* const kShellSchemes[] = {"file", "app", "tauri", "vscode-webview", "vscode-file"};
const char* const kLoopbackHosts[] = {"127.0.0.1", "localhost", "[::1]", "::1"};

}  // namespace

bool bearerMatches(const std::optional<QByteArray>& authorization, const QString& key) {
    if (!authorization || !authorization->startsWith("Bearer ")) return false;
    const QByteArray token = authorization->mid(7).trimmed();
    const QByteArray expected = key.toUtf8();
    if (token.size() != expected.size()) return false;
    // Gathers the differing bits of every byte pair instead of leaving at the first mismatch. The
    // size check above keeps both indexes in range.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(token[i] ^ expected[i]);
    }
    return difference == 0;
}

bool localAppOrigin(const QString& origin) {
    if (origin == QLatin1String("null")) return false;
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    for (const char* shell : kShellSchemes) {
        if (scheme == QLatin1String(shell)) return true;
    }
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    const QString host = url.host().toLower();
    // The whole host name is compared, so "x.localhost" and "127.0.0.1.evil.test" fail; the
    // origin's port plays no part.
    for (const char* loopback : kLoopbackHosts) {
        if (host == QLatin1String(loopback)) return true;
    }
    return false;
}

bool loopbackHostAllowed(const std::optional<QByteArray>& host, int port) {
    if (!host) return false;
    const QByteArray value = host->toLower();
    const QByteArray portText = QByteArray::number(port);
    // The port is required: for 8080, "LOCALHOST:8080" passes, while "localhost" and "[::1]:8080"
    // do not.
    return value == "127.0.0.1:" + portText || value == "localhost:" + portText;
}

QCoro::Task<> writeApiError(HttpServerResponse& response, int status, QString message) {
    co_await writeJsonAnswer(response, status, errorBody(message, QStringLiteral("vorblen_error")).toUtf8());
}

QCoro::Task<bool> guardLoopbackRequest(HttpServerRequest& request, HttpServerResponse& response, QString key, int port,
                                       LoopbackGuardOptions options) {
    if (!loopbackHostAllowed(request.header("host"), port)) {
        co_await writeApiError(response, 403, QStringLiteral("Forbidden host"));
        co_return false;
    }
    if (const auto origin = request.header("origin")) {
        if (!localAppOrigin(QString::fromUtf8(*origin))) {
            co_await writeApiError(response, 403, QStringLiteral("Forbidden origin"));
            co_return false;
        }
        // Set before the key check, so that an allowed page can read a 401 as well.
        response.setHeader("Access-Control-Allow-Origin", *origin);
        response.setHeader("Vary", "Origin");
    }
    // Browsers send preflights without the Authorization header, so this has to come before the
    // key check.
    if (request.method() == "OPTIONS") {
        response.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        response.setHeader("Access-Control-Allow-Headers", "authorization, content-type");
        response.setHeader("Access-Control-Max-Age", "600");
        response.setStatus(204);
        co_await response.end();
        co_return false;
    }
    if (options.requireKey && !bearerMatches(request.header("authorization"), key)) {
        co_await writeApiError(response, 401, QStringLiteral("Invalid API key"));
        co_return false;
    }
    co_return true;
}

QCoro::Task<std::optional<QByteArray>> readLimitedBody(HttpServerRequest& request, qint64 limit) {
    bool tooLarge = request.declaredLength() && *request.declaredLength() > limit;
    qint64 total = 0;
    QList<QByteArray> kept;
    while (auto chunk = co_await request.readChunk()) {
        total += chunk->size();
        // With a limit of 10 and chunks of 6 and 5 bytes, the second brings the total to 11 and
        // the first is dropped; a total of exactly 10 is kept.
        if (total > limit && !tooLarge) {
            tooLarge = true;
            kept.clear();
        }
        if (!tooLarge) kept.append(std::move(*chunk));
    }
    if (tooLarge) co_return std::nullopt;
    QByteArray body;
    body.reserve(total);
    for (const QByteArray& piece : kept) body += piece;
    co_return body;
}

}  // namespace vorblen
