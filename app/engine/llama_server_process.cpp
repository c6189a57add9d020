/*
 * Runs one inference engine as a child process, from launch to kill. A start picks a port, writes
 * a fresh key into a private folder, launches the program and polls it over HTTP until it proves
 * ready; a stop kills it, waits for its exit and removes the folder. Both raise m_generation, so a
 * start that was overtaken sees a changed number and gives up. Exit codes travel through a shared
 * ProcessExit, and callers that stop at the same time share one PendingStop. The object may be
 * destroyed during a wait, so code after one checks a QPointer before touching members.
 */
#include "app/engine/llama_server_process.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/errors.h"
#include "app/core/http_client.h"
#include "app/core/random_token.h"
#include "app/engine/stream_line_reader.h"

namespace vorblen {

using namespace std::chrono_literals;

namespace {

// Fixed by the engine's command line and by the host's slot plan.
constexpr int kMinContext = 2048;
constexpr int kMaxContext = 262144;
// Values we chose for the readiness wait.
constexpr auto kPollInterval = 250ms;
constexpr auto kConnectTimeout = 2s;
constexpr auto kOpenAndAnswerTimeout = 6s;  // 3 s to open, 3 s for the answer
constexpr auto kBodyTimeout = 3s;
constexpr qsizetype kMaxModelsChars = 1'048'576;
// This makes 3,145,728 bytes, so the byte limit never refuses a body that the character limit
// would accept.
constexpr qint64 kMaxProbeBody = 3 * kMaxModelsChars;  // UTF-8 needs at most 3 bytes per UTF-16 unit

const QString kKeyFileName = QStringLiteral("key");
const QString kSlotFolderName = QStringLiteral("slots");

using Json = nlohmann::ordered_json;

// "vorblen-engine" in the runtime folder, else "vorblen-engine-<uid>" in the temporary folder;
// ours, a real folder and closed to others, or the start fails.
QString privateEngineRoot() {
    // An unset and an empty variable are treated alike. The user id in the fallback name keeps
    // users apart in a shared temporary folder.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString root = !runtime.isEmpty()
                             ? QDir(QString::fromLocal8Bit(runtime)).filePath(QStringLiteral("vorblen-engine"))
                             : QDir(QDir::tempPath()).filePath(QStringLiteral("vorblen-engine-%1").arg(::geteuid()));
    const QByteArray path = QFile::encodeName(root);
    // A folder left by an earlier run is fine here; the checks below decide whether it can be
    // used.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        throw StateError(QStringLiteral("Engine folder could not be made"));
    }
    struct stat info {};
    // lstat looks at the path itself, so a symbolic link fails the folder test even if it leads to
    // a folder of ours.
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throw StateError(QStringLiteral("Engine folder is not private"));
    }
    // The mask keeps the bits for group and others: 0755 gives 055 and is tightened to 0700, while
    // 0700 gives 0 and is left alone.
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        throw StateError(QStringLiteral("Engine folder is not private"));
    }
    return root;
}

// Folders of runs whose process is gone: "<pid>-<random>".
void removeDeadRuns(const QString& root) {
    const QDir dir(root);
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        bool numeric = false;
        const qint64 pid = name.section(u'-', 0, 0).toLongLong(&numeric);
        // "1234-abc" gives 1234; a name without a leading number is not ours to delete. This
        // process's own folder is left to removePrivateFolder.
        if (!numeric || pid == ::getpid()) continue;
        // If another program has since been given the same number, the folder stays until a later
        // start finds that number free.
        if (QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid))) continue;
        QDir(dir.filePath(name)).removeRecursively();
    }
}

QString makeRunFolder(const QString& root) {
    const QString folder = QDir(root).filePath(QStringLiteral("%1-%2").arg(::getpid()).arg(randomToken(9)));
    // Unlike for the root, an existing folder is an error here, so a run never shares its folder.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
        throw StateError(QStringLiteral("Engine folder could not be made"));
    }
    return folder;
}

// O_EXCL demands a new file, and mode 0600 keeps it to this user. A short write counts as a
// failure; the caller then removes the whole folder.
void writeKeyFile(const QString& path, const QString& token) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw StateError(QStringLiteral("Engine key could not be written"));
    const QByteArray line = token.toUtf8() + '\n';
    const bool written = ::write(fd, line.constData(), static_cast<size_t>(line.size())) == line.size();
    // close comes first in the condition so that the descriptor is released even when the write
    // failed.
    if (::close(fd) != 0 || !written) throw StateError(QStringLiteral("Engine key could not be written"));
}

struct ProbeReply {
    int status = 0;
    QString body;
};

// One readiness request with its own limits: 6 s until the answer's head, 3 s for the body, which
// must be strict UTF-8. Throws on any failure.
QCoro::Task<ProbeReply> probe(HttpClient* client, QUrl url, QByteArray authorization) {
    HttpRequest request;
    request.url = std::move(url);
    request.connectTimeout = kConnectTimeout;
    if (!authorization.isEmpty()) request.headers.append({"authorization", authorization});
    const auto exchange = client->start(std::move(request));
    QTimer deadline;
    deadline.setSingleShot(true);
    // The timer cannot throw into the coroutine, so it aborts the exchange, which ends the wait
    // below.
    QObject::connect(&deadline, &QTimer::timeout, [exchange] { exchange->abort(); });
    deadline.start(kOpenAndAnswerTimeout);
    const HttpResponseHead head = co_await exchange->head();
    // Starting the timer again drops what was left of the 6 s and gives the body its own 3 s.
    deadline.start(kBodyTimeout);
    const QByteArray body = co_await exchange->readAll(kMaxProbeBody);
    co_return ProbeReply{head.status, decodeStrictUtf8(body)};
}

Json parseJson(const QString& text) {
    // With false as the last argument, bad text gives a discarded value instead of an exception;
    // the is_object checks of the caller then turn it down.
    return Json::parse(text.toStdString(), nullptr, false);
}

// Asks three things in order: health without a key, the model list with the right key, and the
// same list with a wrong key. A wrong answer gives false and a failed request throws;
// waitForEngine treats both as not ready yet.
QCoro::Task<bool> engineAnswers(HttpClient* client, const EngineSession& session) {
    const QUrl healthUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(session.port));
    const QByteArray noAuthorization;
    const ProbeReply health = co_await probe(client, healthUrl, noAuthorization);
    const Json healthBody = parseJson(health.body);
    // The object test must come before value(), which throws on other JSON types. A missing status
    // becomes null and so differs from "ok".
    if (health.status != 200 || !healthBody.is_object() || healthBody.value("status", Json()) != "ok") co_return false;

    const QUrl models(session.baseUrl() + QStringLiteral("/models"));
    const QByteArray bearer = "Bearer " + session.token.toUtf8();
    const ProbeReply listing = co_await probe(client, models, bearer);
    if (listing.status != 200 || listing.body.size() >= kMaxModelsChars) co_return false;
    const Json listed = parseJson(listing.body);
    if (!listed.is_object() || !listed.contains("data") || !listed["data"].is_array()) co_return false;
    // The alias given on the command line must be listed, which ties the answer to this launch's
    // model and not just to some server on the port.
    const std::string alias = session.model.toStdString();
    bool found = false;
    for (const Json& entry : listed["data"]) {
        if (entry.is_object() && entry.contains("id") && entry["id"] == alias) found = true;
    }
    if (!found) co_return false;

    // An engine that took any key would serve every local program: it must refuse a wrong one.
    const QByteArray wrongBearer = "Bearer invalid-" + session.token.toUtf8();
    const ProbeReply refused = co_await probe(client, models, wrongBearer);
    co_return refused.status == 401;
}

}  // namespace

// One stop's result, shared by every caller that asked while it ran.
class LlamaServerProcess::PendingStop : public QObject, public std::enable_shared_from_this<PendingStop> {
    Q_OBJECT
public:
    QCoro::Task<> wait() {
        // The waiter resumes from a queued call, after the stop that finished this may have let
        // go of it: without its own reference the call would be dropped and the waiter never end.
        const std::shared_ptr<PendingStop> keep = shared_from_this();
        if (!m_done) co_await qCoro(this, &PendingStop::finished);
        if (m_error) std::rethrow_exception(m_error);
    }
    // The result is stored before the signal goes out, so a caller that begins to wait later finds
    // m_done set and does not wait for a signal that has passed.
    void finish(std::exception_ptr error) {
        m_done = true;
        m_error = std::move(error);
        Q_EMIT finished();
    }

Q_SIGNALS:
    void finished();

private:
    bool m_done = false;
    std::exception_ptr m_error;
};

// A code that is already known is returned at once, because the signal is sent only one time.
QCoro::Task<int> ProcessExit::wait() {
    if (m_code) co_return *m_code;
    co_return co_await qCoro(this, &ProcessExit::ended);
}

// The first code stays; later calls change nothing and wake nobody.
void ProcessExit::end(int code) {
    if (m_code) return;
    m_code = code;
    Q_EMIT ended(code);
}

// Without a launcher the child is started by launchOwnedProcess and signals go to its process
// group. A launcher passed in makes no such promise, so signals then go to the single process.
// m_ownsGroups is set before the launcher is moved away.
LlamaServerProcess::LlamaServerProcess(LlamaServerLimits limits, ProcessLauncher launcher, QObject* parent)
    : QObject(parent), m_limits(limits), m_ownsGroups(!launcher) {
    if (launcher) {
        m_launcher = std::move(launcher);
        m_ownership = std::make_unique<NoopModelProcessOwnership>();
    } else {
        m_launcher = launchOwnedProcess;
        m_ownership = std::make_unique<LinuxModelProcessGroup>();
    }
}

LlamaServerProcess::~LlamaServerProcess() {
    if (m_process) {
        m_process->disconnect(this);
        // A negative number addresses the whole group. The test for a positive m_pid matters
        // because kill with 0 would hit this program's own group.
        if (!m_exitedFlag && m_pid > 0) ::kill(static_cast<pid_t>(m_ownsGroups ? -m_pid : m_pid), SIGKILL);
        m_process.reset();  // reaps: the kill above makes this quick
    }
    removePrivateFolder();
    // The ownership's destructor ends whatever is left in the groups.
}

qint64 LlamaServerProcess::processIdForTesting() const {
    return m_process ? m_pid : 0;
}

QCoro::Task<EngineSession> LlamaServerProcess::start(int contextSize, QString executable, QString alias,
                                                     QString modelPath, RuntimeTuning tuning,
                                                     std::optional<QString> projectorPath) {
    // The flag covers the whole start, including the cleanup after a failure, so two starts never
    // overlap.
    if (m_starting) throw StateError(QStringLiteral("Engine is already starting"));
    m_starting = true;
    QPointer self = this;
    std::exception_ptr error;
    try {
        EngineSession session = co_await startOwned(contextSize, std::move(executable), std::move(alias),
                                                    std::move(modelPath), std::move(tuning), std::move(projectorPath));
        if (self) m_starting = false;
        co_return session;
    } catch (...) {
        error = std::current_exception();
    }
    if (self) m_starting = false;
    std::rethrow_exception(error);
}

QCoro::Task<EngineSession> LlamaServerProcess::startOwned(int contextSize, QString executable, QString alias,
                                                          QString modelPath, RuntimeTuning tuning,
                                                          std::optional<QString> projectorPath) {
    if (contextSize < kMinContext || contextSize > kMaxContext) {
        throw FormatError(QStringLiteral("Invalid context size"));
    }
    if (!tuning.valid()) throw FormatError(QStringLiteral("Invalid runtime tuning"));
    // A child that exited by itself still counts: stop() must run first to clear its state.
    if (m_process) throw StateError(QStringLiteral("Previous engine must stop first"));
    // For example, this start takes number 5. A stop during the wait raises it to 6, and each
    // later comparison with 5 fails.
    const quint64 generation = ++m_generation;
    const int port = pickFreeLoopbackPort();
    if (m_generation != generation) throw StateError(QStringLiteral("Engine start cancelled"));

    EngineSession session;
    session.port = port;
    session.token = randomToken(32);
    session.model = alias;
    session.vision = projectorPath.has_value();
    session.systemPrompt = tuning.systemPrompt;

    const QString root = privateEngineRoot();
    removeDeadRuns(root);
    // removeDeadRuns skips this process's number, so a folder left by an earlier run of this
    // object is removed here. No engine uses it, since m_process was checked above.
    removePrivateFolder();
    m_privateFolder = makeRunFolder(root);
    QStringList arguments;
    try {
        const QString keyFile = QDir(m_privateFolder).filePath(kKeyFileName);
        // The engine gets the path of the key file, which keeps the key itself out of the argument
        // list that other local programs can read.
        writeKeyFile(keyFile, session.token);
        arguments << QStringLiteral("-m") << modelPath;
        if (projectorPath) arguments << QStringLiteral("--mmproj") << *projectorPath;
        arguments << QStringLiteral("--host") << QStringLiteral("127.0.0.1") << QStringLiteral("--port")
                  << QString::number(port) << QStringLiteral("--alias") << alias << QStringLiteral("--api-key-file")
                  << keyFile << QStringLiteral("--log-disable") << QStringLiteral("--no-webui")
                  << QStringLiteral("--no-warmup") << QStringLiteral("--jinja");
        if (!tuning.embeddings) {
            // Without it the engine refuses to erase a slot's cache (a removed device's).
            const QString slotFolder = QDir(m_privateFolder).filePath(kSlotFolderName);
            if (::mkdir(QFile::encodeName(slotFolder).constData(), 0700) != 0) {
                throw StateError(QStringLiteral("Engine folder could not be made"));
            }
            arguments << QStringLiteral("--slot-save-path") << slotFolder;
        }
        arguments << tuning.serverArguments(contextSize);
        // Launch failures pass unchanged, and leave no child.
        m_process = m_launcher(executable, arguments, QFileInfo(executable).absolutePath());
    } catch (...) {
        removePrivateFolder();
        throw;
    }
    m_pid = m_process->processId();
    m_exitedFlag = false;
    // The handler below holds its own reference, so the exit reaches those who wait for this child
    // even after m_exit was cleared or replaced.
    const auto exit = std::make_shared<ProcessExit>();
    m_exit = exit;
    QProcess* child = m_process.get();
    connect(child, &QProcess::finished, this, [this, child, exit](int code, QProcess::ExitStatus status) {
        // A late notice from an older child must not mark the current one as ended.
        if (m_process.get() == child) m_exitedFlag = true;
        // A child ended by a signal is reported the way a shell does it: code 9 becomes 137.
        exit->end(status == QProcess::CrashExit ? 128 + code : code);
    });

    QPointer self = this;
    std::exception_ptr error;
    try {
        if (m_generation != generation) throw StateError(QStringLiteral("Engine start cancelled"));
        // Done inside the try, so that a failure here also leads to the cleanup and the child does
        // not stay behind.
        m_ownership->attach(m_pid);
        // Named first: GCC 12 frees a capturing lambda inside a co_await statement twice (see
        // app/core/async/completer.h).
        std::function<bool()> alive = [self, exit, generation] {
            return self && self->m_exit == exit && !self->m_exitedFlag && self->m_generation == generation;
        };
        auto waiting = waitForEngine(session, std::move(alive), m_limits.ready);
        co_await std::move(waiting);
        // Checked again because the child may have ended, or a stop may have begun, between the
        // last check in waitForEngine and this line.
        if (self && m_exit == exit && !m_exitedFlag && m_generation == generation) co_return session;
        throw StateError(QStringLiteral("Engine exited"));
    } catch (...) {
        // A catch block may not contain co_await, so the error is kept and the cleanup follows
        // after it.
        error = std::current_exception();
    }
    // If a stop is under way, perhaps the one that cancelled this start, let it finish first. Its
    // error is dropped because the caller should get the reason the start failed.
    if (self && m_stopping) {
        try {
            co_await m_stopping->wait();
        } catch (...) {
        }
    }
    // When that stop succeeded, m_exit is already empty and nothing is left to do. Otherwise the
    // child is still ours and must be stopped here.
    if (self && m_exit == exit) {
        try {
            co_await stop();
        } catch (...) {
        }
    }
    std::rethrow_exception(error);
}

QCoro::Task<> LlamaServerProcess::stop() {
    // Raised before anything else, even by a caller that only joins a running stop, so a start in
    // progress is cancelled at once.
    ++m_generation;
    if (m_stopping) {
        const auto pending = m_stopping;
        co_await pending->wait();
        co_return;
    }
    const auto pending = std::make_shared<PendingStop>();
    m_stopping = pending;
    QPointer self = this;
    std::exception_ptr error;
    try {
        co_await stopOwned();
    } catch (...) {
        error = std::current_exception();
    }
    // Cleared before finish() wakes the others, so that one of them can begin a new stop instead
    // of joining this ended one. finish() runs even if this object is gone, or they would wait for
    // ever.
    if (self && m_stopping == pending) m_stopping.reset();
    pending->finish(error);
    if (error) std::rethrow_exception(error);
}

// Can be called again at any time: without a process it only closes the ownership and removes the
// folder. After an error m_process is kept, so a new start is refused and another stop can try
// again.
QCoro::Task<> LlamaServerProcess::stopOwned() {
    if (!m_process) {
        m_ownership->close();
        removePrivateFolder();
        co_return;
    }
    const auto exit = m_exit;
    if (!m_exitedFlag) {
        const pid_t target = static_cast<pid_t>(m_ownsGroups ? -m_pid : m_pid);
        // A child that ended a moment ago may be reaped with its notice still queued: take it now.
        if (m_pid <= 0 || (::kill(target, SIGKILL) != 0 && !m_process->waitForFinished(0))) {
            throw StateError(QStringLiteral("Engine could not be stopped"));
        }
    }
    // Taking the exit notice above may already have run the handler. Its signal would then be
    // past, and waiting for it would last until the time limit.
    if (!exit->hasEnded()) {
        QPointer self = this;
        const auto ended = co_await qCoro(exit.get(), &ProcessExit::ended, m_limits.stop);
        // The destructor has already killed the child and removed the folder, so no member may be
        // touched.
        if (!self) co_return;
        if (!ended && !exit->hasEnded()) throw TimeoutError(QStringLiteral("Engine did not stop in time"));
    }
    m_ownership->close();
    if (m_process) {
        m_process->disconnect(this);
        // Not deleted here: this may run inside the process's own finished signal.
        m_process.release()->deleteLater();
    }
    m_exit.reset();
    m_exitedFlag = false;
    m_pid = 0;
    removePrivateFolder();
}

void LlamaServerProcess::removePrivateFolder() {
    if (m_privateFolder.isEmpty()) return;
    QDir(m_privateFolder).removeRecursively();
    // The empty path makes a second call do nothing.
    m_privateFolder.clear();
}

// Asks again and again until the engine is ready, has gone, or the limit is reached. The limit is
// checked between rounds only, so a round that began in time may end after it.
QCoro::Task<> waitForEngine(EngineSession session, std::function<bool()> alive, std::chrono::milliseconds limit) {
    HttpClient client(HttpClientOptions{.connectTimeout = kConnectTimeout, .caFile = {}, .pinnedAddresses = {}});
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Tested before the clock, so an engine that died is reported as exited and not as late.
        if (!alive()) throw StateError(QStringLiteral("Engine exited before ready"));
        if (std::chrono::milliseconds(clock.elapsed()) >= limit)
            throw TimeoutError(QStringLiteral("Engine was not ready in time"));
        bool ready = false;
        try {
            ready = co_await engineAnswers(&client, session);
        } catch (...) {
            ready = false;  // not yet: refused, timed out, bad JSON, ...
        }
        // The engine may have ended while it was being asked; the next round then throws.
        if (ready && alive()) co_return;
        co_await QCoro::sleepFor(kPollInterval);
    }
}

// The parameter holds a reference until the stop is over, so the server outlives it even if the
// caller lets go.
QCoro::Task<> stopServer(std::shared_ptr<OwnedModelServer> server) {
    auto stopping = server->stop();
    co_await std::move(stopping);
}

// Port 0 lets the system choose a free port. The listener is closed before the return because the
// engine must bind that port itself.
int pickFreeLoopbackPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        throw SocketError(QStringLiteral("No free loopback port"));
    }
    const int port = server.serverPort();
    server.close();
    return port;
}

}  // namespace vorblen

#include "llama_server_process.moc"
