// Ties engine processes to the application. The launcher starts each child as the leader of a
// process group of its own, with a parent-death signal (SIGKILL), so the child dies with us even
// when we are killed; `LinuxModelProcessGroup` remembers the groups it was given and `close` kills
// them whole, which also ends whatever the engine started; a group number that a later, unrelated
// process has taken over after the group died is left alone. Grandchildren are not covered by the
// death signal: they end at `close`, not when we are killed. Main thread only: the death signal
// follows the thread that forked, so children must be started on the thread that outlives them.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/errors.h"

class QProcess;

namespace vorblen {

// A child process that could not be started (missing executable, no permission, ...).
class ProcessStartError : public AppError {
public:
    explicit ProcessStartError(QString message) : AppError(QStringLiteral("ProcessException: "), std::move(message)) {}
};

// Starts a process: executable, arguments, working folder. Returns it running; throws
// ProcessStartError when it could not start.
using ProcessLauncher = std::function<std::unique_ptr<QProcess>(const QString& executable, const QStringList& arguments,
                                                                const QString& workingFolder)>;

// The ordinary launch: a new process group led by the child, SIGKILL when this thread dies, the
// executable's folder first on LD_LIBRARY_PATH, no standard input, both outputs discarded.
std::unique_ptr<QProcess> launchOwnedProcess(const QString& executable, const QStringList& arguments,
                                             const QString& workingFolder);

// The same child, not started yet, with both outputs still connected to the parent: for short runs
// whose output is read (a device listing).
std::unique_ptr<QProcess> prepareOwnedProcess(const QString& executable, const QStringList& arguments,
                                              const QString& workingFolder);

// What a short owned run gave: how it ended and both outputs.
struct FinishedRun {
    int exitCode = 0;
    bool normalExit = true;
    QByteArray out;
    QByteArray err;
};

// Runs the executable in its own folder until it ends. None when it cannot start or outlives the
// limit; a hung run is killed with its whole group, so nothing it started lingers either.
QCoro::Task<std::optional<FinishedRun>> runOwnedProcess(QString executable, QStringList arguments,
                                                        std::chrono::milliseconds limit);

// A tool process (the guard of an MCP server): its standard input, output and error are pipes
// whose other ends are ours, and with a status pipe its descriptor 3 is the write end of a fourth
// one. It leads a process group of its own and gets SIGTERM, which it may catch to end what it
// started, when this thread dies. Its environment is ours with the extra variables over it;
// LD_LIBRARY_PATH stays as it is. Our ends are non-blocking and close-on-exec; -1 once closed.
struct ToolProcess {
    ToolProcess() = default;
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    // Closes our ends; a process still running is killed by QProcess, with its group left.
    ~ToolProcess();
    void closeInput();

    std::unique_ptr<QProcess> process;  // running; its own channels are not used
    int input = -1;                     // the child's standard input
    int output = -1;                    // its standard output
    int error = -1;                     // its standard error
    int status = -1;                    // what it writes to descriptor 3
};

// Starts it on this thread; ProcessStartError when the executable cannot run.
std::unique_ptr<ToolProcess> launchToolProcess(const QString& executable, const QStringList& arguments,
                                               const std::map<QString, QString>& extraEnvironment, bool statusPipe);

class ModelProcessOwnership {
public:
    virtual ~ModelProcessOwnership() = default;
    // Takes one started child (its pid) into the ownership.
    virtual void attach(qint64 pid) = 0;
    // Ends everything attached so far; the next attach starts afresh.
    virtual void close() = 0;
};

class LinuxModelProcessGroup : public ModelProcessOwnership {
public:
    // Kills what is still attached.
    ~LinuxModelProcessGroup() override;
    // StateError "Could not attach owned model process" unless the child leads its own group.
    void attach(qint64 pid) override;
    // SIGKILL to every attached group; a group already gone is fine. StateError "Could not
    // close owned process job" when a kill is refused.
    void close() override;

    std::vector<qint64> groupsForTesting() const;

private:
    struct Group {
        qint64 id;     // the leader's pid
        int leaderFd;  // pidfd of the leader: tells it apart from a later process of the same pid
    };
    std::vector<Group> m_groups;
};

// For an injected launcher, which owns its children itself.
class NoopModelProcessOwnership : public ModelProcessOwnership {
public:
    void attach(qint64) override {}
    void close() override {}
};

}  // namespace vorblen
