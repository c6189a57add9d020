// Runs one command of the host chat's command tool to its end in a non-interactive shell of its
// own and gives back its exit code and its output. Not the side pane's terminal: nothing is typed.
//
// PowerShell gets the command inside a wrapper script, UTF-16LE and base64 on its command line, so
// that every stream of the command comes back as text; its serialized error records are turned
// back into lines. Bash gets the command as the one argument of -c, with no profile and no rc
// file. Either way stdout and stderr share one pipe, so their order is kept, and the child leads a
// process group of its own: a command over its time limit is ended with everything it started.
// The output kept is bounded: the first and the last 512 KiB, with a line saying how much was
// left out between them. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "app/core/app_scope.h"
#include "app/host/terminal/terminal_shell.h"

namespace vorblen {

struct CommandResult {
    int exitCode = 0;
    QString output;
    bool operator==(const CommandResult&) const = default;
};

inline constexpr std::chrono::milliseconds kCommandTimeout{120'000};
// How much of a long output is kept at each end.
inline constexpr qsizetype kCommandOutputKept = 512 * 1024;

// The wrapper around a PowerShell command.
QString powerShellScript(const QString& command);
// The arguments PowerShell gets for the command.
QStringList powerShellArguments(const QString& command);

// Runs it in `shell` (defaultShell() when none); the folder is workingDirectory or
// defaultTerminalDirectory(). ProcessStartError when the shell cannot be started. Over the limit:
// -1 and the output so far followed by "\n[timed out after N s]".
QCoro::Task<CommandResult> runPowerShell(QString command, std::optional<QString> workingDirectory = std::nullopt,
                                         std::chrono::milliseconds timeout = kCommandTimeout,
                                         std::optional<TerminalShell> shell = std::nullopt);

// Ends the process group that the process leads, then the process.
void killProcessTree(qint64 pid);

// PowerShell's serialized error records ("#< CLIXML", "<Objs ...>") back into their text.
QString stripClixml(const QString& text);
// The text of one serialized element: "_xHHHH_" escapes and the XML entities decoded.
QString _xmlText(const QString& text);

using CommandRunner =
    std::function<QCoro::Task<CommandResult>(QString command, std::optional<QString> workingDirectory)>;

inline const Provider<CommandRunner> commandRunnerProvider{
    "commandRunner", [](AppScope&) {
        return std::make_shared<CommandRunner>([](QString command, std::optional<QString> folder) {
            return runPowerShell(std::move(command), std::move(folder));
        });
    }};

}  // namespace vorblen
