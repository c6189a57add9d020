// The host chat's MCP servers: the description, "Add server" and "Paste JSON config", the
// many-tools banner, the empty state, and one card per server with its connection state, its
// switch, its menu and its tools with their modes. A view over the host chat's published state
// that calls McpChat's verbs; the only state of its own is which tool lists are open.
// Main thread.
#pragma once

#include <QPointer>
#include <QSet>
#include <QWidget>
#include <memory>

#include "app/chat/device_state.h"
#include "app/core/app_scope.h"

class QVBoxLayout;

namespace vorblen {

class LocalChatController;
class McpChat;

class McpPage : public QWidget {
    Q_OBJECT
public:
    McpPage(AppScope& scope, QWidget* parent);

    void render(const DeviceState& state);

private:
    void renderFromController();
    void refresh(const QString& id);
    void more(const McpServer& server, QPoint at);
    void remove(const McpServer& server);
    void edit(std::optional<McpServer> server);
    void import();
    void setEnabled(const QString& id, bool enabled);
    void setMode(const QString& id, const QString& tool, McpToolMode mode);
    void toggleTools(const QString& id);
    QWidget* card(const McpServer& server, const McpStatus& status, QWidget* parent);

    AppScope& m_scope;
    QPointer<LocalChatController> m_chat;
    std::weak_ptr<McpChat> m_mcp;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
    QSet<QString> m_expanded;
    std::optional<DeviceState> m_shown;
};

}  // namespace vorblen
