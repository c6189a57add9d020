/*
 * Builds the answer's head and body framing and hands the bytes to the connection, which queues
 * them and holds the caller back. The first write or end fixes the framing and decides whether the
 * connection closes afterwards, so status and headers must be set before it. end as the first call
 * knows the whole body and sends a length; write without a length uses chunks, or the connection's
 * end for an HTTP/1.0 client. Both set their flags before they suspend, so a later call cannot
 * send a second head.
 */
#include "app/gateway/http_response.h"

#include <boost/beast/http/status.hpp>

#include "app/core/errors.h"
#include "app/gateway/http_connection.h"

namespace vorblen {

namespace {

// A line break inside a name or value would end the header line early and let the rest pass for
// further headers or the body.
bool holdsLineBreak(const QByteArray& text) {
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

// 1xx, 204 and 304 answers carry no body and no framing.
bool withoutBody(int status) {
    return status < 200 || status == 204 || status == 304;
}

// Sizes are in hex: 26 bytes become "1a", CRLF, the bytes, CRLF. Empty input gives nothing,
// because a chunk of size 0 would end the body.
QByteArray chunkOf(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {};
    return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

}  // namespace

HttpServerResponse::HttpServerResponse(HttpConnection* connection, bool headOnly)
    : m_connection(connection), m_headOnly(headOnly) {}

void HttpServerResponse::setStatus(int status) {
    if (m_headSent) throw StateError(QStringLiteral("Response head already sent"));
    if (status < 100 || status > 999) throw ArgumentError(QStringLiteral("HTTP status out of range"));
    m_status = status;
}

void HttpServerResponse::setHeader(const QByteArray& name, const QByteArray& value) {
    if (m_headSent) throw StateError(QStringLiteral("Response head already sent"));
    if (name.isEmpty() || name.contains(':') || name.contains(' ') || holdsLineBreak(name) || holdsLineBreak(value)) {
        throw ArgumentError(QStringLiteral("Header name or value not allowed"));
    }
    for (auto& [key, old] : m_headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            old = value;
            return;
        }
    }
    m_headers.append({name, value});
}

std::optional<QByteArray> HttpServerResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : m_headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

bool HttpServerResponse::isGone() const {
    return m_connection->isGone();
}

QByteArray HttpServerResponse::headBytes(bool chunked) const {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(m_status));
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(m_status) + ' ' + QByteArray(reason.data(), qsizetype(reason.size())) + "\r\n";
    for (const auto& [name, value] : m_headers) {
        if (name.compare("Connection", Qt::CaseInsensitive) == 0 ||
            name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            continue;  // framing is the writer's
        }
        head += name + ": " + value + "\r\n";
    }
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    if (m_closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

QCoro::Task<> HttpServerResponse::send(QByteArray bytes) {
    if (bytes.isEmpty()) co_return;
    co_await m_connection->writeBytes(std::move(bytes));
}

QCoro::Task<> HttpServerResponse::write(QByteArray bytes) {
    if (m_finished) throw StateError(QStringLiteral("Response already ended"));
    if (isGone()) throw SocketError(QStringLiteral("Connection closed"));
    if (!m_headSent) {
        const bool lengthKnown = header("Content-Length").has_value() || withoutBody(m_status);
        // An HTTP/1.0 client knows no chunks: the body then ends with the connection.
        const bool closeDelimited = !lengthKnown && m_connection->isHttp10();
        m_chunked = !lengthKnown && !closeDelimited;
        // Unread body bytes would sit in front of the next request, so the connection cannot be
        // reused. The decision comes before headBytes, which puts the close into the head.
        m_closeAfter = closeDelimited || !m_connection->keepAliveWanted() || !m_connection->bodyComplete();
        if (m_closeAfter) m_connection->markCloseAfter();
        m_headSent = true;
        QByteArray head = headBytes(m_chunked);
        if (!m_headOnly && !withoutBody(m_status)) head += m_chunked ? chunkOf(bytes) : bytes;
        co_await send(std::move(head));
        co_return;
    }
    if (m_headOnly || withoutBody(m_status)) co_return;
    // Named: GCC 12 frees a ?: temporary in a co_await statement twice.
    QByteArray framed = m_chunked ? chunkOf(bytes) : bytes;
    co_await send(std::move(framed));
}

QCoro::Task<> HttpServerResponse::end(QByteArray bytes) {
    if (m_finished) co_return;
    if (!m_headSent) {
        // Replaces a length the handler set, and has to run before m_headSent turns true, since
        // setHeader throws after that. A HEAD answer gets the length too, although its bytes are
        // left out.
        if (!withoutBody(m_status)) setHeader("Content-Length", QByteArray::number(bytes.size()));
        m_finished = true;
        m_closeAfter = !m_connection->keepAliveWanted() || !m_connection->bodyComplete();
        if (m_closeAfter) m_connection->markCloseAfter();
        m_headSent = true;
        QByteArray all = headBytes(false);
        if (!m_headOnly && !withoutBody(m_status)) all += bytes;
        co_await send(std::move(all));
        co_return;
    }
    m_finished = true;
    if (m_headOnly || withoutBody(m_status)) co_return;
    // "hello" goes out as "5", CRLF, "hello", CRLF, then the closing "0" and an empty line. With
    // no bytes left the closing chunk goes alone.
    QByteArray last = m_chunked ? chunkOf(bytes) + "0\r\n\r\n" : bytes;
    co_await send(std::move(last));
}

// Marks the answer finished, so a later end does nothing and a later write throws StateError.
void HttpServerResponse::abort() {
    m_finished = true;
    m_connection->cut();
}

QCoro::Task<> writeJsonAnswer(HttpServerResponse& response, int status, QByteArray body) {
    response.setStatus(status);
    response.setHeader("Content-Type", kJsonType);
    co_await response.end(std::move(body));
}

}  // namespace vorblen
