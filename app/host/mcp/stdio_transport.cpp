/*
 * Starts a command under a guard process and exchanges JSON messages with it, one per line,
 * through pipes. start() resolves the command and hands out a transport only after the guard has
 * reported success. From then on socket notifiers move the data: queued messages go out as the
 * pipe takes them, output bytes become lines and then objects on a stream, and error output
 * becomes a short diagnostic list. m_closed refuses new sends, while m_ended marks the incoming
 * side as over. Shutdown goes from SIGTERM to SIGKILL for the whole process group, awaited in
 * close() but blocking in the destructor.
 */
#include "app/host/mcp/stdio_transport.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "app/core/async/timeout.h"
#include "app/core/json_value.h"
#include "app/core/text_cut.h"
#include "app/engine/model_process_ownership.h"
#include "app/host/mcp/line_split.h"

namespace vorblen {

namespace {

constexpr int kKeptLines = 12;
// The byte bound below comes to 4 * 301 = 1204. UTF-8 needs at most four bytes a character, so
// that many bytes hold at least 301, one more than is kept, and keep() can still tell that the
// line was long.
constexpr qsizetype kKeptChars = 300;
// Enough bytes of an error line for its first 300 characters, however they are encoded.
constexpr qsizetype kKeptErrorBytes = 4 * (kKeptChars + 1);
// Read per wake-up, so that one chatty server cannot hold the loop.
constexpr qsizetype kReadPerWake = 1 << 20;

QString systemMessage(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// stat() follows links, so a link to a program counts. The regular-file test matters because a
// folder with search permission also passes X_OK.
bool isExecutableFile(const QString& path) {
    const QByteArray local = QFile::encodeName(path);
    struct stat status {};
    return ::stat(local.constData(), &status) == 0 && S_ISREG(status.st_mode) && ::access(local.constData(), X_OK) == 0;
}

// A write to a server that has gone must fail as an error, not end the program.
void ignoreBrokenPipes() {
    // The static initializer runs once, at the first start. The setting holds for the whole
    // process, and a write to a closed pipe then returns EPIPE, which writeQueued() turns into
    // failed sends.
    static const bool ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

}  // namespace

QString defaultMcpGuard() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/vorblen-mcp-guard");
}

std::optional<QString> resolveCommand(const QString& command, const std::map<QString, QString>& environment) {
    if (command.isEmpty()) return std::nullopt;
    if (command.contains(u'/')) {
        const QString path = QFileInfo(command).absoluteFilePath();
        if (isExecutableFile(path)) return path;
        return std::nullopt;
    }
    const auto found = environment.find(QStringLiteral("PATH"));
    if (found == environment.end()) return std::nullopt;
    // The first match wins, and a file that cannot be executed does not stop the search. With PATH
    // "/opt/bin::/usr/bin" and the command "node", it tries /opt/bin/node, skips the empty entry,
    // then tries /usr/bin/node.
    for (const QString& folder : found->second.split(u':')) {
        if (folder.isEmpty()) continue;  // would be the current folder
        const QString path = QFileInfo(folder + u'/' + command).absoluteFilePath();
        if (isExecutableFile(path)) return path;
    }
    return std::nullopt;
}

QCoro::Task<std::unique_ptr<StdioTransport>> StdioTransport::start(QString command, QStringList arguments,
                                                                   std::map<QString, QString> environment,
                                                                   QString workingFolder, QString guard,
                                                                   StdioLimits limits) {
    ignoreBrokenPipes();
    std::map<QString, QString> lookup;
    const QProcessEnvironment ours = QProcessEnvironment::systemEnvironment();
    // The configured variables go in second, so a configured PATH replaces ours for the lookup.
    // This merged map serves only the lookup; the launch gets the configured variables alone.
    for (const QString& name : ours.keys()) lookup[name] = ours.value(name);
    for (const auto& [name, value] : environment) lookup[name] = value;
    const std::optional<QString> resolved = resolveCommand(command, lookup);
    if (!resolved) throw McpError(QStringLiteral("Command not found: ") + command);

    QStringList guardArguments;
    // The guard's own option must stand before "--"; what follows is the server's command line,
    // for example: --cwd /work -- /usr/bin/node server.js --verbose.
    if (!workingFolder.isEmpty()) guardArguments << QStringLiteral("--cwd") << workingFolder;
    guardArguments << QStringLiteral("--") << *resolved << arguments;
    std::unique_ptr<ToolProcess> process;
    try {
        process = launchToolProcess(guard, guardArguments, environment, true);
    } catch (const ProcessStartError& error) {
        throw McpError(QStringLiteral("Cannot start ") + command + QStringLiteral(": ") + error.message());
    }

    // The guard tells whether the server itself started.
    QSocketNotifier notifier(process->status, QSocketNotifier::Read);
    Completer<void> readable;
    QObject::connect(&notifier, &QSocketNotifier::activated, [readable]() mutable { readable.complete(); });
    // A timeout is swallowed here, as the read below decides alone whether the start succeeded.
    try {
        auto waiting = withTimeout(readable.future(), limits.startReport, QStringLiteral("MCP server start"));
        co_await std::move(waiting);
    } catch (const TimeoutError&) {
    }
    notifier.setEnabled(false);
    int error = 0;
    const ssize_t got = ::read(process->status, &error, sizeof error);
    // Only a complete int with the value 0 means success. A complete non-zero value is an errno,
    // so ENOENT gives "No such file or directory"; a shorter read carries no code and gets the
    // fixed text.
    if (got != static_cast<ssize_t>(sizeof error) || error != 0) {
        const QString why =
            got == static_cast<ssize_t>(sizeof error) ? systemMessage(error) : QStringLiteral("it ended before it ran");
        // No transport exists yet whose destructor could clean up, so the guard is killed and
        // reaped here, blocking this thread for at most limits.reap.
        process->process->kill();
        process->process->waitForFinished(static_cast<int>(limits.reap.count()));
        throw McpError(QStringLiteral("Cannot start ") + command + QStringLiteral(": ") + why);
    }
    co_return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(process), limits));
}

StdioTransport::StdioTransport(std::unique_ptr<ToolProcess> process, StdioLimits limits)
    : m_process(std::move(process)), m_limits(limits) {
    m_outNotifier = std::make_unique<QSocketNotifier>(m_process->output, QSocketNotifier::Read);
    QObject::connect(m_outNotifier.get(), &QSocketNotifier::activated, [this] { readOutput(); });
    m_errNotifier = std::make_unique<QSocketNotifier>(m_process->error, QSocketNotifier::Read);
    QObject::connect(m_errNotifier.get(), &QSocketNotifier::activated, [this] { readErrors(); });
    // A pipe with room counts as writable all the time, so an enabled notifier would fire without
    // pause while nothing is queued. writeQueued() enables it only when the pipe is full.
    m_inNotifier = std::make_unique<QSocketNotifier>(m_process->input, QSocketNotifier::Write);
    m_inNotifier->setEnabled(false);
    QObject::connect(m_inNotifier.get(), &QSocketNotifier::activated, [this] { writeQueued(); });
    // An output that a lost descendant still holds open does not keep the connection alive.
    QObject::connect(m_process->process.get(), &QProcess::finished, [this] {
        // The order matters: outputEnded() sets m_ended, after which readOutput() returns at once
        // and output still in the pipe would be lost.
        readOutput();
        outputEnded();
    });
}

StdioTransport::~StdioTransport() {
    QProcess* process = m_process->process.get();
    // waitForFinished() below can emit finished, whose handler would otherwise run on an object
    // that is being destroyed.
    QObject::disconnect(process, nullptr, nullptr, nullptr);
    if (process->state() != QProcess::NotRunning) {
        endTree();
        if (!process->waitForFinished(static_cast<int>(m_limits.reap.count()))) {
            ::kill(static_cast<pid_t>(-process->processId()), SIGKILL);
            process->waitForFinished(static_cast<int>(m_limits.reap.count()));
        }
    }
    failQueued(QStringLiteral("The connection is closed"));
}

qint64 StdioTransport::processIdForTesting() const {
    return m_process->process->processId();
}

Stream<Json> StdioTransport::messages() {
    return m_messages.stream();
}

// Completes when the whole line has been handed to the pipe, which says nothing about the server
// having read it. dump() without an indent escapes newlines inside strings, so the appended one is
// the only one in the message.
QCoro::Task<> StdioTransport::send(Json message) {
    if (m_closed) throw McpError(QStringLiteral("The connection is closed"));
    Outgoing outgoing;
    outgoing.bytes = QByteArray::fromStdString(message.dump());
    outgoing.bytes.append('\n');
    // Taken before the move, because writeQueued() may finish the message and remove it from the
    // queue before the wait below begins.
    const SharedCompleter<void> done = outgoing.done;
    m_queue.push_back(std::move(outgoing));
    // With more than one message queued, an earlier one is still waiting for room in the pipe, and
    // the write notifier will get to this one in its turn.
    if (m_queue.size() == 1) writeQueued();
    auto waiting = done.future();
    co_await std::move(waiting);
}

void StdioTransport::writeQueued() {
    while (!m_queue.empty()) {
        Outgoing& front = m_queue.front();
        const ssize_t wrote = ::write(m_process->input, front.bytes.constData() + front.written,
                                      static_cast<size_t>(front.bytes.size() - front.written));
        // A write may take only part of a message. If the pipe takes 65,536 of 100,000 bytes,
        // written becomes 65,536 and the remaining 34,464 go out from that offset, after a wait if
        // the pipe is full.
        if (wrote >= 0) {
            front.written += wrote;
            if (front.written == front.bytes.size()) {
                // The completer is copied out first, since pop_front() destroys the entry that
                // front refers to.
                SharedCompleter<void> done = front.done;
                m_queue.pop_front();
                done.complete();
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            m_inNotifier->setEnabled(true);
            return;
        }
        failQueued(QStringLiteral("The server stopped: ") + systemMessage(errno));
        return;
    }
    if (m_inNotifier) m_inNotifier->setEnabled(false);
}

void StdioTransport::failQueued(const QString& message) {
    // The queue is emptied before any completer fires, so code that runs in response finds no
    // stale entries.
    auto queued = std::exchange(m_queue, {});
    for (Outgoing& outgoing : queued) outgoing.done.completeError(McpError(message));
    if (m_inNotifier) m_inNotifier->setEnabled(false);
}

void StdioTransport::readOutput() {
    if (m_ended || m_process->output < 0) return;
    char buffer[64 * 1024];
    qsizetype taken = 0;
    // The budget is checked before each read, so a wake-up can exceed it by up to one buffer.
    // Bytes left in the pipe make the notifier fire again.
    while (taken < kReadPerWake) {
        const ssize_t got = ::read(m_process->output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) {
            outputEnded();
            return;
        }
        taken += got;
        bool tooLong = false;
        splitLines(
            QByteArrayView(buffer, got), m_outLines, m_limits.maxLine,
            [this](QByteArrayView line) { outputLine(line); },
            [&tooLong] {
                tooLong = true;
                return false;
            });
        if (m_ended) return;
        if (tooLong) {
            // The server keeps no bound of its own; we do, and drop it.
            m_ended = true;
            m_outLines = LineSplit();
            m_outNotifier->setEnabled(false);
            m_messages.fail(McpError(QStringLiteral("The response is too large")));
            endTree();
            return;
        }
    }
}

void StdioTransport::readErrors() {
    // A disabled notifier means the end of the error output was already seen, so the extra call
    // from outputEnded() does nothing then.
    if (!m_errNotifier || !m_errNotifier->isEnabled()) return;
    char buffer[16 * 1024];
    qsizetype taken = 0;
    while (taken < kReadPerWake) {
        const ssize_t got = ::read(m_process->error, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) {
            m_errNotifier->setEnabled(false);
            if (!m_errLines.pending.isEmpty()) errorLine(std::exchange(m_errLines.pending, QByteArray()));
            return;
        }
        taken += got;
        splitLines(
            QByteArrayView(buffer, got), m_errLines, kKeptErrorBytes, [this](QByteArrayView line) { errorLine(line); },
            [] { return true; });  // the rest of the line is dropped
    }
}

void StdioTransport::outputLine(QByteArrayView line) {
    const QByteArrayView trimmed = line.trimmed();
    if (trimmed.isEmpty()) return;
    // Text that does not parse goes to the diagnostics, an object goes to the stream, and any
    // other JSON value, such as 42, is dropped.
    std::optional<Json> value = parseServerJson(trimmed);
    if (!value) {
        keep(QString::fromUtf8(trimmed).trimmed());
    } else if (value->is_object()) {
        m_messages.add(std::move(*value));
    }
}

void StdioTransport::errorLine(QByteArrayView line) {
    keep(QString::fromUtf8(line));
}

void StdioTransport::keep(QString line) {
    if (line.trimmed().isEmpty()) return;
    if (line.size() > kKeptChars) line = firstChars(line, kKeptChars) + QStringLiteral("…");
    m_diagnostics.push_back(std::move(line));
    while (m_diagnostics.size() > kKeptLines) m_diagnostics.pop_front();
}

void StdioTransport::outputEnded() {
    if (m_ended) return;
    // Set first so that the ending runs once. An unterminated last line is then still delivered,
    // and the error output is collected before the stream closes, so a reader who sees the end
    // finds the diagnostics in place.
    m_ended = true;
    if (m_outNotifier) m_outNotifier->setEnabled(false);
    if (!m_outLines.pending.isEmpty()) outputLine(std::exchange(m_outLines.pending, QByteArray()));
    // What the server wrote to its error output before it went is in the pipe already.
    readErrors();
    m_messages.close();
}

void StdioTransport::endTree() {
    QProcess* process = m_process->process.get();
    // The state check is essential: processId() is 0 once the process is gone, and kill(0, ...)
    // would signal our own process group. SIGTERM goes to the guard alone, not to the group.
    if (process->state() != QProcess::NotRunning) ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
}

QCoro::Task<> StdioTransport::waitForExit(std::chrono::milliseconds limit) {
    QProcess* process = m_process->process.get();
    // An exited process will not emit finished again, so waiting would only run out the limit.
    // Callers check the state afterwards, as this returns in either case.
    if (process->state() == QProcess::NotRunning) co_return;
    auto finishing = qCoro(process, &QProcess::finished, limit);
    co_await std::move(finishing);
}

QCoro::Task<> StdioTransport::close() {
    if (m_closed) co_return;
    m_closed = true;
    // The transport may be destroyed during any wait below, so the token is checked after each one
    // before a member is touched.
    const LivenessToken alive = m_guard.token();
    if (!m_queue.empty()) {
        try {
            // Messages are written in order, so waiting for the last one covers the whole queue. A
            // timeout or a failed write just moves on to failing what is left.
            auto flushing = withTimeout(m_queue.back().done.future(), m_limits.inputClose, QStringLiteral("MCP input"));
            co_await std::move(flushing);
        } catch (...) {
        }
        if (!alive) co_return;
    }
    failQueued(QStringLiteral("The connection is closed"));
    // The notifier goes before the descriptor it watches is closed.
    m_inNotifier.reset();
    m_process->closeInput();
    endTree();
    auto exiting = waitForExit(m_limits.reap);
    co_await std::move(exiting);
    if (!alive) co_return;
    QProcess* process = m_process->process.get();
    // With the default limits this comes after up to 1 s of flushing and 5 s of waiting. The
    // negative id addresses the whole group, and up to 5 s more are allowed for the exit.
    if (process->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(-process->processId()), SIGKILL);
        auto killing = waitForExit(m_limits.reap);
        co_await std::move(killing);
        if (!alive) co_return;
    }
    readOutput();
    outputEnded();
}

}  // namespace vorblen
