/*
 * Keeps one instance running per folder and hash, and lets a later launch ask that instance to
 * show itself. The hash names both a lock file and a local socket: acquire() decides by the lock
 * who is first, and the first one then calls listen(). A later launch connects and writes a single
 * "show <hash>" line, which passes through accept(), read() and parseActivationLine() and comes
 * out as the activationRequested signal. The lock must be held before listening, because listen()
 * may remove a socket it finds in its way.
 */
#include "runner/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// The threshold is warning, so the qCInfo lines in this file appear only when logging rules turn
// them on.
Q_LOGGING_CATEGORY(lcInstance, "vorblen.runner.instance", QtWarningMsg)

namespace vorblen::runner {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
const QByteArray kShowPrefix = QByteArrayLiteral("show ");
// How long a client may take to say its line, and how many may talk at once.
constexpr std::chrono::seconds kClientDeadline{2};
constexpr int kMaxClients = 8;
// The unfinished line is kept as a property of its socket, so it disappears together with the
// client.
constexpr char kBufferProperty[] = "activationBuffer";

}  // namespace

// 64-bit FNV-1a over the lowercased path, so spellings that differ only in case share one hash.
// 'A' becomes 'a' (0x0061) and feeds the bytes 0x61 and 0x00; the zero byte still counts, because
// the multiplication follows it. The product wraps modulo 2^64. Other launches must compute the
// same value, so any change here separates them from a running instance.
uint64_t executablePathHash(const QString& path) {
    uint64_t hash = kFnvOffsetBasis;
    for (const QChar unit : path.toLower()) {
        // UTF-16 little endian: the low byte of each unit first.
        const char16_t value = unit.unicode();
        for (const auto byte : {static_cast<uint8_t>(value & 0xff), static_cast<uint8_t>(value >> 8)}) {
            hash ^= byte;
            hash *= kFnvPrime;
        }
    }
    return hash;
}

QString canonicalExecutablePath() {
    // Following the link to the real file gives a launch through a symlink the same path, and so
    // the same hash.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString instanceName(uint64_t hash) {
    return QStringLiteral("Vorblen-") + QString::number(hash);
}

bool isPrivateFolder(const QString& path) {
    struct stat info {};
    // lstat does not follow a symlink, so a link is refused even when it points to a private
    // folder. For the mode, 0700 & 077 is 0 and passes, while 0750 & 077 leaves 050 and fails.
    if (lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

std::optional<QString> instanceFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime)) return runtime;
    // Without a runtime folder of our own, a folder of ours in the shared temporary one: there
    // another user could otherwise take the name first or answer our activations.
    const QString folder = QDir::tempPath() + QStringLiteral("/vorblen-") + QString::number(getuid());
    // An existing folder is no error here, since it is usually our own from an earlier run. Who
    // owns it and who may enter it is settled by the check that follows.
    if (mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        qCWarning(lcInstance, "cannot create %s: %s", qPrintable(folder), strerror(errno));
        return std::nullopt;
    }
    if (!isPrivateFolder(folder)) {
        qCWarning(lcInstance, "%s is not a private folder of this user", qPrintable(folder));
        return std::nullopt;
    }
    return folder;
}

bool isAutostartLaunch(const QStringList& args) {
    // Looks for the text anywhere in the joined arguments, so "--autostart=1" counts as well;
    // engineArguments() below compares whole arguments.
    return args.join(QLatin1Char(' ')).contains(QLatin1String("--autostart"));
}

QStringList engineArguments(QStringList args, bool launchedAtLogin) {
    if (launchedAtLogin && !args.contains(QStringLiteral("--autostart"))) {
        args.append(QStringLiteral("--autostart"));
    }
    return args;
}

QByteArray activationLine(uint64_t hash) {
    return kShowPrefix + QByteArray::number(static_cast<qulonglong>(hash)) + '\n';
}

// Accepts exactly what activationLine() writes, so each hash has one valid spelling: "show 42\n"
// gives 42 and "show 0\n" gives 0, but "show 042\n" is refused.
std::optional<uint64_t> parseActivationLine(const QByteArray& line) {
    if (line.size() > kActivationLineLimit || !line.startsWith(kShowPrefix) || !line.endsWith('\n')) {
        return std::nullopt;
    }
    const QByteArray digits = line.mid(kShowPrefix.size(), line.size() - kShowPrefix.size() - 1);
    if (digits.isEmpty() || (digits.size() > 1 && digits.startsWith('0'))) return std::nullopt;
    // toULongLong would also take a sign or surrounding spaces, so those are ruled out first. What
    // is left for ok to catch is overflow, from 18446744073709551616 upwards.
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    bool ok = false;
    const qulonglong hash = digits.toULongLong(&ok);
    if (!ok) return std::nullopt;
    return static_cast<uint64_t>(hash);
}

bool sendActivation(const QString& socketPath, uint64_t hash) {
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // With >= one byte stays free for the terminating zero, which the zeroed address already
    // contains.
    if (static_cast<size_t>(path.size()) >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool sent = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const QByteArray line = activationLine(hash);
        qsizetype written = 0;
        while (written < line.size()) {
            // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error instead of a SIGPIPE that would end the process.
            const ssize_t n =
                send(fd, line.constData() + written, static_cast<size_t>(line.size() - written), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += n;
        }
        sent = written == line.size();
    }
    close(fd);
    return sent;
}

SingleInstance::SingleInstance(QString folder, uint64_t hash, QObject* parent)
    : QObject(parent), m_folder(std::move(folder)), m_hash(hash) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::lockPath() const {
    return m_folder + QLatin1Char('/') + instanceName(m_hash) + QStringLiteral(".lock");
}

QString SingleInstance::socketPath() const {
    return m_folder + QLatin1Char('/') + instanceName(m_hash);
}

SingleInstance::Outcome SingleInstance::acquire(bool notify) {
    m_lock = std::make_unique<QLockFile>(lockPath());
    // Only a dead owner makes a lock stale: a long-running instance must keep its lock.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        qCInfo(lcInstance, "first instance, lock %s", qPrintable(lockPath()));
        return Outcome::first;
    }
    // This error means that somebody else holds the lock. Other errors, such as a folder that
    // cannot be written, say nothing about a second instance, so the program then runs unguarded.
    // A failed activation is only logged; the result is still running.
    if (m_lock->error() == QLockFile::LockFailedError) {
        if (notify) {
            const bool delivered = sendActivation(socketPath(), m_hash);
            qCInfo(lcInstance, "another instance is running: activation %s", delivered ? "sent" : "not delivered");
        } else {
            qCInfo(lcInstance, "another instance is running: launched at login, not activating it");
        }
        m_lock.reset();
        return Outcome::running;
    }
    qCWarning(lcInstance, "cannot use the lock %s: running without the single-instance rule", qPrintable(lockPath()));
    m_lock.reset();
    return Outcome::unguarded;
}

bool SingleInstance::listen() {
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    if (!m_server->listen(socketPath())) {
        // We hold the lock, so a socket there is a crashed instance's.
        QLocalServer::removeServer(socketPath());
        if (!m_server->listen(socketPath())) {
            qCWarning(lcInstance, "cannot listen at %s: %s", qPrintable(socketPath()),
                      qPrintable(m_server->errorString()));
            return false;
        }
    }
    qCInfo(lcInstance, "listening at %s", qPrintable(socketPath()));
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The new socket is already a child and counts itself: with eight present, the ninth makes
        // 9 > 8 and is dropped.
        if (findChildren<QLocalSocket*>(QString(), Qt::FindDirectChildrenOnly).size() > kMaxClients) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The client may be finished and deleted before the deadline, so the timer holds a pointer
        // that turns null.
        const QPointer<QLocalSocket> guarded = socket;
        QTimer::singleShot(kClientDeadline, this, [guarded] {
            if (guarded) guarded->abort();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // Bytes that came in before the connection above was made may raise no further readyRead,
        // so they are read now.
        if (socket->bytesAvailable() > 0) read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket) {
    QByteArray buffer = socket->property(kBufferProperty).toByteArray();
    // Reads at most one byte past the limit. That bounds the buffer, and a size of limit + 1 is
    // enough to tell that the line is too long.
    buffer += socket->read(kActivationLineLimit + 1 - buffer.size());
    const bool complete = buffer.contains('\n');
    if (!complete && buffer.size() <= kActivationLineLimit && socket->bytesAvailable() == 0) {
        socket->setProperty(kBufferProperty, buffer);
        return;  // the rest of the line is still on its way
    }
    // One line and nothing else, or the client is dropped without an answer.
    const bool alone = complete && buffer.indexOf('\n') == buffer.size() - 1 && socket->bytesAvailable() == 0;
    const auto hash = alone ? parseActivationLine(buffer) : std::nullopt;
    socket->abort();
    socket->deleteLater();
    if (!hash) {
        qCInfo(lcInstance, "activation client dropped");
        return;
    }
    Q_EMIT activationRequested(*hash);
}

}  // namespace vorblen::runner
