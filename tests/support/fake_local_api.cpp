/*
 * Listens on loopback and answers one request per connection from its head alone, ignoring method,
 * path and body. start() wires the listener's signals, answer() gathers bytes until the blank line
 * and compares the key, and stop() drops the listener with its sockets. The work is driven by Qt
 * signals, so an event loop must be running.
 */
#include "tests/support/fake_local_api.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace vorblen::test {

namespace {

// Applies only while the blank line has not come; a longer unfinished head gets its connection
// aborted without an answer.
constexpr qsizetype kHeadLimit = 64 * 1024;

QByteArray response(int status, const char* reason) {
    const QByteArray body = status == 200 ? QByteArray("{}") : QByteArray(R"({"error":"unauthorized"})");
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

FakeLocalApi::FakeLocalApi(LocalApiConfig config) : m_config(std::move(config)) {}

FakeLocalApi::~FakeLocalApi() = default;

QCoro::Task<> FakeLocalApi::start() {
    m_server = std::make_unique<QTcpServer>();
    if (!m_server->listen(QHostAddress::LocalHost, static_cast<quint16>(m_config.port))) {
        // The reason has to be copied before reset() destroys the server that holds it. The null
        // pointer left behind makes listening() false and stop() a no-op.
        const QString reason = m_server->errorString();
        m_server.reset();
        throw SocketError(QStringLiteral("bind 127.0.0.1:%1: %2").arg(m_config.port).arg(reason));
    }
    QObject::connect(m_server.get(), &QTcpServer::newConnection, m_server.get(), [this] {
        // Several connections may be waiting by the time the slot runs, so it takes them until
        // none is left.
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            // Parented to the listener, so stopping it ends every connection too.
            socket->setParent(m_server.get());
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    co_return;
}

void FakeLocalApi::answer(QTcpSocket* socket) {
    // A head can arrive in pieces; what came earlier is kept on the socket as a property and
    // joined with the new bytes.
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() > kHeadLimit)
            socket->abort();
        else
            socket->setProperty("head", head);
        return;
    }
    bool authorised = false;
    const QByteArray expected = "bearer " + m_config.apiKey.toUtf8();
    for (const QByteArray& line : head.left(end).split('\n')) {
        const QByteArray trimmed = line.trimmed();
        const qsizetype colon = trimmed.indexOf(':');
        if (colon < 0 || trimmed.left(colon).trimmed().toLower() != "authorization") continue;
        const QByteArray value = trimmed.mid(colon + 1).trimmed();
        // The scheme is case-insensitive, the key is not.
        authorised = value.size() == expected.size() && value.left(7).toLower() == expected.left(7) &&
                     value.mid(7) == expected.mid(7);
    }
    socket->write(authorised ? response(200, "OK") : response(401, "Unauthorized"));
    // Closes only after the pending answer has been written; the disconnected signal then deletes
    // the socket.
    socket->disconnectFromHost();
}

QCoro::Task<> FakeLocalApi::stop() {
    if (m_server) {
        m_server->close();
        // The sockets are found here because start() made them children of the listener. Unlike
        // the close in answer(), abort() drops unsent bytes.
        for (QTcpSocket* socket : m_server->findChildren<QTcpSocket*>()) socket->abort();
        m_server.reset();
    }
    co_return;
}

LocalApiServerFactory fakeLocalApiFactory(std::shared_ptr<FakeLocalApiRecord> record) {
    return [record](LocalApiConfig config) -> std::shared_ptr<LocalApiServer> {
        auto server = std::make_shared<FakeLocalApi>(std::move(config));
        // The record shares ownership, so a test can still inspect a server after its user has let
        // go of it.
        if (record) record->made.push_back(server);
        return server;
    };
}

}  // namespace vorblen::test
