// One program in a pseudo terminal of its own, as a TerminalBackend. The child is forked on the
// main thread, leads a session of its own with the pty as its controlling terminal and gets
// TERM=xterm-256color; the master is close-on-exec from its opening, so no other child of ours
// holds it and a closed master (our exit, a crash) hangs the shell up.
//
// A reader thread reads at most 16384 bytes at a time and posts each chunk to the main loop in
// order; with 1 MiB in flight it waits, so the pty holds the writer back. A waiter thread reaps the
// child. The exit code (the status, or 128 + the signal) is reported after the last chunk, and
// the master is closed on the main loop only after both threads ended. Writes never block the
// main loop: what the pty does not take yet waits in a queue of ours.
//
// kill() hangs the shell up with SIGHUP (an interactive shell passes it to its jobs, as a closed
// terminal window does) and sends SIGKILL to its process group after a second if it still runs.
// Destroying a running PtyProcess kills it. Main thread only.
#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>
#include <memory>

#include <sys/types.h>

#include "app/core/errors.h"
#include "app/host/terminal/terminal_backend.h"

class QSocketNotifier;

namespace vorblen {

// A start that the system refused: the message and the errno.
class PtyError : public AppError {
public:
    PtyError(QString message, int code)
        : AppError(QStringLiteral("OS Error: "), message + QStringLiteral(", errno = ") + QString::number(code)),
          m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

class PtyProcess : public TerminalBackend {
public:
    static constexpr int kReadChunk = 16384;
    // The main loop feeds every chunk posted before a turn in that turn, so this bounds how long a
    // flood of output holds it from input and painting.
    static constexpr qsizetype kMaxInFlight = 4 * kReadChunk;

    // Each of the columns and rows clamped to 1 .. 32767.
    static QSize clampedSize(int columns, int rows);

    // Runs the program (a path, not looked up) with the arguments in the folder (kept when it
    // cannot be entered). PtyError "Cannot start: " + program when it cannot run; nothing stays
    // open then.
    static std::unique_ptr<PtyProcess> start(const QString& program, const QStringList& arguments, int columns,
                                             int rows, const QString& directory);
    ~PtyProcess() override;

    void listen(OutputListener onOutput, ExitListener onExit) override;
    void write(const QByteArray& bytes) override;
    void resize(int columns, int rows) override;
    void kill() override;

    pid_t processId() const;
    bool exited() const;
    // The pty's size as the kernel has it; empty after the exit.
    QSize size() const;

    struct Shared;

private:
    explicit PtyProcess(std::shared_ptr<Shared> shared);
    void flushWrites();

    std::shared_ptr<Shared> m_shared;
    QByteArray m_pending;  // input the pty did not take yet
    std::unique_ptr<QSocketNotifier> m_writable;
};

// Starts defaultShell() in defaultTerminalDirectory() (the system's terminal backend).
TerminalBackendFactory ptyBackendFactory();
// Whether pseudo terminals can be had: /dev/ptmx opens.
bool ptySupported();

}  // namespace vorblen
