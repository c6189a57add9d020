// Owner of one inference server process (llama-server): picks a loopback port, makes a bearer
// token, starts the engine with it, waits until it really serves (health, the model listed under
// its alias, a wrong key refused), reports its exit and stops it. The host runs one of these for
// the serving engine and one for embeddings.
//
// Guarantees: one start at a time and one stop at a time (concurrent stops share one result);
// every stop cancels every earlier start at its next check; a failed start leaves no child. The
// token never appears on the command line, in a log or in an error: the engine reads it from a
// 0600 file in a private 0700 folder made for each start and removed at every stop (a folder left
// by a run that died goes at the next start). The serving engine also gets a slot folder there,
// so that erasing a slot's cache works.
// Not guaranteed: that the engine still runs after start returns (watch `exited`).
// Main thread only (the children's parent-death signal follows the thread that started them).
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/engine_session.h"
#include "app/engine/model_process_ownership.h"
#include "app/engine/runtime_tuning.h"

class QProcess;

namespace vorblen {

// The end of one child: its exit code, or 128 + the signal that killed it.
class ProcessExit : public QObject {
    Q_OBJECT
public:
    bool hasEnded() const { return m_code.has_value(); }
    int code() const { return m_code.value_or(-1); }
    // The code, once the child has ended (at once when it has).
    QCoro::Task<int> wait();
    void end(int code);

Q_SIGNALS:
    void ended(int code);

private:
    std::optional<int> m_code;
};

class OwnedModelServer {
public:
    virtual ~OwnedModelServer() = default;
    // contextSize in tokens; executable: full path of llama-server; alias: the name the model is
    // served under; modelPath: the model file (the first part of a split model).
    virtual QCoro::Task<EngineSession> start(int contextSize, QString executable, QString alias, QString modelPath,
                                             RuntimeTuning tuning,
                                             std::optional<QString> projectorPath = std::nullopt) = 0;
    // Safe at any time: while a start runs, when nothing runs, twice at once.
    virtual QCoro::Task<> stop() = 0;
    // The current child's end, or none when no child is recorded.
    virtual std::shared_ptr<ProcessExit> exited() const = 0;
    virtual bool hasProcess() const = 0;
    virtual bool isStopping() const = 0;
};

struct LlamaServerLimits {
    std::chrono::milliseconds ready{300'000};
    std::chrono::milliseconds stop{10'000};
};

class LlamaServerProcess : public QObject, public OwnedModelServer {
    Q_OBJECT
public:
    // Without a launcher: our own launch, owned by a process group. An injected launcher (the phone
    // build's) owns its children itself.
    explicit LlamaServerProcess(LlamaServerLimits limits = {}, ProcessLauncher launcher = {},
                                QObject* parent = nullptr);
    // Kills a child still running, without waiting.
    ~LlamaServerProcess() override;

    QCoro::Task<EngineSession> start(int contextSize, QString executable, QString alias, QString modelPath,
                                     RuntimeTuning tuning,
                                     std::optional<QString> projectorPath = std::nullopt) override;
    QCoro::Task<> stop() override;
    std::shared_ptr<ProcessExit> exited() const override { return m_exit; }
    bool hasProcess() const override { return m_process != nullptr; }
    bool isStopping() const override { return m_stopping != nullptr; }

    qint64 processIdForTesting() const;
    QString privateFolderForTesting() const { return m_privateFolder; }
    ModelProcessOwnership& ownershipForTesting() { return *m_ownership; }

private:
    class PendingStop;
    QCoro::Task<EngineSession> startOwned(int contextSize, QString executable, QString alias, QString modelPath,
                                          RuntimeTuning tuning, std::optional<QString> projectorPath);
    QCoro::Task<> stopOwned();
    void removePrivateFolder();

    LlamaServerLimits m_limits;
    ProcessLauncher m_launcher;
    std::unique_ptr<ModelProcessOwnership> m_ownership;
    bool m_ownsGroups;  // our launcher: each child leads its own process group
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;  // of m_process, kept: a finished QProcess forgets it
    std::shared_ptr<ProcessExit> m_exit;
    bool m_exitedFlag = false;
    quint64 m_generation = 0;
    std::shared_ptr<PendingStop> m_stopping;
    bool m_starting = false;
    QString m_privateFolder;  // of the current start; holds the key file and the slot folder
};

// Waits until the engine behind the session is ready: /health says "ok", the models listing
// names the session's model, and a wrong key is refused. Polls every 250 ms until then; fails
// with StateError "Engine exited before ready" once `alive` says no, and with TimeoutError once
// `limit` has passed.
QCoro::Task<> waitForEngine(EngineSession session, std::function<bool()> alive,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(300'000));

// Stops the server, holding it until its stop has ended: callers may drop their own reference
// meanwhile (a controller replacing or leaving it).
QCoro::Task<> stopServer(std::shared_ptr<OwnedModelServer> server);

// Binds 127.0.0.1 port 0, reads the port the system chose and closes again.
int pickFreeLoopbackPort();

}  // namespace vorblen
