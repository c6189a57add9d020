// One request as the loopback server parsed it: the head at once, the body on demand in chunks as
// the client sends it. Valid until its handler's task ends. The body is read only when asked, so a
// handler that refuses early never pulls it off the socket (the server then closes the connection
// after the answer). A client that sent "Expect: 100-continue" is told to go on by the first read.
// (HttpRequest is the outbound client's, app/core/http_client.h.) Main thread only.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <optional>
#include <string_view>

namespace vorblen {

class HttpConnection;

class HttpServerRequest {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    HttpServerRequest(HttpConnection* connection, QByteArray method, QByteArray target, Headers headers, bool chunked,
                      std::optional<qint64> declaredLength);

    const QByteArray& method() const { return m_method; }
    // Origin form: the path and the query as sent.
    const QByteArray& target() const { return m_target; }
    // The target without its query.
    QByteArray path() const;
    // The first value of the field (the name is compared without case), none when absent.
    std::optional<QByteArray> header(std::string_view name) const;
    const Headers& headers() const { return m_headers; }
    // The Content-Length the client declared; none without one and for a chunked body.
    std::optional<qint64> declaredLength() const { return m_declaredLength; }
    bool isChunked() const { return m_chunked; }

    // The next piece of the body (at most 64 KiB), none at its end. Fails with SocketError when the
    // client went away and with FormatError when the body's framing is broken.
    QCoro::Task<std::optional<QByteArray>> readChunk();
    // Whether the body has been read to its end (a request without a body has).
    bool bodyComplete() const;

private:
    HttpConnection* m_connection;
    QByteArray m_method;
    QByteArray m_target;
    Headers m_headers;
    bool m_chunked;
    std::optional<qint64> m_declaredLength;
};

}  // namespace vorblen
