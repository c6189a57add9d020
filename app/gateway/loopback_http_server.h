// The loopback HTTP/1.1 server core that the local API and the device proxy share: a QTcpServer on
// 127.0.0.1 only, each request parsed by Boost.Beast and handed to one handler with a request
// whose body streams in and a response written by our own writer (http_request.h,
// http_response.h, http_connection.h). Heads over 64 KiB get 431, malformed requests 400; both
// close the connection. A handler that fails gets 500 "Internal error" or, once its head has gone
// out, a cut body; the listener never stops on a request's failure. stop() closes the listener and
// every connection.
//
// It checks nothing about who is asking: that is the loopback guard's job, in each handler.
// Main thread only.
#pragma once

#include <QObject>
#include <memory>
#include <vector>

#include "app/gateway/http_connection.h"

class QTcpServer;

namespace vorblen {

class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    explicit LoopbackHttpServer(HttpHandler handler, HttpLimits limits = {}, QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    // Binds 127.0.0.1 on the port (0: any free one); fails with SocketError when it cannot.
    void listen(int port);
    bool isListening() const;
    // The port listened on; 0 while not listening.
    int boundPort() const;
    // Closes the listener and every open connection; running handlers find their client gone.
    void stop();

    int openConnectionsForTesting() const { return int(m_connections.size()); }

private:
    void acceptPending();

    std::shared_ptr<HttpHandler> m_handler;
    HttpLimits m_limits;
    QTcpServer* m_server = nullptr;
    std::vector<std::shared_ptr<HttpConnection>> m_connections;
};

}  // namespace vorblen
