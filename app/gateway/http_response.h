// The answer to one request, written by our own writer: the head once, then either a body of known
// length or, for a stream (events, relays), chunks sent as they are written. Never compressed; a
// HEAD request gets the head alone. A write waits while more than 1 MiB is still queued for the
// client, so a slow reader slows its producer instead of filling memory.
//
// `gone` fires (and isGone turns true) when the client closes or resets the connection; writes
// then fail with SocketError. abort() cuts the answer: the connection closes without the last
// chunk, so the client sees a broken body, never a clean end. Main thread only.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>

namespace vorblen {

// The Content-Type of the gateway's JSON answers.
inline const QByteArray kJsonType = "application/json; charset=utf-8";

class HttpConnection;

class HttpServerResponse : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxQueued = 1024 * 1024;

    explicit HttpServerResponse(HttpConnection* connection, bool headOnly);

    // Both fail with StateError once the head has gone out; setHeader refuses (ArgumentError) a
    // name or value holding CR, LF or NUL and replaces an earlier value of the same name.
    void setStatus(int status);
    void setHeader(const QByteArray& name, const QByteArray& value);
    int status() const { return m_status; }
    std::optional<QByteArray> header(const QByteArray& name) const;

    bool headSent() const { return m_headSent; }
    bool isFinished() const { return m_finished; }
    bool isGone() const;

    // Sends the head when not yet sent (chunked unless a Content-Length was set), then the bytes.
    QCoro::Task<> write(QByteArray bytes);
    // Ends the answer with these last bytes: the whole body with its Content-Length when nothing
    // was sent yet, else the last chunk.
    QCoro::Task<> end(QByteArray bytes = {});
    // Cuts the answer and the connection; nothing more is written.
    void abort();

signals:
    void gone();

private:
    friend class HttpConnection;
    QByteArray headBytes(bool chunked) const;
    QCoro::Task<> send(QByteArray bytes);

    HttpConnection* m_connection;
    bool m_headOnly;
    int m_status = 200;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    bool m_headSent = false;
    bool m_chunked = false;
    bool m_finished = false;
    bool m_closeAfter = false;  // "Connection: close" went out in the head
};

// The status, the JSON Content-Type and `body`, then the end of the answer.
QCoro::Task<> writeJsonAnswer(HttpServerResponse& response, int status, QByteArray body);

}  // namespace vorblen
