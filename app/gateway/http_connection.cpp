/*
 * Turns the bytes of one socket into a sequence of exchanges, one request and answer at a time.
 * Socket signals lead to onReadable, which acts by m_state: head bytes go to the parser, a running
 * exchange is woken, and while draining the bytes are counted and dropped. parseHead detaches
 * serve, which runs the handler and then finishExchange; that either returns to the head state
 * with a fresh parser or half-closes and drains. Coroutines that need input or room to write park
 * in waitForEvent until wake runs. closeSocket is the single way into the closed state.
 */
#include "app/gateway/http_connection.h"

#include <sys/socket.h>

// GCC 12 takes boost::optional's empty state inside Beast's parser, once inlined here, for an
// uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <QLoggingCategory>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/host/api_failure.h"

namespace vorblen {

namespace http = boost::beast::http;

namespace {

Q_LOGGING_CATEGORY(lcHttp, "vorblen.gateway")

constexpr qsizetype kBodyPiece = 64 * 1024;
// What is read off the socket ahead of the parser; the rest waits in the kernel, which then holds
// the client back.
constexpr qsizetype kInputCap = 256 * 1024;

QByteArray pathOf(const QByteArray& target) {
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

}  // namespace

// Wraps the Beast type so that the header needs no Boost include. buffer_body stores nothing
// itself: the parser writes body bytes into memory that readBodyChunk lends it for one call.
struct HttpConnection::Parser {
    http::request_parser<http::buffer_body> parser;
};

HttpConnection::HttpConnection(QTcpSocket* socket, std::shared_ptr<HttpHandler> handler, HttpLimits limits)
    : m_socket(socket), m_handler(std::move(handler)), m_limits(limits) {
    socket->setParent(this);
    socket->setReadBufferSize(kInputCap);
}

// Defined here because destroying the unique_ptr needs the complete Parser type.
HttpConnection::~HttpConnection() = default;

void HttpConnection::start() {
    m_parser = std::make_unique<Parser>();
    m_parser->parser.header_limit(static_cast<std::uint32_t>(m_limits.headLimit));
    // The handlers apply their own limit and read an oversized body to its end. (Not boost::none:
    // Boost 1.74 compares a length with an empty limit as larger.)
    m_parser->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadable);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::wake);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnection::onGone);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &HttpConnection::onGone);
    onReadable();
}

void HttpConnection::shutdownNow() {
    closeSocket();
}

void HttpConnection::pull() {
    if (!m_socket || m_input.size() >= kInputCap) return;
    m_input += m_socket->read(kInputCap - m_input.size());
}

void HttpConnection::onReadable() {
    if (!m_socket) return;
    switch (m_state) {
        case State::head:
            pull();
            parseHead();
            break;
        case State::handling:
            pull();
            wake();
            break;
        case State::draining:
            m_drained += m_socket->readAll().size();
            // A declared end closes on arrival, a plain bound only once passed: with an end at 700
            // bytes the 700th closes, with a bound of 700 the 701st does.
            if (m_drainToEnd ? m_drained >= m_drainBound : m_drained > m_drainBound) closeSocket();
            break;
        case State::closed:
            m_socket->readAll();
            break;
    }
}

void HttpConnection::onGone() {
    if (m_gone) return;
    m_gone = true;
    if (m_response) emit m_response->gone();
    if (m_state == State::handling) {
        wake();  // the handler finds out at its next wait and ends; the exchange then closes
        return;
    }
    closeSocket();
}

void HttpConnection::parseHead() {
    if (m_state != State::head || m_input.isEmpty()) return;
    auto& parser = m_parser->parser;
    boost::beast::error_code error;
    // Without eager mode put stops at the end of the head, so body bytes and pipelined requests
    // stay in m_input. An incomplete head gives need_more, and what was not used is offered again
    // together with the next bytes.
    const std::size_t used = parser.put(boost::asio::const_buffer(m_input.constData(), m_input.size()), error);
    m_input.remove(0, static_cast<qsizetype>(used));
    if (error == http::error::header_limit) {
        refuseHead(431, "Request header fields too large");
        return;
    }
    if (error && error != http::error::need_more) {
        refuseHead(400, "Bad request");
        return;
    }
    if (!parser.is_header_done()) {
        // Beast answers need_more until the whole head is in; guard the buffer it re-reads.
        if (m_input.size() > m_limits.headLimit) refuseHead(431, "Request header fields too large");
        return;
    }
    const auto& message = parser.get();
    const auto target = message.target();
    if (target.empty() || target.front() != '/') {
        refuseHead(400, "Bad request");  // only origin-form targets reach a handler
        return;
    }
    parser.eager(true);
    HttpServerRequest::Headers headers;
    for (const auto& field : message) {
        headers.append({QByteArray(field.name_string().data(), qsizetype(field.name_string().size())),
                        QByteArray(field.value().data(), qsizetype(field.value().size()))});
    }
    std::optional<qint64> declared;
    if (!parser.chunked() && parser.content_length()) declared = static_cast<qint64>(*parser.content_length());
    const auto method = message.method_string();
    auto request = std::make_shared<HttpServerRequest>(this, QByteArray(method.data(), qsizetype(method.size())),
                                                       QByteArray(target.data(), qsizetype(target.size())),
                                                       std::move(headers), parser.chunked(), declared);
    const auto expect = message[http::field::expect];
    m_expectContinue = QByteArray(expect.data(), qsizetype(expect.size())).trimmed().toLower() == "100-continue";
    m_continueSent = false;
    auto response = std::make_shared<HttpServerResponse>(this, request->method() == "HEAD");
    // Borrowed: the serve task owns the answer and clears this pointer before letting go of it.
    // That task also holds the connection through shared_from_this, so the connection lives until
    // the exchange ends.
    m_response = response.get();
    m_state = State::handling;
    detach(serve(shared_from_this(), std::move(request), std::move(response)), QStringLiteral("HTTP exchange"));
}

// Answers without a handler and gives the connection up. The handling state keeps parseHead from
// running again, and m_input is cleared so that what followed the head is not parsed.
void HttpConnection::refuseHead(int status, const char* message) {
    m_closeAfter = true;
    m_state = State::handling;
    const QByteArray body = errorBody(QString::fromLatin1(message), QStringLiteral("vorblen_error")).toUtf8();
    auto response = std::make_shared<HttpServerResponse>(this, false);
    m_response = response.get();
    response->setStatus(status);
    response->setHeader("Content-Type", kJsonType);
    m_input.clear();
    // The values go in as parameters because the coroutine frame keeps those, while captures would
    // die with the lambda object at the end of this statement.
    detach(
        [](std::shared_ptr<HttpConnection> self, std::shared_ptr<HttpServerResponse> answer,
           QByteArray bytes) -> QCoro::Task<> {
            try {
                co_await answer->end(bytes);
            } catch (...) {
            }
            self->m_response = nullptr;
            co_await self->closeAfterAnswer(true);
        }(shared_from_this(), std::move(response), body),
        QStringLiteral("HTTP refusal"));
}

QCoro::Task<> HttpConnection::serve(std::shared_ptr<HttpConnection> self, std::shared_ptr<HttpServerRequest> request,
                                    std::shared_ptr<HttpServerResponse> response) {
    const std::shared_ptr<HttpHandler> handler = m_handler;
    bool failed = false;
    try {
        co_await (*handler)(*request, *response);
    } catch (const std::exception& error) {
        failed = true;
        if (!m_gone) {
            // Method and path only: headers, the query and the body stay out of the log.
            qCWarning(lcHttp).noquote() << QString::fromLatin1(request->method())
                                        << QString::fromUtf8(pathOf(request->target()))
                                        << "failed:" << errorText(error);
        }
    } catch (...) {
        failed = true;
    }
    try {
        // A handler may return or throw with the answer still open. With nothing sent, a failure
        // becomes a 400 or 500 and a plain return becomes an empty answer with the handler's
        // status. Once the head is out the status cannot change, so a failure cuts the body short
        // and a plain return ends it.
        if (!response->isFinished()) {
            if (!response->headSent() && !m_gone && m_state == State::handling) {
                if (failed) {
                    // A body whose framing broke is the client's fault, not the handler's.
                    const QString message =
                        m_bodyBroken ? QStringLiteral("Bad request") : QStringLiteral("Internal error");
                    response->setStatus(m_bodyBroken ? 400 : 500);
                    response->setHeader("Content-Type", kJsonType);
                    QByteArray body = errorBody(message, QStringLiteral("vorblen_error")).toUtf8();
                    co_await response->end(std::move(body));
                } else {
                    co_await response->end();
                }
            } else if (failed) {
                response->abort();
            } else {
                co_await response->end();
            }
        }
    } catch (...) {
        response->abort();
    }
    // Cleared before finishExchange, which may start the next request at once and store that one's
    // answer here; clearing it afterwards would wipe the new pointer.
    m_response = nullptr;
    co_await finishExchange(*response);
    (void)self;
}

QCoro::Task<> HttpConnection::finishExchange(HttpServerResponse&) {
    if (m_state == State::closed) co_return;
    if (m_gone) {
        closeSocket();
        co_return;
    }
    const bool bodyDone = bodyComplete();
    if (!m_closeAfter && bodyDone && keepAliveWanted()) {
        // The next request, which may already wait in the input.
        m_parser = std::make_unique<Parser>();
        m_parser->parser.header_limit(static_cast<std::uint32_t>(m_limits.headLimit));
        m_parser->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        m_state = State::head;
        onReadable();
        co_return;
    }
    co_await closeAfterAnswer(!bodyDone);
}

// Works in two phases: it waits until the answer has left the queue, then half-closes and lets
// onReadable drop input up to the final bound. m_drained counts through both phases.
QCoro::Task<> HttpConnection::closeAfterAnswer(bool bodyUnread) {
    qint64 bound = m_limits.drainBytes;
    bool toEnd = false;
    if (bodyUnread && m_parser && !m_bodyBroken) {
        const auto& parser = m_parser->parser;
        if (parser.is_header_done() && !parser.chunked() && parser.content_length() &&
            *parser.content_length() <= static_cast<std::uint64_t>(m_limits.drainDeclaredBytes)) {
            // What is still on its way: the declared rest less what already waits in the input.
            const auto rest = static_cast<qint64>(parser.content_length_remaining().value_or(0));
            // With 1000 declared bytes unparsed and 300 of them in m_input, 700 are still to come.
            // Pipelined bytes behind the body can make the difference negative, hence the floor of
            // 0.
            bound = std::max<qint64>(0, rest - m_input.size());
            toEnd = true;
        }
    }
    m_state = State::draining;
    m_input.clear();
    // A body's end reached before the answer is out does not close yet: the reset would drop the
    // answer's unsent rest. More than either bound does, as always.
    m_drainBound = std::max(bound, m_limits.drainBytes);
    m_drainToEnd = false;
    while (m_socket && !m_gone && m_socket->bytesToWrite() > 0) {
        co_await waitForEvent();
    }
    m_drainBound = bound;
    m_drainToEnd = toEnd;
    if (!m_socket || m_gone || m_state == State::closed) {
        closeSocket();
        co_return;
    }
    // Our side ends here; the client reads the answer and its end, and what it still sends is
    // dropped until it closes, the time is up, the bytes pass the bound or the declared body's
    // end has arrived.
    m_socket->flush();
    ::shutdown(static_cast<int>(m_socket->socketDescriptor()), SHUT_WR);
    QTimer::singleShot(m_limits.drainMilliseconds, this, [this] { closeSocket(); });
    onReadable();
}

QCoro::Task<std::optional<QByteArray>> HttpConnection::readBodyChunk() {
    // The interim answer may go out before the final head but not after it, where the client would
    // take it for part of the body.
    if (m_expectContinue && !m_continueSent && m_response && !m_response->headSent()) {
        m_continueSent = true;
        QByteArray goOn = QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n");
        co_await writeBytes(std::move(goOn));
    }
    for (;;) {
        auto& parser = m_parser->parser;
        // The order of the checks matters: a finished body ends normally even on a closed
        // connection, and during an exchange bytes received before the client left are still
        // handed out. m_gone is tested below, once the input yields nothing more.
        if (parser.is_done()) co_return std::nullopt;
        if (m_state == State::closed) throw SocketError(QStringLiteral("Connection closed"));
        pull();
        if (!m_input.isEmpty()) {
            QByteArray piece(kBodyPiece, Qt::Uninitialized);
            auto& body = parser.get().body();
            body.data = piece.data();
            body.size = static_cast<std::size_t>(piece.size());
            boost::beast::error_code error;
            const std::size_t used = parser.put(boost::asio::const_buffer(m_input.constData(), m_input.size()), error);
            m_input.remove(0, static_cast<qsizetype>(used));
            // Beast lowers body.size to the room left: 65536 lent and 65000 left means 536 bytes
            // written. need_buffer says that the piece is full and need_more that the input ran
            // out, so neither counts as broken framing.
            const auto written = piece.size() - static_cast<qsizetype>(body.size);
            body.data = nullptr;
            body.size = 0;
            if (error && error != http::error::need_buffer && error != http::error::need_more) {
                m_closeAfter = true;
                m_bodyBroken = true;
                throw FormatError(QStringLiteral("Malformed request body"));
            }
            if (written > 0) {
                piece.truncate(written);
                co_return piece;
            }
            // Framing alone, such as a chunk's size line, uses input without yielding body bytes,
            // so parsing goes on. With nothing used the element is incomplete, and more input has
            // to arrive first.
            if (used > 0 || parser.is_done()) continue;
        }
        if (m_gone) throw SocketError(QStringLiteral("Connection closed"));
        co_await waitForEvent();
    }
}

bool HttpConnection::bodyComplete() const {
    return m_parser && m_parser->parser.is_done();
}

QCoro::Task<> HttpConnection::writeBytes(QByteArray bytes) {
    if (m_gone || !m_socket || m_state == State::closed) throw SocketError(QStringLiteral("Connection closed"));
    m_socket->write(bytes);
    // Everything is queued first, then the caller is held back: a 3 MiB write on an empty queue
    // returns once 2 MiB have left it. Returning does not mean that the client has the bytes.
    while (m_socket && !m_gone && m_socket->bytesToWrite() > HttpServerResponse::kMaxQueued) {
        co_await waitForEvent();
    }
    if (m_gone || !m_socket) throw SocketError(QStringLiteral("Connection closed"));
}

bool HttpConnection::keepAliveWanted() const {
    return m_parser && m_parser->parser.get().keep_alive();
}

bool HttpConnection::isHttp10() const {
    return m_parser && m_parser->parser.get().version() < 11;
}

void HttpConnection::cut() {
    m_closeAfter = true;
    closeSocket(Close::afterFlush);
}

// A wake says that something changed, not what, so the callers wait in a loop and test their own
// condition again.
QCoro::Task<> HttpConnection::waitForEvent() {
    Completer<void> completer;
    m_waiters.push_back(completer);
    auto done = completer.future();
    co_await std::move(done);
}

void HttpConnection::wake() {
    // The list is taken out first: a resumed waiter may wait again, and its new entry must neither
    // disturb this loop nor be completed by it.
    auto waiters = std::exchange(m_waiters, {});
    for (auto& waiter : waiters) waiter.complete();
}

void HttpConnection::closeSocket(Close how) {
    // The state and m_gone are set before any signal or socket call below, so a call that comes
    // back in here meanwhile returns at this check and gone is not emitted twice.
    if (m_state == State::closed) return;
    m_state = State::closed;
    const bool wasGone = std::exchange(m_gone, true);
    if (!wasGone && m_response) emit m_response->gone();
    if (QTcpSocket* socket = m_socket) {
        socket->disconnect(this);
        m_socket = nullptr;
        if (how == Close::afterFlush && socket->state() == QAbstractSocket::ConnectedState) {
            // What was written goes out, then the end: the client sees a body cut short.
            socket->setParent(nullptr);
            // The socket has no parent now and deletes itself once it has disconnected or failed,
            // even if this connection object no longer exists by then.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
    // Parked coroutines must run once more to see the closed state. Otherwise the serve task would
    // stay suspended and its reference would keep this object alive.
    wake();
    emit closed();
}

}  // namespace vorblen
