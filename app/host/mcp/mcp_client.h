// The client side of one Model Context Protocol connection: JSON-RPC 2.0 over a transport, with
// the handshake, tool listing and calls, answers to the server's own requests, request time-outs
// and the failure texts a user finally reads.
//
// Guarantees: request ids start at 1 and are never reused; answers are matched by id in any
// order, and one that matches nothing waiting is dropped; a waiting caller never resumes inside
// the delivery of a message; once closed (by close() or by the end of the transport) every
// request fails at once. Not guaranteed: that a server honours "notifications/cancelled". Main
// thread; the client owns its transport.
#pragma once

#include <QByteArrayView>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat/mcp_tool.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/stream.h"
#include "app/core/errors.h"

namespace vorblen {

// The failure of every MCP connection, request and transport. Its text form is the message alone:
// the hub and the chat show it as it is. The code is set only from a server's error answer.
class McpError : public AppError {
public:
    explicit McpError(QString message, std::optional<int64_t> code = std::nullopt)
        : AppError(QString(), std::move(message)), m_code(code) {}
    std::optional<int64_t> code() const { return m_code; }

private:
    std::optional<int64_t> m_code;
};

// What carries the messages: a server process's pipes or HTTP.
class McpTransport {
public:
    virtual ~McpTransport() = default;
    // The incoming messages, each a JSON object, once: a second call fails with StateError. The
    // stream ends with the connection; it fails when the connection ended for a reason the
    // transport can name (the client then shows that reason).
    virtual Stream<nlohmann::ordered_json> messages() = 0;
    // Delivers one message; McpError "The connection is closed" after close(), others as each
    // transport says.
    virtual QCoro::Task<> send(nlohmann::ordered_json message) = 0;
    // Idempotent: releases the connection and ends messages().
    virtual QCoro::Task<> close() = 0;
    // The server's last error lines, for the texts a user sees (a server process's only).
    virtual QStringList diagnosticLines() const { return {}; }
    // The protocol version the handshake agreed on (HTTP sends it with every later request).
    virtual void setProtocolVersion(const QString&) {}
};

struct McpToolResult {
    QString text;
    bool isError = false;
};

// The request time-outs; tests shorten them.
struct McpClientLimits {
    std::chrono::milliseconds request{30'000};
    std::chrono::milliseconds initialize{120'000};
    std::chrono::milliseconds toolCall{120'000};
};

class McpClient {
public:
    // Subscribes to the transport's messages at once.
    explicit McpClient(std::unique_ptr<McpTransport> transport, McpClientLimits limits = {});
    // Without close(): the transport goes with the client, and waiting requests fail as closed.
    ~McpClient();
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    // The answer's "result" (null when it has none). Without a timeout, the limits' request one.
    QCoro::Task<nlohmann::ordered_json> request(QString method, nlohmann::ordered_json params,
                                                std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Done when the transport has taken the message; it does not look at closed().
    QCoro::Task<> notify(QString method, nlohmann::ordered_json params = nullptr);
    // The handshake, the first request of every client.
    QCoro::Task<> initialize(QString clientVersion);
    QCoro::Task<std::vector<McpTool>> listTools();
    QCoro::Task<McpToolResult> callTool(QString name, nlohmann::ordered_json arguments);
    QCoro::Task<> close();

    // The server's kept error lines, joined by "\n" (empty for HTTP).
    QString diagnostics() const;
    const QString& serverName() const { return m_serverName; }
    const QString& serverVersion() const { return m_serverVersion; }
    bool closed() const { return m_closed; }

    std::function<void()> onToolsChanged;
    std::function<void()> onClosed;

    int pendingForTesting() const { return static_cast<int>(m_pending.size()); }

private:
    struct Pending;

    QCoro::Task<> listen();
    QCoro::Task<> deliver(nlohmann::ordered_json message, std::shared_ptr<Pending> pending);
    void onMessage(const nlohmann::ordered_json& message);
    void onDone(std::optional<QString> reason);
    void answerServer(nlohmann::ordered_json answer);
    void failPending(const QString& message);
    QString closedMessage() const;

    std::unique_ptr<McpTransport> m_transport;
    McpClientLimits m_limits;
    std::map<int64_t, std::shared_ptr<Pending>> m_pending;
    int64_t m_nextId = 1;
    bool m_closed = false;
    bool m_listening = true;             // false once close() cancelled the subscription
    std::optional<QString> m_endReason;  // why the transport ended, when it said
    std::optional<Stream<nlohmann::ordered_json>> m_messages;
    QString m_serverName;
    QString m_serverVersion;
    LivenessGuard m_guard;
};

// JSON text that a server sent, read as it is when it is valid UTF-8, else with malformed
// sequences replaced. None when it is no JSON; null when it nests deeper than 1,000 levels, which
// no message of ours does (such a value is refused, not built: a server cannot make us hold a
// million nested arrays).
std::optional<nlohmann::ordered_json> parseServerJson(QByteArrayView bytes);

// The text of a tools/call result: its content items in order, one text each, joined by "\n";
// the compact JSON of "structuredContent" when no item gave a text.
QString mcpResultText(const nlohmann::ordered_json& result);

}  // namespace vorblen
