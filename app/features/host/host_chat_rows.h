// The General tab's rows over the host's own chat: web access (a switch), memory and MCP servers
// (their counts and a chevron; a tap opens their page on the root's navigator). Each is a card of
// its own, drawn again only when what it shows changed. Main thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

namespace vorblen {

class AppScope;
class LocalChatController;
class SettingRow;

enum class HostChatRowKind { webAccess, memory, mcp };

class HostChatRow : public QWidget {
    Q_OBJECT
public:
    HostChatRow(AppScope& scope, HostChatRowKind kind, QWidget* parent);

private:
    // Follows the host chat's controller, again after it was rebuilt.
    void watch();
    void render();
    void open();

    AppScope& m_scope;
    HostChatRowKind m_kind;
    QPointer<LocalChatController> m_chat;
    QWidget* m_row = nullptr;
    std::optional<int> m_shown;  // the switch's value or the count
};

// The stack the root pushes its pages on: the nearest enclosing widget named "navigator".
QWidget* navigatorAbove(const QWidget* position);

// Pushes the host chat's MCP servers page on the navigator above the context; nothing without one.
void openMcpPage(AppScope& scope, QWidget* context);

}  // namespace vorblen
