#include "app/gateway/http_request.h"

#include "app/gateway/http_connection.h"

namespace vorblen {

HttpRequest::HttpRequest(HttpConnection* connection, QByteArray method, QByteArray target, Headers headers, bool chunked,
                         std::optional<qint64> declaredLength)
    : m_connection(connection), m_method(std::move(method)), m_target(std::move(target)), m_headers(std::move(headers)),
      m_chunked(chunked), m_declaredLength(declaredLength) {}

QByteArray HttpRequest::path() const {
    const qsizetype query = m_target.indexOf('?');
    return query < 0 ? m_target : m_target.left(query);
}

std::optional<QByteArray> HttpRequest::header(std::string_view name) const {
    const QByteArray wanted = QByteArray(name.data(), qsizetype(name.size())).toLower();
    for (const auto& [key, value] : m_headers) {
        if (key.toLower() == wanted) return value;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> HttpRequest::readChunk() {
    return m_connection->readBodyChunk();
}

bool HttpRequest::bodyComplete() const {
    return m_connection->bodyComplete();
}

}  // namespace vorblen
