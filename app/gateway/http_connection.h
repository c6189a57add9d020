// One client connection of the loopback server: feeds the socket's bytes to Boost.Beast's request
// parser, runs one request at a time through the server's handler, keeps the connection alive
// between requests, and closes it after a malformed head (400), an oversized head (431) or an
// answer that had to go out before its request body was read.
//
// That last case matters: the unread rest of the body would otherwise be parsed as the next
// request, a request the guard never saw with the Origin of the first (a page's plain POST could
// carry a second request inside its body). So after such an answer nothing more is parsed: the
// head says "Connection: close", and what still arrives is dropped for a bounded time and size
// before the socket closes, so that the client reads the answer rather than a reset. A body of
// declared length is dropped to its end when it is not larger than drainDeclaredBytes: a client
// that writes its whole body before it reads (as most do) would otherwise meet the reset.
//
// Owned by shared pointers: the server holds one, and the task serving a request holds another
// until its handler ends. Main thread only.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/async/completer.h"

class QTcpSocket;
class QTimer;

namespace vorblen {

class HttpServerRequest;
class HttpServerResponse;

using HttpHandler = std::function<QCoro::Task<>(HttpServerRequest& request, HttpServerResponse& response)>;

struct HttpLimits {
    qint64 headLimit = 64 * 1024;
    // After an answer sent before its body was read: how much and how long to drop before closing.
    qint64 drainBytes = 4 * 1024 * 1024;
    int drainMilliseconds = 2000;
    // A body of declared length up to this is dropped to its end instead: twice the servers' body
    // limit, so that the early refusal of a body a little over that limit is still read.
    qint64 drainDeclaredBytes = 64 * 1024 * 1024;
};

class HttpConnection : public QObject, public std::enable_shared_from_this<HttpConnection> {
    Q_OBJECT
public:
    HttpConnection(QTcpSocket* socket, std::shared_ptr<HttpHandler> handler, HttpLimits limits);
    ~HttpConnection() override;

    void start();
    // Closes at once (a reset for the client); a running handler sees the connection gone.
    void shutdownNow();
    bool isClosed() const { return m_state == State::closed; }

    // For the request and response of the running exchange.
    bool isGone() const { return m_gone; }
    QCoro::Task<std::optional<QByteArray>> readBodyChunk();
    bool bodyComplete() const;
    QCoro::Task<> writeBytes(QByteArray bytes);
    void markCloseAfter() { m_closeAfter = true; }
    bool keepAliveWanted() const;
    bool isHttp10() const;
    void cut();

signals:
    void closed();

private:
    enum class State { head, handling, draining, closed };
    struct Parser;

    void onReadable();
    void onGone();
    void pull();
    void parseHead();
    void refuseHead(int status, const char* message);
    QCoro::Task<> serve(std::shared_ptr<HttpConnection> self, std::shared_ptr<HttpServerRequest> request,
                        std::shared_ptr<HttpServerResponse> response);
    QCoro::Task<> finishExchange(HttpServerResponse& response);
    QCoro::Task<> closeAfterAnswer(bool bodyUnread);
    QCoro::Task<> waitForEvent();
    void wake();
    enum class Close { reset, afterFlush };
    void closeSocket(Close how = Close::reset);

    QPointer<QTcpSocket> m_socket;
    std::shared_ptr<HttpHandler> m_handler;
    HttpLimits m_limits;
    std::unique_ptr<Parser> m_parser;
    QByteArray m_input;  // bytes read from the socket and not yet parsed
    State m_state = State::head;
    bool m_gone = false;
    bool m_closeAfter = false;
    bool m_continueSent = false;
    bool m_bodyBroken = false;
    bool m_expectContinue = false;
    HttpServerResponse* m_response = nullptr;  // of the running exchange
    qint64 m_drained = 0;
    qint64 m_drainBound = 0;    // dropped bytes past which the draining socket closes
    bool m_drainToEnd = false;  // the bound is the declared body's end: reaching it closes
    std::vector<Completer<void>> m_waiters;
};

}  // namespace vorblen
