/*
 * Starts helper programs as leaders of their own process groups and later kills whole groups, so
 * that whatever a helper started and left in its group ends with it. A modifier run in the child
 * before exec sets up the group and a death signal, which ends the child when its parent goes. The
 * group owner takes the pid of a launched child, checks that it leads its group and holds a
 * descriptor on that exact process. Before a kill it asks that descriptor whether the number can
 * still mean the same group.
 */
#include "app/engine/model_process_ownership.h"

#include <QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorblen {

namespace {

// The descriptor stands for the process itself, not for its number, so it stays correct even when
// the pid is given to another process. Returns -1 on failure.
int openPidFd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd becomes readable when its process ends, even before it is reaped. The timeout of 0 makes
// this a question, not a wait.
bool leaderEnded(int pidFd) {
    pollfd entry{pidFd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// The process of that pid, if any, is a zombie child of ours: the ended leader not yet reaped.
bool isOurZombie(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    // The program name stands in parentheses and may itself hold spaces or a ")", so the text is
    // cut after the last one. "12 (a b) Z 77 ..." gives "Z" and "77", the state and the parent's
    // pid.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 && fields[0] == "Z" && fields[1].toLongLong() == ::getpid();
}

// Whether a kill of the group may still hit only what we started.
bool groupStillOurs(pid_t group, int leaderFd) {
    // A running leader keeps its pid, and with it the group's id, from being given to anyone else.
    if (!leaderEnded(leaderFd)) return true;
    // The leader ended: a live process with its pid now is a newcomer, and so is its group.
    return ::kill(group, 0) != 0 || isOurZombie(group);
}

}  // namespace

// Blocks until the program runs or has failed to; a failure is thrown with QProcess's own text.
// Both outputs go to the null device, so a talkative child neither fills a pipe nor grows our
// memory.
std::unique_ptr<QProcess> launchOwnedProcess(const QString& executable, const QStringList& arguments,
                                             const QString& workingFolder) {
    auto process = prepareOwnedProcess(executable, arguments, workingFolder);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!process->waitForStarted(-1)) {
        throw ProcessStartError(process->errorString());
    }
    return process;
}

// Sets everything up but does not start, and leaves both outputs as pipes, which runOwnedProcess
// reads.
std::unique_ptr<QProcess> prepareOwnedProcess(const QString& executable, const QStringList& arguments,
                                              const QString& workingFolder) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(executable);
    process->setArguments(arguments);
    process->setWorkingDirectory(workingFolder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString libraries = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
    const QString ownFolder = QFileInfo(executable).absolutePath();
    // The program's own folder comes last, so paths already set win: "/a" becomes "/a:/opt/x" for
    // a program in /opt/x. With nothing set no colon is written, because the loader takes an empty
    // entry as the current folder.
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                       libraries.isEmpty() ? ownFolder : ownFolder + u':' + libraries);
    process->setProcessEnvironment(environment);
    process->setStandardInputFile(QProcess::nullDevice());
    // Read before the fork, so the child can compare it with its parent. The setpgid below gives
    // the child a group with its own pid as id, which attach requires.
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process->setChildProcessModifier([parent] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // we died before the death signal was armed
    });
    return process;
}

namespace {

// A pipe for a child: both ends close-on-exec; the child's end moved to 10 or above, so that the
// child's dup2 onto 0 to 3 never overwrites another end it still needs.
std::pair<int, int> childPipe(bool childReads) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw ProcessStartError(QString::fromLocal8Bit(std::strerror(errno)));
    int& childEnd = childReads ? ends[0] : ends[1];
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 10 up.
    const int moved = ::fcntl(childEnd, F_DUPFD_CLOEXEC, 10);
    ::close(childEnd);
    childEnd = moved;
    // Only our end is made non-blocking. Each end of a pipe has its own flags, so the child still
    // gets ordinary blocking input and output.
    const int ours = childReads ? ends[1] : ends[0];
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
    return {ours, childEnd};
}

// Sets the descriptor to -1, so a second call does nothing and can't close a number that has been
// reused since.
void closeEnd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ToolProcess::~ToolProcess() {
    closeEnd(input);
    closeEnd(output);
    closeEnd(error);
    closeEnd(status);
}

// The child reads end of input once this end is closed and it has taken what was already written.
void ToolProcess::closeInput() {
    closeEnd(input);
}

std::unique_ptr<ToolProcess> launchToolProcess(const QString& executable, const QStringList& arguments,
                                               const std::map<QString, QString>& extraEnvironment, bool statusPipe) {
    auto tool = std::make_unique<ToolProcess>();
    // Collected as they are made, so a failure halfway closes just those that exist. Our own ends
    // are closed by the destructor of `tool`.
    std::vector<int> childEnds;
    const auto closeChildEnds = [&childEnds] {
        for (int& fd : childEnds) closeEnd(fd);
    };
    int childIn = -1, childOut = -1, childErr = -1, childStatus = -1;
    try {
        std::tie(tool->input, childIn) = childPipe(true);
        childEnds.push_back(childIn);
        std::tie(tool->output, childOut) = childPipe(false);
        childEnds.push_back(childOut);
        std::tie(tool->error, childErr) = childPipe(false);
        childEnds.push_back(childErr);
        if (statusPipe) {
            std::tie(tool->status, childStatus) = childPipe(false);
            childEnds.push_back(childStatus);
        }
    } catch (...) {
        closeChildEnds();
        throw;
    }
    tool->process = std::make_unique<QProcess>();
    QProcess& process = *tool->process;
    process.setProgram(executable);
    process.setArguments(arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : extraEnvironment) environment.insert(name, value);
    process.setProcessEnvironment(environment);
    // Qt leaves the descriptors alone; the modifier puts the pipes in their place.
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process.setChildProcessModifier([parent, childIn, childOut, childErr, childStatus] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // we died before the death signal was armed
        ::dup2(childIn, STDIN_FILENO);
        ::dup2(childOut, STDOUT_FILENO);
        ::dup2(childErr, STDERR_FILENO);
        // The copy made by dup2 stays open across exec, while the original closes by itself.
        // Without a status pipe, descriptor 3 is left alone.
        if (childStatus >= 0) ::dup2(childStatus, 3);
    });
    process.start();
    const bool started = process.waitForStarted(-1);
    // Only after the start, since the child inherits these ends at the fork. Kept open here, the
    // output pipes would never report their end when the child exits.
    closeChildEnds();
    if (!started) throw ProcessStartError(process.errorString());
    return tool;
}

// Gives nothing both when the program can't be started and when it runs past the limit; an exit
// with an error code is still a finished run.
QCoro::Task<std::optional<FinishedRun>> runOwnedProcess(QString executable, QStringList arguments,
                                                        std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds kReapLimit{5'000};
    std::unique_ptr<QProcess> process;
    try {
        process = prepareOwnedProcess(executable, arguments, QFileInfo(executable).absolutePath());
        process->start();
        if (!process->waitForStarted(-1)) co_return std::nullopt;  // missing, not executable, ...
    } catch (...) {
        co_return std::nullopt;
    }
    // Noted while the process runs, because a finished QProcess reports 0, and a kill of 0 would
    // hit our own group.
    const qint64 pid = process->processId();
    auto finishing = qCoro(process.get(), &QProcess::finished, limit);
    const auto ended = co_await std::move(finishing);
    // No result means that the limit passed. The whole group is killed, then the QProcess is given
    // time to collect its child before it is destroyed.
    if (!ended) {
        ::kill(static_cast<pid_t>(-pid), SIGKILL);
        // How long a killed run may take to be reaped before its QProcess gives up on it.
        auto reaping = qCoro(process.get(), &QProcess::finished, kReapLimit);
        co_await std::move(reaping);
        co_return std::nullopt;
    }
    co_return FinishedRun{std::get<0>(*ended), std::get<1>(*ended) == QProcess::NormalExit,
                          process->readAllStandardOutput(), process->readAllStandardError()};
}

// Kills like close() but ignores a refusal, since a destructor has no way to report it.
LinuxModelProcessGroup::~LinuxModelProcessGroup() {
    for (const Group& group : m_groups) {
        if (groupStillOurs(static_cast<pid_t>(group.id), group.leaderFd)) {
            ::kill(static_cast<pid_t>(-group.id), SIGKILL);
        }
        ::close(group.leaderFd);
    }
}

void LinuxModelProcessGroup::attach(qint64 pid) {
    const auto id = static_cast<pid_t>(pid);
    // Later kills go to the negative pid, so the process must lead a group of that number. Zero is
    // refused first, because getpgid(0) asks about the caller itself.
    if (pid <= 0 || ::getpgid(id) != id) {
        throw StateError(QStringLiteral("Could not attach owned model process"));
    }
    const int fd = openPidFd(id);
    if (fd < 0) throw StateError(QStringLiteral("Could not attach owned model process"));
    m_groups.push_back({pid, fd});
}

void LinuxModelProcessGroup::close() {
    bool refused = false;
    for (const Group& group : m_groups) {
        const auto id = static_cast<pid_t>(group.id);
        // A refusal is only noted, so the remaining groups are still killed and their descriptors
        // closed. ESRCH means that nobody is left in the group, which is the aim.
        if (groupStillOurs(id, group.leaderFd) && ::kill(-id, SIGKILL) != 0 && errno != ESRCH) refused = true;
        ::close(group.leaderFd);
    }
    // Cleared before the throw, so another close() finds nothing to do and no descriptor is closed
    // twice.
    m_groups.clear();
    if (refused) throw StateError(QStringLiteral("Could not close owned process job"));
}

std::vector<qint64> LinuxModelProcessGroup::groupsForTesting() const {
    std::vector<qint64> ids;
    for (const Group& group : m_groups) ids.push_back(group.id);
    return ids;
}

}  // namespace vorblen
