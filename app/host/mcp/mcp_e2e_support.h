// What the MCP tests across processes share: the scripted peers and the SDK's servers from
// tests/peers, a client connected over either transport, the journals the peers keep, and checks
// that a process has gone. Main thread.
#pragma once

#include <QString>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/json_value.h"
#include "app/host/mcp/http_transport.h"
#include "app/host/mcp/mcp_client.h"
#include "app/host/mcp/mcp_hub.h"
#include "app/host/mcp/stdio_transport.h"
#include "tests/support/line_peer.h"
#include "tests/support/peers.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

inline QString nodeProgram() {
    const char* node = std::getenv("VORBLEN_NODE");
    return QString::fromUtf8(node && *node ? node : "node");
}

inline QString peerScript(const std::string& relative) {
    return QString::fromStdString((peers_dir() / relative).string());
}

inline QString everythingServer() {
    return peerScript("node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

inline QString mcpGuard() {
    return QStringLiteral(VORBLEN_MCP_GUARD);
}

// A client past its handshake over a server process, and that server's guard.
struct StdioConnection {
    StdioTransport* transport = nullptr;  // the client's
    std::unique_ptr<McpClient> client;
    qint64 guardPid = 0;
};

inline StdioConnection connectStdio(QStringList arguments, std::map<QString, QString> environment = {},
                                    McpClientLimits limits = {}, StdioLimits stdio = {}) {
    const QString command = nodeProgram();
    auto transport = runTask(
        StdioTransport::start(command, std::move(arguments), std::move(environment), QString(), mcpGuard(), stdio));
    StdioConnection connection;
    connection.transport = transport.get();
    connection.guardPid = transport->processIdForTesting();
    connection.client = std::make_unique<McpClient>(std::move(transport), limits);
    runTask(connection.client->initialize(QStringLiteral("test")));
    return connection;
}

inline std::unique_ptr<McpClient> connectHttp(const std::string& url, std::map<QString, QString> headers = {},
                                              McpClientLimits limits = {}) {
    auto client = std::make_unique<McpClient>(
        std::make_unique<HttpTransport>(QString::fromStdString(url), std::move(headers)), limits);
    runTask(client->initialize(QStringLiteral("test")));
    return client;
}

// Ended: no such process, or one that has ended and waits to be reaped.
inline bool processGone(qint64 pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The journal file of a peer: one JSON value per line.
inline std::vector<nlohmann::json> journalOf(const std::string& path) {
    std::vector<nlohmann::json> entries;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
}

// Opens transports as the program does (openMcpTransport under the built guard) and keeps count:
// every call, and the guard of every server process it started.
struct CountingOpener {
    int calls = 0;
    std::vector<qint64> guards;

    static McpTransportOpener over(std::shared_ptr<CountingOpener> counter) {
        return [counter](McpServer server) -> QCoro::Task<std::unique_ptr<McpTransport>> {
            ++counter->calls;
            auto opening = openMcpTransport(std::move(server), mcpGuard());
            std::unique_ptr<McpTransport> transport = co_await std::move(opening);
            if (auto* stdio = dynamic_cast<StdioTransport*>(transport.get())) {
                counter->guards.push_back(stdio->processIdForTesting());
            }
            co_return transport;
        };
    }
    // Started and not yet ended.
    int running() const {
        int count = 0;
        for (qint64 guard : guards) count += processGone(guard) ? 0 : 1;
        return count;
    }
};

// tests/peers/mcp_peer.mjs over HTTP on 127.0.0.1.
class HttpMcpPeer {
public:
    HttpMcpPeer() : m_peer("mcp_peer.mjs", {"--transport", "http"}, "MCP peer") {
        m_port = m_peer.ready().at("port").get<int>();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // Every request so far: {"method", "path", "query", "headers", "body"}.
    nlohmann::json journal() { return m_peer.ask({{"op", "journal"}}).at("journal"); }
    // The next POST to the path gets this answer instead.
    void force(const std::string& path, int status, const std::string& body) {
        m_peer.ask({{"op", "force"}, {"path", path}, {"status", status}, {"body", body}});
    }

private:
    LinePeer m_peer;
    int m_port = 0;
};

}  // namespace vorblen::test
