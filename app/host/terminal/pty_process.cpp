/*
 * Runs a child in a pseudo terminal and joins three parties over one Shared block: a reader
 * thread, a waiter thread and the main loop. start() forks, learns through a pipe whether exec
 * worked, then detaches the two threads. Output travels from readLoop through postChunk to
 * deliver; each thread also posts its own end, and the later of the two lets finishIfDone close
 * the descriptors and report the exit. The mutex guards inFlight and childExited, while listeners
 * and the other flags belong to the main loop. The threads hold Shared themselves, so it can
 * outlive the PtyProcess.
 */
#include "app/host/terminal/pty_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "app/core/async/main_loop.h"
#include "app/host/terminal/terminal_shell.h"

extern char** environ;

namespace vorblen {

namespace {

// Fits the unsigned short fields of winsize, so the casts in start() and resize() lose nothing.
constexpr int kMaxSide = 32767;
// After the child ended, what is still buffered in the pty is read up to this much; a job that
// keeps writing to the terminal it shares must not hold the session's end back.
constexpr qsizetype kDrainLimit = 4 << 20;
constexpr auto kKillGrace = std::chrono::seconds(1);

// Skips negative values and leaves -1 behind, so the error paths can pass descriptors that were
// never opened and a second call does nothing.
void closeDescriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Follows the shell convention for signals: an exit 3 gives 3, a death by SIGKILL gives 128 + 9 =
// 137. A status that is neither gives -1.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The child's side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(int slave, int errorPipe, const char* directory, char* const* argv, char* const* envp) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    // Only the error pipe stays beyond the three (it closes itself at exec).
    if (errorPipe > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(errorPipe - 1), 0);
    ::close_range(static_cast<unsigned>(errorPipe + 1), ~0U, 0);
    // What we ignore or block is not the shell's business.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // An ignored signal stays ignored across exec, unlike a handled one, so the dispositions are
    // reset here. SIGKILL and SIGSTOP cannot be changed and are left out.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &standard, nullptr);
    }
    // The blocked mask also survives exec, hence the empty one.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An empty directory means staying where the parent is; a failed chdir is ignored and the
    // program starts there as well.
    if (directory[0] != '\0') (void)::chdir(directory);
    ::execve(argv[0], argv, envp);
    // Reached only when execve failed. errno is saved before the write can change it, and start()
    // reads it from the other end of the pipe.
    const int error = errno;
    (void)!::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

struct PtyProcess::Shared {
    int master = -1;
    pid_t pid = -1;
    int wakeRead = -1;  // the waiter tells the reader that the child has ended
    int wakeWrite = -1;

    // Between the threads.
    std::mutex mutex;
    // The reader waits here for deliver() to bring inFlight down.
    std::condition_variable room;
    // Bytes posted to the main loop and not yet delivered.
    qsizetype inFlight = 0;
    bool childExited = false;  // set before the child is reaped, so a kill never meets a reused pid

    // Main thread only.
    OutputListener onOutput;
    ExitListener onExit;
    bool readerEnded = false;
    std::optional<int> exitCode;  // from the waiter
    bool closed = false;          // the exit was reported; the master is closed
    bool killing = false;
    std::function<void()> beforeClose;  // the owner lets go of the master's notifier

    // Runs on the main loop for one posted chunk. The bytes are taken off inFlight even when
    // nobody listens, because otherwise the reader would wait in postChunk for good.
    void deliver(const QByteArray& chunk) {
        if (!closed && onOutput) {
            const OutputListener listener = onOutput;  // it may replace itself
            listener(chunk);
        }
        {
            const std::lock_guard lock(mutex);
            inFlight -= chunk.size();
        }
        room.notify_one();
    }

    // Called once by each thread's last post; the first call finds the other half missing and
    // returns. Waiting for readerEnded is what puts the exit report behind the last chunk.
    void finishIfDone() {
        if (closed || !readerEnded || !exitCode) return;
        // Set before the listener runs, so a write, resize or kill from inside it returns at once.
        closed = true;
        // The notifier must be off before its descriptor is closed, since the number can be reused
        // at once by another open.
        if (beforeClose) std::exchange(beforeClose, nullptr)();
        closeDescriptor(master);
        closeDescriptor(wakeRead);
        closeDescriptor(wakeWrite);
        onOutput = nullptr;
        // Taken out first: the listener may destroy the PtyProcess, which clears onExit while the
        // call is still going on.
        const ExitListener listener = std::exchange(onExit, nullptr);
        if (listener) listener(*exitCode);
    }
};

namespace {

// Posts one chunk, waiting while too much is in flight.
void postChunk(const std::shared_ptr<PtyProcess::Shared>& shared, QByteArray chunk) {
    {
        std::unique_lock lock(shared->mutex);
        // The test comes before the chunk is added, so the total may pass the limit by less than
        // one chunk. With four full chunks, 4 * 16384 = 65536, the fifth waits; one delivery
        // brings it to 49152 and the reader goes on.
        shared->room.wait(lock, [&] { return shared->inFlight < PtyProcess::kMaxInFlight; });
        shared->inFlight += chunk.size();
    }
    detail::postToMainLoop([shared, chunk = std::move(chunk)] { shared->deliver(chunk); });
}

// Has two phases. While drained is -1 it sleeps in poll; once that reports the wake pipe with
// nothing on the master, drained becomes 0 and the loop reads without polling until the buffer is
// empty or the limit is met.
void readLoop(std::shared_ptr<PtyProcess::Shared> shared) {
    std::vector<char> buffer(PtyProcess::kReadChunk);
    qsizetype drained = -1;  // counts once the child has ended
    while (drained < kDrainLimit) {
        if (drained < 0) {
            pollfd fds[2] = {{shared->master, POLLIN, 0}, {shared->wakeRead, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Output that is ready goes first: with both descriptors ready, the chunk is read and
            // poll is asked again.
            if (fds[1].revents != 0 && fds[0].revents == 0) drained = 0;
        }
        const ssize_t got = ::read(shared->master, buffer.data(), buffer.size());
        if (got > 0) {
            if (drained >= 0) drained += got;
            postChunk(shared, QByteArray(buffer.data(), static_cast<qsizetype>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) {
            if (drained >= 0) break;  // the child's end and nothing more buffered
            // The child still runs and poll woke without data, so it goes back to waiting.
            continue;
        }
        break;  // EIO: every holder of the terminal is gone
    }
    detail::postToMainLoop([shared] {
        shared->readerEnded = true;
        shared->finishIfDone();
    });
}

// Waits in two steps. waitid with WNOWAIT leaves the child a zombie, which keeps its pid reserved
// until the flag is set under the mutex and waitpid reaps it. kill() takes the same mutex, so it
// sends its signal either before the reaping or not at all.
void waitLoop(std::shared_ptr<PtyProcess::Shared> shared) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(shared->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // Stays -1 when waitpid does not return this child.
    int code = -1;
    {
        const std::lock_guard lock(shared->mutex);
        shared->childExited = true;
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(shared->pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (reaped == shared->pid) code = exitCodeOf(status);
    }
    // The pipe is written after the reaping and outside the lock; without it the reader could
    // sleep in poll while a background job still holds the terminal.
    const char wake = 1;
    (void)!::write(shared->wakeWrite, &wake, 1);
    detail::postToMainLoop([shared, code] {
        shared->exitCode = code;
        shared->finishIfDone();
    });
}

}  // namespace

QSize PtyProcess::clampedSize(int columns, int rows) {
    return {std::clamp(columns, 1, kMaxSide), std::clamp(rows, 1, kMaxSide)};
}

std::unique_ptr<PtyProcess> PtyProcess::start(const QString& program, const QStringList& arguments, int columns,
                                              int rows, const QString& directory) {
    const QString failure = QStringLiteral("Cannot start: ") + program;
    // Everything the child needs, made before the fork.
    std::vector<std::string> argumentBytes{QFile::encodeName(program).toStdString()};
    for (const QString& argument : arguments) argumentBytes.push_back(argument.toStdString());
    std::vector<char*> argv;
    // Pointers are taken only after the list is complete: a growing vector moves its strings, and
    // short ones keep their bytes inside the object.
    for (std::string& argument : argumentBytes) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentBytes;
    for (char** entry = environ; entry && *entry; ++entry) {
        // The inherited TERM is dropped so that the one appended below is the only entry.
        if (std::strncmp(*entry, "TERM=", 5) != 0) environmentBytes.emplace_back(*entry);
    }
    environmentBytes.emplace_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (std::string& entry : environmentBytes) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string folder = QFile::encodeName(directory).toStdString();

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) throw PtyError(QStringLiteral("Cannot open a pseudo terminal"), errno);
    char slaveName[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slaveName, sizeof slaveName) != 0) {
        // Saved first, as close may overwrite errno.
        const int error = errno;
        closeDescriptor(master);
        throw PtyError(QStringLiteral("Cannot open a pseudo terminal"), error);
    }
    int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        const int error = errno;
        closeDescriptor(master);
        throw PtyError(QStringLiteral("Cannot open a pseudo terminal"), error);
    }
    const QSize size = clampedSize(columns, rows);
    winsize window{};
    window.ws_col = static_cast<unsigned short>(size.width());
    window.ws_row = static_cast<unsigned short>(size.height());
    ::ioctl(slave, TIOCSWINSZ, &window);
    int errorPipe[2] = {-1, -1};
    int wakePipe[2] = {-1, -1};
    // If the first pipe2 fails, both pairs are still -1 and the closing below passes over them.
    if (::pipe2(errorPipe, O_CLOEXEC) != 0 || ::pipe2(wakePipe, O_CLOEXEC) != 0) {
        const int error = errno;
        closeDescriptor(master);
        closeDescriptor(slave);
        closeDescriptor(errorPipe[0]);
        closeDescriptor(errorPipe[1]);
        closeDescriptor(wakePipe[0]);
        closeDescriptor(wakePipe[1]);
        throw PtyError(failure, error);
    }
    const pid_t pid = ::fork();
    if (pid == 0) execChild(slave, errorPipe[1], folder.c_str(), argv.data(), envp.data());
    const int forkError = errno;
    closeDescriptor(slave);
    // The parent's copy must go before the read below, which sees the end of the pipe only once no
    // writer is left.
    closeDescriptor(errorPipe[1]);
    int execError = pid < 0 ? forkError : 0;
    if (pid > 0) {
        ssize_t got;
        // Blocks until exec succeeds or fails. Success closes the child's end and gives 0 bytes; a
        // missing program gives a whole int holding ENOENT.
        while ((got = ::read(errorPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
        }
        if (got != static_cast<ssize_t>(sizeof execError)) execError = 0;  // closed at exec: it runs
    }
    closeDescriptor(errorPipe[0]);
    if (execError != 0) {
        // The failed child has exited or is about to; waiting for it leaves no zombie.
        if (pid > 0) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        closeDescriptor(master);
        closeDescriptor(wakePipe[0]);
        closeDescriptor(wakePipe[1]);
        throw PtyError(failure, execError);
    }
    // Reads wait in poll, writes never block the main loop.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    auto shared = std::make_shared<Shared>();
    shared->master = master;
    shared->pid = pid;
    shared->wakeRead = wakePipe[0];
    shared->wakeWrite = wakePipe[1];
    // Both threads start after the master is non-blocking and Shared is filled in, as they read
    // its descriptors and pid without the lock.
    std::thread(readLoop, shared).detach();
    std::thread(waitLoop, shared).detach();
    return std::unique_ptr<PtyProcess>(new PtyProcess(std::move(shared)));
}

PtyProcess::PtyProcess(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {
    // Captures this, so the destructor has to clear it before the object goes.
    m_shared->beforeClose = [this] {
        m_pending.clear();
        if (m_writable) m_writable->setEnabled(false);
    };
}

// Does not wait for the child. The threads and the kill timer keep Shared, and their later posts
// still close the descriptors, with no listener left to call.
PtyProcess::~PtyProcess() {
    if (!m_shared->closed) kill();
    m_shared->beforeClose = nullptr;
    m_shared->onOutput = nullptr;
    m_shared->onExit = nullptr;
}

// Chunks arrive through the main loop, so a caller that listens before returning to it gets the
// output from its beginning.
void PtyProcess::listen(OutputListener onOutput, ExitListener onExit) {
    if (m_shared->closed) return;
    m_shared->onOutput = std::move(onOutput);
    m_shared->onExit = std::move(onExit);
}

void PtyProcess::write(const QByteArray& bytes) {
    if (m_shared->closed || bytes.isEmpty()) return;
    // New bytes go behind those still queued, which keeps the input in order.
    m_pending.append(bytes);
    flushWrites();
}

// Writes until the queue is empty or the pty is full. On EAGAIN the rest stays queued and the
// notifier calls this again when the master can take more.
void PtyProcess::flushWrites() {
    if (m_shared->closed) {
        m_pending.clear();
        return;
    }
    while (!m_pending.isEmpty()) {
        const ssize_t put = ::write(m_shared->master, m_pending.constData(), static_cast<size_t>(m_pending.size()));
        if (put > 0) {
            m_pending.remove(0, put);
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && errno == EAGAIN) {
            break;
        } else {
            m_pending.clear();  // the terminal is gone
        }
    }
    // Disabled, not deleted: this may run inside the notifier's own signal.
    if (m_pending.isEmpty()) {
        if (m_writable) m_writable->setEnabled(false);
    } else if (!m_writable) {
        m_writable = std::make_unique<QSocketNotifier>(m_shared->master, QSocketNotifier::Write);
        // The notifier is its own context object, so the connection ends with it.
        QObject::connect(m_writable.get(), &QSocketNotifier::activated, m_writable.get(), [this] { flushWrites(); });
    } else {
        m_writable->setEnabled(true);
    }
}

void PtyProcess::resize(int columns, int rows) {
    if (m_shared->closed) return;
    const QSize size = clampedSize(columns, rows);
    winsize window{};
    window.ws_col = static_cast<unsigned short>(size.width());
    window.ws_row = static_cast<unsigned short>(size.height());
    ::ioctl(m_shared->master, TIOCSWINSZ, &window);
}

void PtyProcess::kill() {
    if (m_shared->closed || m_shared->killing) return;
    m_shared->killing = true;
    {
        // Held across the check and the signal, so the waiter cannot reap the child in between.
        const std::lock_guard lock(m_shared->mutex);
        if (!m_shared->childExited) ::kill(m_shared->pid, SIGHUP);
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Tied to the application and holding Shared, not this, so the second step still comes after
    // the PtyProcess is destroyed.
    QTimer::singleShot(kKillGrace, app, [shared = m_shared] {
        const std::lock_guard lock(shared->mutex);
        // A negative pid addresses the process group; the child's setsid made its group id equal
        // to its pid.
        if (!shared->childExited) ::kill(-shared->pid, SIGKILL);
    });
}

pid_t PtyProcess::processId() const {
    return m_shared->pid;
}

bool PtyProcess::exited() const {
    return m_shared->closed;
}

QSize PtyProcess::size() const {
    if (m_shared->closed) return {};
    winsize window{};
    if (::ioctl(m_shared->master, TIOCGWINSZ, &window) != 0) return {};
    return {window.ws_col, window.ws_row};
}

TerminalBackendFactory ptyBackendFactory() {
    return [](int columns, int rows) -> std::unique_ptr<TerminalBackend> {
        const TerminalShell shell = defaultShell();
        return PtyProcess::start(shell.program, shell.arguments, columns, rows, defaultTerminalDirectory());
    };
}

bool ptySupported() {
    // Checks only that the device opens; start() can still fail later.
    const int fd = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace vorblen
