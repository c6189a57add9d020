/*
 * Keeps its own copies of a parsed request head and passes body reads on to the connection, whose
 * parser holds the body's progress.
 */
#include "app/gateway/http_request.h"

#include "app/gateway/http_connection.h"

namespace vorblen {

HttpServerRequest::HttpServerRequest(HttpConnection* connection, QByteArray method, QByteArray target, Headers headers,
                                     bool chunked, std::optional<qint64> declaredLength)
    : m_connection(connection),
      m_method(std::move(method)),
      m_target(std::move(target)),
      m_headers(std::move(headers)),
      m_chunked(chunked),
      m_declaredLength(declaredLength) {}

QByteArray HttpServerRequest::path() const {
    const qsizetype query = m_target.indexOf('?');
    return query < 0 ? m_target : m_target.left(query);
}

std::optional<QByteArray> HttpServerRequest::header(std::string_view name) const {
    // A linear scan that lowers both sides, so "Origin" finds "origin"; a repeated field yields
    // its first value.
    const QByteArray wanted = QByteArray(name.data(), qsizetype(name.size())).toLower();
    for (const auto& [key, value] : m_headers) {
        if (key.toLower() == wanted) return value;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> HttpServerRequest::readChunk() {
    return m_connection->readBodyChunk();
}

// Asks the parser the connection holds at this moment, which after the exchange may be the next
// request's.
bool HttpServerRequest::bodyComplete() const {
    return m_connection->bodyComplete();
}

}  // namespace vorblen
