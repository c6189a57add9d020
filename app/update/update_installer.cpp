/*
 * Hands an update over to a shell script that carries on after this process. startInstall writes
 * the script from the program's resources into the work folder and then launches it with all it
 * needs as arguments. The order matters, because the launch only builds the script's path and does
 * not check that the file is there. Trouble up to the launch is thrown as an exception; how the
 * script itself fares is not reported back here.
 */
#include "app/update/update_installer.h"

#include <QFile>
#include <QSaveFile>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/core/errors.h"
#include "app/update/update_folder.h"

extern char** environ;

namespace vorblen {

namespace {

// Absolute paths: the script must not depend on what PATH the program was started with.
constexpr const char* kSetsid = "/usr/bin/setsid";
constexpr const char* kBash = "/bin/bash";

QString scriptPathIn(const QString& workDir) {
    return workDir + QStringLiteral("/apply-update.sh");
}

}  // namespace

QByteArray installScript() {
    QFile resource(QStringLiteral(":/update/apply-update.sh"));
    if (!resource.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("the install script is missing"));
    return resource.readAll();
}

// Writes, syncs and removes a real file instead of reading permission bits, so a read-only mount
// or a full disk counts as not writable too. The process id in the name keeps two running programs
// apart.
bool canWriteInstallDir(const QString& installDir) {
    const QByteArray probe =
        QFile::encodeName(installDir + QStringLiteral("/.update-probe-") + QString::number(::getpid()));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
    // Each result is stored first, so that the file is closed and removed even when the write
    // failed; one chained && would skip those steps.
    const bool closed = ::close(fd) == 0;
    const bool removed = ::unlink(probe.constData()) == 0;
    return written && closed && removed;
}

void writeInstallScript(const InstallRequest& request) {
    ensureUpdateFolder(request.workDir);
    const QString scriptPath = scriptPathIn(request.workDir);
    // Beside the target and renamed over it: never half a script, never through a planted link.
    QSaveFile script(scriptPath);
    // Without this, QSaveFile could write straight into the target where it cannot create its
    // temporary file.
    script.setDirectWriteFallback(false);
    if (!script.open(QIODevice::WriteOnly) || script.write(installScript()) < 0 || !script.commit()) {
        throw StateError(QStringLiteral("cannot write the install script: ") + script.errorString());
    }
}

void launchInstallScript(const InstallRequest& request) {
    const QString scriptPath = scriptPathIn(request.workDir);
    // Each value is a word of its own and no shell splits them, so a path like "/opt/my app" needs
    // no quoting. Bash gets the script as an argument, so the file needs no execute bit.
    std::vector<std::string> words = {
        kSetsid,      "-f",
        kBash,        QFile::encodeName(scriptPath).toStdString(),
        "--wait-pid", std::to_string(request.waitPid),
        "--zip",      QFile::encodeName(request.archive).toStdString(),
        "--target",   QFile::encodeName(request.installDir).toStdString(),
        "--work",     QFile::encodeName(request.workDir).toStdString(),
        "--exe",      QFile::encodeName(request.executable).toStdString(),
        "--sha256",   request.sha256.toStdString(),
    };
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must not change or go away before the
    // spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Default signal handling and nothing blocked: the script must not inherit our set-up.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags the mask and the default set above are ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, kSetsid, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number instead of setting errno.
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "cannot start the installer");
    // setsid -f forks the script into a new session and returns at once; the script is then
    // nobody's child but init's and outlives us.
    int status = 0;
    // Also reaps setsid, so no zombie stays behind; a wait broken by a signal is repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot start the installer");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw StateError(QStringLiteral("the installer did not start"));
    }
}

void startInstall(const InstallRequest& request) {
    writeInstallScript(request);
    launchInstallScript(request);
}

}  // namespace vorblen
