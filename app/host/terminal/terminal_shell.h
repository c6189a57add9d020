// Which shell the terminal (and the command runner) starts, and where. PowerShell ("pwsh" found
// on PATH, started with "-NoLogo") when it is installed, else /bin/bash; an argument vector, so
// nothing is quoted for a command line.
#pragma once

#include <QString>
#include <QStringList>

namespace vorblen {

enum class ShellKind { bash, powerShell };

struct TerminalShell {
    QString program;  // an absolute path
    QStringList arguments;
    ShellKind kind = ShellKind::bash;
};

// "pwsh" in the first PATH folder (split at ":", entries trimmed, empty ones skipped) that has it
// as an executable file, else /bin/bash.
TerminalShell defaultShell();
// HOME, else the process's current folder.
QString defaultTerminalDirectory();
// "Bash" or "PowerShell": the first terminal's title; the others add their number.
QString shellTitle(ShellKind kind);

}  // namespace vorblen
