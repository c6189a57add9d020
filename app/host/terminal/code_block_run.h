// How a chat's code block is typed into a terminal session of the shell in use. Bash runs
// "bash", "sh" and "shell" blocks, PowerShell "powershell", "pwsh", "ps1" and "ps"; batch blocks
// never run (there is no cmd.exe). One line is typed as it is; more go through a script file in
// the per-user run-scripts folder, which the typed line reads whole, deletes and runs in the
// session itself. Pure functions.
#pragma once

#include <QByteArray>
#include <QString>

#include "app/host/terminal/terminal_shell.h"

namespace vorblen {

// The tag trimmed and lower-cased is one of the shell's own.
bool isRunnableLanguage(const QString& language, ShellKind shell);
// "block-N.sh" or "block-N.ps1".
QString runScriptName(int number, ShellKind shell);
// Bash: the code as UTF-8 with a final line feed; PowerShell: the byte-order mark and the code.
QByteArray runScriptText(const QString& code, ShellKind shell);
// The line typed for a script file (without the Enter).
QString runBlockCommand(const QString& path, ShellKind shell);
// A PowerShell literal string: in single quotes, each single quote doubled.
QString powerShellQuoted(const QString& text);
// A bash word: in single quotes, each single quote as '\''.
QString bashQuoted(const QString& text);

}  // namespace vorblen
