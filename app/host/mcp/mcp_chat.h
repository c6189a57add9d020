// The MCP servers of the host's own chat: the first tool source of its chain. It keeps the server
// list in the sealed "mcp.json" of the chat's content folder, one connection per server through
// an McpHub, a status per server for the servers page, and offers the active tools of the servers
// a conversation lists, asking the user before a call unless the tool is allowed.
//
// Servers start only on demand: a refresh, the save or enabling of an enabled server, an import,
// or a request of a conversation that lists the server; a disabled one never. Reading the list
// at start-up starts nothing, and nothing retries by itself. A list that does not read back
// (damaged, foreign) is kept aside as "mcp.json.unreadable-<ms>" before anything is written over
// it; one that could not be read at all (the content key was not to be had) lets nothing be
// written until it has been read.
//
// Guarantees: a connection run that an edit overtook changes neither the state nor the file
// ("Configuration changed"); a tool call checks the server, the conversation and the tool again
// after every wait; disposal closes every connection. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/mcp_server.h"
#include "app/core/app_scope.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/shared_completer.h"
#include "app/host/chat_tool_source.h"
#include "app/host/mcp/mcp_hub.h"
#include "app/host/mcp/stdio_transport.h"

namespace vorblen {

inline const QString kMcpFile = QStringLiteral("mcp.json");

// How the host chat opens a server's transport: openMcpTransport under the scope's guard.
inline const Provider<McpTransportOpener> mcpTransportFactoryProvider{
    "mcpTransportFactory", [](AppScope& scope) {
        const QString guard = scope.read(mcpGuardProvider);
        return std::make_shared<McpTransportOpener>(
            [guard](McpServer server) { return openMcpTransport(std::move(server), guard); });
    }};

class McpChat final : public ChatToolSource {
public:
    // The limits are the clients' (tests shorten the handshake's).
    McpChat(AppScope& scope, ChatToolSourceOwner owner, McpClientLimits limits = {});
    ~McpChat() override;

    QCoro::Task<> afterReady() override;
    QCoro::Task<std::vector<ChatTool>> extraTools(Conversation conversation,
                                                  std::shared_ptr<ToolGathering> gathering) override;
    void dispose() override;

    // Connects (or keeps the connection) and lists the server's tools once; calls for one id at
    // the same time share one run. McpError "No such server", "Server is disabled",
    // "Configuration changed", or the connection's failure.
    QCoro::Task<std::shared_ptr<McpClient>> refreshMcp(QString id);
    // Adds a server (a new id) or replaces the one with its id. A changed connection drops the
    // listed tools and every mode but off.
    QCoro::Task<> saveMcpServer(McpServer server);
    QCoro::Task<> setMcpEnabled(QString id, bool enabled);
    QCoro::Task<> removeMcpServer(QString id);
    // Servers from parseMcpJson; a name already taken gets " 2", " 3" and so on.
    QCoro::Task<> importMcpServers(std::vector<McpServer> servers);
    QCoro::Task<> setMcpToolMode(QString id, QString tool, McpToolMode mode);

    bool connectedForTesting(const QString& id) const { return m_hub && m_hub->isConnected(id); }
    // True once the closes that disposal started have ended; it outlives the source.
    std::shared_ptr<const bool> closedForTesting() const { return m_closed; }

private:
    struct Run {
        SharedCompleter<std::shared_ptr<McpClient>> result;
    };

    bool live() const;
    const DeviceState& state() const { return m_owner.state(); }
    McpHub& hub();
    QCoro::Task<> load();
    QCoro::Task<> waitConfig();
    QCoro::Task<> save(std::vector<McpServer> servers);
    void setStatus(const QString& id, McpStatus status);
    bool currentRun(const QString& id, const McpStatus& status) const;
    QCoro::Task<std::shared_ptr<McpClient>> refresh(QString id, std::shared_ptr<Run> run);
    QCoro::Task<std::shared_ptr<McpClient>> client(QString id);
    // The server as it is now, when the tool made from `tool` of `made` may still run.
    McpServer authorized(const QString& conversationId, const McpServer& made, const McpTool& tool) const;
    QCoro::Task<QString> runTool(QString conversationId, McpServer server, McpTool tool, Json arguments);

    AppScope& m_scope;
    ChatToolSourceOwner m_owner;
    McpClientLimits m_limits;
    std::unique_ptr<McpHub> m_hub;
    std::map<QString, std::shared_ptr<Run>> m_refreshing;
    bool m_configReady = false;
    SharedCompleter<void> m_configLoaded;
    // The stored list was not read: nothing may be written over it.
    std::exception_ptr m_loadFailure;
    std::optional<SharedCompleter<void>> m_reloading;
    bool m_disposed = false;
    std::shared_ptr<bool> m_closed = std::make_shared<bool>(false);
    LivenessGuard m_guard;
};

}  // namespace vorblen
