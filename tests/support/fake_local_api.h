// A stand-in for the loopback API server until the serving room's server exists. It really binds
// 127.0.0.1 on the configured port (SocketError when it cannot) and answers every request with
// 200 and "{}" when it carries "Authorization: Bearer <key>" for its key, else 401, then closes
// the connection. stop() closes the listener and the open connections at once. The factory
// counts the servers it made and keeps their configurations. Main thread only.
#pragma once

#include <QPointer>
#include <QTcpServer>
#include <memory>
#include <vector>

#include "app/host/local_api_server.h"

namespace vorblen::test {

class FakeLocalApi : public LocalApiServer {
public:
    explicit FakeLocalApi(LocalApiConfig config);
    ~FakeLocalApi() override;

    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;
    void dispose() override { m_disposed = true; }

    const LocalApiConfig& config() const { return m_config; }
    bool listening() const { return m_server && m_server->isListening(); }
    bool disposed() const { return m_disposed; }

private:
    void answer(class QTcpSocket* socket);

    LocalApiConfig m_config;
    std::unique_ptr<QTcpServer> m_server;
    bool m_disposed = false;
};

struct FakeLocalApiRecord {
    std::vector<std::shared_ptr<FakeLocalApi>> made;
};

// A factory for localApiServerFactoryProvider; the record sees every server it makes.
LocalApiServerFactory fakeLocalApiFactory(std::shared_ptr<FakeLocalApiRecord> record = {});

}  // namespace vorblen::test
