// Rates a command the host chat's model asks to run, before the user is asked: the one kind of
// risk the approval card shows, or none. Pure: nothing is run or read.
//
// PowerShell text is read with word, head and segment views of the lower-cased text. Bash text is
// read the way bash would split it first (quotes and backslashes removed, statements split at
// every operator, heads found past assignments and wrapper programs, the texts of substitutions,
// `-c` strings and eval rated too), so that quoting and chaining do not hide a command. What the
// reading cannot resolve to a literal program is at least `unclear`, so it never runs unasked.
#pragma once

#include <QString>
#include <optional>

#include "app/core/chat_tool.h"
#include "app/host/terminal/terminal_shell.h"

namespace vorblen {

std::optional<ToolRisk> commandRisk(const QString& text, ShellKind shell);

}  // namespace vorblen
