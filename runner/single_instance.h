// One running instance per executable path and session. The instance name is "Vorblen-" and the
// decimal FNV-1a 64 hash of the lower-cased canonical executable path, so two installed copies
// run side by side and two spellings of one path that differ only in case are one instance.
//
// A lock file is the mutex; a local socket beside it carries activation: a second start sends
// one line, "show " and its hash, and exits. Both live in a folder only this user can enter:
// $XDG_RUNTIME_DIR, else "vorblen-" and the user id in the temporary folder, created 0700 and
// checked to be ours. A lock or socket left by a crash is taken over. Anything on the socket but
// one well-formed line is dropped unheard.
//
// acquire() runs before the application object exists; listen() after it. Main thread.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace vorblen::runner {

uint64_t executablePathHash(const QString& path);
// The running program, links resolved.
QString canonicalExecutablePath();
QString instanceName(uint64_t hash);

// Where the lock and the socket live; none when no folder of ours can be had (the program then
// runs without the single-instance rule).
std::optional<QString> instanceFolder();
// The check behind it, for one candidate: a real directory (not a link) owned by this user that
// no one else may enter.
bool isPrivateFolder(const QString& path);

// "--autostart" anywhere in the arguments joined by spaces, as a plain substring.
bool isAutostartLaunch(const QStringList& args);
// The arguments for the application: "--autostart" appended for a launch at login when no
// argument is exactly that.
QStringList engineArguments(QStringList args, bool launchedAtLogin);

// The line a second start sends; at most kActivationLineLimit bytes with its line feed.
inline constexpr int kActivationLineLimit = 64;
QByteArray activationLine(uint64_t hash);
// The hash of a well-formed line ("show ", decimal digits without sign or leading zeros, "\n").
std::optional<uint64_t> parseActivationLine(const QByteArray& line);

// Sends the line to the instance listening at the socket path; false when nobody took it.
bool sendActivation(const QString& socketPath, uint64_t hash);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        first,      // we hold the lock
        running,    // another instance holds it; it was asked to show itself if we were to notify
        unguarded,  // the lock could not be used: run without the rule
    };

    SingleInstance(QString folder, uint64_t hash, QObject* parent = nullptr);
    ~SingleInstance() override;

    Outcome acquire(bool notify);
    // Listens for activations, replacing a socket left behind; only after acquire() answered
    // first and once the application object exists.
    bool listen();

    QString lockPath() const;
    QString socketPath() const;

Q_SIGNALS:
    // A well-formed activation line arrived, with the hash it carried.
    void activationRequested(uint64_t hash);

private:
    void accept();
    void read(QLocalSocket* socket);

    QString m_folder;
    uint64_t m_hash;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};

}  // namespace vorblen::runner
