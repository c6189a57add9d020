#include "app/gateway/loopback_http_server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>

#include "app/core/errors.h"

namespace vorblen {

LoopbackHttpServer::LoopbackHttpServer(HttpHandler handler, HttpLimits limits, QObject* parent)
    : QObject(parent), m_handler(std::make_shared<HttpHandler>(std::move(handler))), m_limits(limits) {}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop();
}

void LoopbackHttpServer::listen(int port) {
    if (isListening()) return;
    auto* server = new QTcpServer(this);
    // Port 0 lets the system choose a free port, which boundPort() then reports.
    if (!server->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
        const QString reason = server->errorString();
        delete server;
        throw SocketError(QStringLiteral("Cannot listen on 127.0.0.1:%1: %2").arg(port).arg(reason));
    }
    m_server = server;
    connect(server, &QTcpServer::newConnection, this, &LoopbackHttpServer::acceptPending);
}

bool LoopbackHttpServer::isListening() const {
    return m_server != nullptr && m_server->isListening();
}

int LoopbackHttpServer::boundPort() const {
    return isListening() ? m_server->serverPort() : 0;
}

void LoopbackHttpServer::stop() {
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    // The local list keeps the connections alive while they shut down, and changes to
    // m_connections cannot disturb the loop.
    const auto connections = std::exchange(m_connections, {});
    for (const auto& connection : connections) connection->shutdownNow();
}

void LoopbackHttpServer::acceptPending() {
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket* socket = m_server->nextPendingConnection();
        auto connection = std::make_shared<HttpConnection>(socket, m_handler, m_limits);
        HttpConnection* raw = connection.get();
        // Queued: the connection announces its end from inside its own code.
        connect(
            raw, &HttpConnection::closed, this,
            [this, raw] { std::erase_if(m_connections, [raw](const auto& held) { return held.get() == raw; }); },
            Qt::QueuedConnection);
        // Stored before start(), so the list already owns the connection when it begins to work.
        // The closed handler only compares the raw pointer and never follows it.
        m_connections.push_back(connection);
        connection->start();
    }
}

}  // namespace vorblen
