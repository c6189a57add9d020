// Outbound HTTP(S) for the whole application: libcurl's multi interface driven by the Qt event
// loop. One HttpClient keeps its own connection pool, so many requests to the same server reuse
// one connection; an HttpExchange is one request and its response.
//
// Guarantees: TLS peer and host-name checks are always on (there is no switch); redirects are
// followed only when a request asks; the proxy is chosen per request and never taken from the
// environment behind the caller's back; response bodies are delivered chunk by chunk, with
// bounded buffering (receiving pauses while the consumer is paused or behind), never held whole.
// Every user-visible event (head ready, body chunk, end, failure) is delivered from the event loop,
// never from inside libcurl, so callers may start, abort or destroy anything from their handlers.
//
// Not guaranteed: a body sink is not called for bodies of redirects that libcurl follows; the
// chunk boundaries are libcurl's, not the server's. Main thread only.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "app/core/errors.h"

namespace vorblen {

// The TLS handshake failed or the peer's certificate was refused.
class TlsError : public AppError {
public:
    explicit TlsError(QString message) : AppError(QStringLiteral("HandshakeException: "), std::move(message)) {}
};

// The server's answer was not valid HTTP, or the connection ended before the response did.
class HttpProtocolError : public AppError {
public:
    explicit HttpProtocolError(QString message) : AppError(QStringLiteral("HttpException: "), std::move(message)) {}
};

// The exchange was aborted by its owner (abort, or the client closed at once).
class HttpAbortedError : public HttpProtocolError {
public:
    HttpAbortedError() : HttpProtocolError(QStringLiteral("Connection closed")) {}
};

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;  // http or https
    HttpHeaders headers;
    QByteArray body;            // sent whole, unless streamedBody
    bool streamedBody = false;  // the body comes later through writeBody() and endBody()
    bool followRedirects = false;
    int maxRedirects = 5;
    // "DIRECT" (no proxy, whatever the environment says), "PROXY host:port" or "host:port".
    QString proxy = QStringLiteral("DIRECT");
    // When not empty the connection goes only to these addresses, whatever the host name
    // resolves to; needs "DIRECT".
    QList<QHostAddress> pinnedAddresses;
    std::chrono::milliseconds connectTimeout{0};  // 0: the client's
};

struct HttpResponseHead {
    int status = 0;
    HttpHeaders headers;  // names in lower case, in the server's order

    // The first value of a header, or a null array.
    QByteArray header(QByteArrayView lowerCaseName) const;
};

struct HttpReply {
    HttpResponseHead head;
    QByteArray body;
};

struct HttpClientOptions {
    std::chrono::milliseconds connectTimeout{30'000};
    // A PEM file of the certificate authorities to trust instead of the system's (tests).
    QString caFile;
    // When not empty, every request that brings no pinning of its own connects only to these
    // addresses: for callers that hand the client to code that builds its own requests.
    QList<QHostAddress> pinnedAddresses;
};

// Receives each body chunk in order. A sink that throws aborts the exchange; finished() then
// throws that exception.
using HttpBodySink = std::function<void(QByteArray chunk)>;

class HttpClientCore;

class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
public:
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // The status and headers of the final response; throws the exchange's failure.
    QCoro::Task<HttpResponseHead> head();
    // From now on, body chunks go to the sink (chunks received earlier come first).
    void setBodySink(HttpBodySink sink);
    // Completes when the whole body has reached the sink; throws the exchange's failure. Without
    // a sink the body waits, so await this only after setBodySink.
    QCoro::Task<> finished();
    // The whole body; fails with RangeError as soon as more than `limit` bytes arrive.
    QCoro::Task<QByteArray> readAll(qint64 limit);
    // Reads the body to its end and drops it (so the connection can serve the next request).
    QCoro::Task<> discardBody();

    // Stops delivering chunks (and, once its small buffer is full, receiving) until resume().
    void pause();
    void resume();

    // The request body of a streamedBody request, chunk by chunk, then its end.
    void writeBody(QByteArray chunk);
    void endBody();

    // Closes the connection at once; waiting calls fail with HttpAbortedError. No effect on a
    // finished exchange.
    void abort();
    bool isFinished() const;

    // Bytes received and not yet given to the sink.
    qsizetype bufferedForTesting() const;

    struct Private;  // public only so that libcurl's callbacks can reach it

private:
    friend class HttpClient;
    friend class HttpClientCore;
    explicit HttpExchange(std::unique_ptr<Private> d);
    void deliverForCore();
    void failForCore(std::exception_ptr error);
    void transferDoneForCore(int code);
    std::unique_ptr<Private> d;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    // Closes at once: every exchange still running fails with HttpAbortedError.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts the request at once. Throws ArgumentError for a request that cannot be sent
    // (not http or https, pinning through a proxy, a bad proxy text).
    std::shared_ptr<HttpExchange> start(HttpRequest request);
    // Sends the request and reads the whole response, at most maxBody bytes of body.
    QCoro::Task<HttpReply> fetch(HttpRequest request, qint64 maxBody);
    // Aborts every running exchange; the client stays usable.
    void abortAll();

    // Running exchanges and open sockets, for leak checks in tests.
    int runningForTesting() const;
    int socketsForTesting() const;

private:
    std::shared_ptr<HttpClientCore> m_core;
};

}  // namespace vorblen
