// One live MCP client per server id, and the routines around the server list: new ids, the
// server editor's text forms, the import of server lists written for other MCP clients, and how
// MCP tools are named and shown to the model and on the approval card.
//
// Guarantees of the hub: any number of connect() calls for one id share one attempt; an attempt
// that disconnect() or closeAll() overtook closes what it made and fails "Disconnected"; a client
// that ended by itself leaves the map and is reported once through onClosed. Not guaranteed: that
// a server honours the close in time (the transports end it). Main thread; the hub owns its
// clients, a caller holding one keeps only that object alive.
#pragma once

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/chat/mcp_server.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/shared_completer.h"
#include "app/core/json_value.h"
#include "app/host/mcp/mcp_client.h"

namespace vorblen {

// Opens the transport of a server; fails with McpError (or the URL parser's FormatError).
using McpTransportOpener = std::function<QCoro::Task<std::unique_ptr<McpTransport>>(McpServer server)>;

// An HttpTransport for kind http (the trimmed address with the server's headers), else the
// server's command started under the guard.
QCoro::Task<std::unique_ptr<McpTransport>> openMcpTransport(McpServer server, QString guard);

class McpHub {
public:
    McpHub(QString clientVersion, McpTransportOpener openTransport, McpClientLimits limits = {});
    // Closes nothing itself: the clients go with the hub, and their transports end the servers.
    ~McpHub();
    McpHub(const McpHub&) = delete;
    McpHub& operator=(const McpHub&) = delete;

    // Connected and past the handshake. McpError: the transport's or the handshake's failure
    // with the server's kept error lines, or "Disconnected".
    QCoro::Task<std::shared_ptr<McpClient>> connect(McpServer server);
    QCoro::Task<> disconnect(QString id);
    // Never fails.
    QCoro::Task<> closeAll();
    // False while an attempt runs.
    bool isConnected(const QString& id) const;

    std::function<void(const QString& id)> onToolsChanged;
    std::function<void(const QString& id)> onClosed;

private:
    struct Attempt {
        SharedCompleter<std::shared_ptr<McpClient>> result;
    };

    QCoro::Task<std::shared_ptr<McpClient>> attempt(McpServer server, std::shared_ptr<Attempt> self);
    QCoro::Task<> forget(QString id, std::shared_ptr<Attempt> attempt);
    bool current(const QString& id, const std::shared_ptr<Attempt>& attempt) const;
    void wire(const QString& id, const std::shared_ptr<McpClient>& client);

    QString m_clientVersion;
    McpTransportOpener m_open;
    McpClientLimits m_limits;
    std::map<QString, std::shared_ptr<McpClient>> m_clients;
    std::map<QString, std::shared_ptr<Attempt>> m_attempts;
    LivenessGuard m_guard;
};

// 8 random bytes as 16 lower-case hex digits.
QString newMcpId();

// Lines of "key<separator>value": split at the first separator, both sides trimmed; lines
// without it, starting with it or with an empty key are skipped; a later key replaces an earlier.
McpPairs parsePairs(const QString& text, const QString& separator);
// One line per entry, in order, joined by "\n".
QString formatPairs(const McpPairs& pairs, const QString& separator);

// The servers of a list written for an MCP client ({"mcpServers": {...}}, {"servers": {...}},
// one server object, or a table of name to server), each with a new id. FormatError: the JSON
// reader's, "Not a JSON object" or "No servers found".
std::vector<McpServer> parseMcpJson(const QString& text);

// The tool's name for the model: the server's name cleaned (at most 24 characters, "mcp" when
// nothing is left), "__", the tool's name cleaned, at most 64 characters, made unique against
// `taken` by "_2", "_3" and so on; the name is added to `taken`.
QString mcpToolName(const QString& serverName, const QString& toolName, QSet<QString>& taken);
// The first argument's value on one line, at most 80 characters and "…".
QString mcpStepDetail(const Json& arguments);
// The arguments as JSON indented by two spaces, key order kept, at most 2000 characters and "…".
QString mcpArgumentsPreview(const Json& arguments);

}  // namespace vorblen
