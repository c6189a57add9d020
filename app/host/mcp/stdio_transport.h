// The MCP transport for a server the host starts by a command: newline-delimited JSON-RPC over the
// server's standard input and output, its error output kept as the diagnostics a user reads.
//
// The server runs under vorblen-mcp-guard (beside the program), which leads the server's process
// group, adopts whatever it orphans and ends all of it when the server ends, when we close, and
// when the program dies. Started with its argument vector, never through a shell.
//
// Guarantees: each message is written whole, as one line, in the order of the sends; an output
// line or the diagnostics never grow past their limits (a line over 16 MiB ends the connection);
// close() ends the server and everything it started and reaps it. Not guaranteed: that the server
// reads what was sent before close(). Main thread.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/app_scope.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/shared_completer.h"
#include "app/core/async/stream.h"
#include "app/host/mcp/line_split.h"
#include "app/host/mcp/mcp_client.h"

class QSocketNotifier;

namespace vorblen {

struct ToolProcess;

// vorblen-mcp-guard beside the program.
QString defaultMcpGuard();

// The guard executable that stdio servers run under; tests name the built one.
inline const Provider<QString> mcpGuardProvider{"mcpGuard",
                                                [](AppScope&) { return std::make_shared<QString>(defaultMcpGuard()); }};

// The file a command starts: a command holding "/" is a path from the current folder; any other is
// looked up in the environment's PATH (split at ":", empty entries skipped, so never the current
// folder). Only an executable regular file counts. The answer is an absolute path, or none.
std::optional<QString> resolveCommand(const QString& command, const std::map<QString, QString>& environment);

struct StdioLimits {
    std::chrono::milliseconds inputClose{1'000};
    std::chrono::milliseconds reap{5'000};
    std::chrono::milliseconds startReport{30'000};
    qsizetype maxLine = 16 << 20;
};

class StdioTransport : public McpTransport {
public:
    // The command as configured, its arguments, extra environment variables (over ours) and
    // working folder (empty: ours). McpError "Command not found: <command>" or
    // "Cannot start <command>: <the system's message>".
    static QCoro::Task<std::unique_ptr<StdioTransport>> start(QString command, QStringList arguments,
                                                              std::map<QString, QString> environment,
                                                              QString workingFolder, QString guard,
                                                              StdioLimits limits = {});
    // Ends the server and its descendants if close() did not (waiting for that on this thread).
    ~StdioTransport() override;

    Stream<nlohmann::ordered_json> messages() override;
    QCoro::Task<> send(nlohmann::ordered_json message) override;
    QCoro::Task<> close() override;
    // At most 12: the latest error lines and output lines that were not JSON, oldest first.
    QStringList diagnosticLines() const override { return m_diagnostics; }

    // The guard's process id (the leader of the server's group).
    qint64 processIdForTesting() const;

private:
    struct Outgoing {
        QByteArray bytes;
        qsizetype written = 0;
        SharedCompleter<void> done;
    };

    StdioTransport(std::unique_ptr<ToolProcess> process, StdioLimits limits);
    void readOutput();
    void readErrors();
    void outputLine(QByteArrayView line);
    void errorLine(QByteArrayView line);
    void keep(QString line);
    void writeQueued();
    void failQueued(const QString& message);
    void outputEnded();
    void endTree();
    QCoro::Task<> waitForExit(std::chrono::milliseconds limit);

    std::unique_ptr<ToolProcess> m_process;
    StdioLimits m_limits;
    StreamProducer<nlohmann::ordered_json> m_messages;
    QStringList m_diagnostics;
    bool m_closed = false;
    bool m_ended = false;  // the server's output is over, or the connection failed
    std::deque<Outgoing> m_queue;
    LineSplit m_outLines;
    LineSplit m_errLines;
    std::unique_ptr<QSocketNotifier> m_outNotifier;
    std::unique_ptr<QSocketNotifier> m_errNotifier;
    std::unique_ptr<QSocketNotifier> m_inNotifier;
    LivenessGuard m_guard;
};

}  // namespace vorblen
