// A plain QTcpSocket client for the loopback server's tests: sends exactly the bytes given and
// reads responses back off the wire, turning the test's event loop while it waits (the server
// runs on the same loop). takeResponse parses one HTTP/1.1 response from the front of a buffer.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QTcpSocket>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen::test {

struct RawResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool chunked = false;
    bool complete = false;  // false: the connection closed inside the body

    std::optional<QByteArray> header(const QByteArray& name) const {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
        }
        return std::nullopt;
    }
};

// One response from the front of the buffer (removed from it), none while it is incomplete. When
// the connection has closed, a body without a length ends there, and a cut body comes back with
// complete false.
inline std::optional<RawResponse> takeResponse(QByteArray& buffer, bool closed, bool headRequest = false) {
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return std::nullopt;
    RawResponse response;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    response.status = statusLine.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) response.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    qsizetype at = headEnd + 4;
    const auto length = response.header("Content-Length");
    response.chunked = response.header("Transfer-Encoding").value_or("").toLower() == "chunked";
    const bool bodyless = headRequest || response.status < 200 || response.status == 204 || response.status == 304;
    if (bodyless) {
        response.complete = true;
    } else if (response.chunked) {
        for (;;) {
            const qsizetype lineEnd = buffer.indexOf("\r\n", at);
            if (lineEnd < 0) break;
            bool ok = false;
            const qsizetype size = buffer.mid(at, lineEnd - at).toLongLong(&ok, 16);
            if (!ok) break;
            if (size == 0) {
                if (buffer.size() < lineEnd + 4) break;
                at = lineEnd + 4;
                response.complete = true;
                break;
            }
            if (buffer.size() < lineEnd + 2 + size + 2) break;
            response.body += buffer.mid(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
        if (!response.complete && !closed) return std::nullopt;
    } else if (length) {
        const qsizetype size = length->toLongLong();
        if (buffer.size() - at < size) {
            if (!closed) return std::nullopt;
            response.body = buffer.mid(at);
            at = buffer.size();
        } else {
            response.body = buffer.mid(at, size);
            at += size;
            response.complete = true;
        }
    } else {
        if (!closed) return std::nullopt;
        response.body = buffer.mid(at);
        at = buffer.size();
        response.complete = true;
    }
    buffer.remove(0, at);
    return response;
}

class RawHttpClient {
public:
    explicit RawHttpClient(int port) {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_buffer += m_socket.readAll(); });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { m_closed = true; });
        QObject::connect(&m_socket, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError)
                m_closed = true;
            else
                m_failed = true;
        });
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
        EXPECT_TRUE(spinUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState || m_failed; }));
    }

    void send(const QByteArray& bytes) { m_socket.write(bytes); }
    QTcpSocket& socket() { return m_socket; }
    QByteArray& buffer() { return m_buffer; }
    bool closed() const { return m_closed || m_failed; }

    // The next response; an empty one (status 0) and a test failure when none comes.
    RawResponse response(bool headRequest = false) {
        std::optional<RawResponse> taken;
        spinUntil([&] {
            if (taken) return true;  // spinUntil asks once more at the end
            m_buffer += m_socket.readAll();
            taken = takeResponse(m_buffer, closed(), headRequest);
            return taken.has_value() || closed();
        });
        if (!taken) {
            ADD_FAILURE() << "no response (" << m_socket.errorString().toStdString()
                          << "); received: " << m_buffer.left(200).toStdString();
            return {};
        }
        return *taken;
    }

    // Waits for the server to close; true when it did.
    bool waitClosed() {
        return spinUntil([this] {
            m_buffer += m_socket.readAll();
            return closed();
        });
    }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
    bool m_closed = false;
    bool m_failed = false;
};

}  // namespace vorblen::test
