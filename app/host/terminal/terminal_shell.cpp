/*
 * Chooses, from the PATH and HOME variables as they stand at each call, the program a terminal
 * starts and its folder, and maps a shell's kind to a title.
 */
#include "app/host/terminal/terminal_shell.h"

#include <QDir>
#include <QFileInfo>

namespace vorblen {

TerminalShell defaultShell() {
    const QString path = qEnvironmentVariable("PATH");
    for (const QString& entry : path.split(QLatin1Char(':'))) {
        const QString folder = entry.trimmed();
        if (folder.isEmpty()) continue;
        const QFileInfo candidate(QDir(folder).filePath(QStringLiteral("pwsh")));
        // The isFile() test passes over a folder named "pwsh", since folders commonly carry the
        // execute permission too.
        if (candidate.isFile() && candidate.isExecutable()) {
            return {candidate.absoluteFilePath(), {QStringLiteral("-NoLogo")}, ShellKind::powerShell};
        }
    }
    return {QStringLiteral("/bin/bash"), {}, ShellKind::bash};
}

QString defaultTerminalDirectory() {
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QDir::currentPath() : home;
}

QString shellTitle(ShellKind kind) {
    return kind == ShellKind::powerShell ? QStringLiteral("PowerShell") : QStringLiteral("Bash");
}

}  // namespace vorblen
