// The two dialogs of the MCP servers page: one server added or edited (a local command or an
// address), and a pasted JSON server list read into servers. Both only build McpServer values
// and close with them; the page hands them to the host chat. Main thread.
#pragma once

#include <QCoroTask>
#include <QFont>
#include <optional>
#include <vector>

#include "app/chat/mcp_server.h"
#include "app/core/pickers.h"

class QWidget;

namespace vorblen {

struct AppTheme;
struct TextStyle;

// The style's font in the monospace families commands and addresses are shown in.
QFont mcpMonoFont(const AppTheme& theme, const TextStyle& style);

// A new server (none given) or the edited one, or none when cancelled.
QCoro::Task<std::optional<McpServer>> showMcpServerDialog(QWidget* context, std::optional<McpServer> server,
                                                          Pickers pickers);
// A non-empty list, or none when cancelled.
QCoro::Task<std::optional<std::vector<McpServer>>> showMcpImportDialog(QWidget* context);

}  // namespace vorblen
