// The chat controller that the screens below a widget act on, named by the nearest enclosing
// ChatSource; without one, the paired host's (deviceControllerProvider). Lookups walk the parents
// and subscribe to nothing. Main thread.
#pragma once

#include <QWidget>
#include <functional>

#include "app/chat/device_controller.h"

namespace vorblen {

// A provider of DeviceController or of a flavour of it, read as the base class.
struct ChatProvider {
    const ProviderBase* provider = nullptr;
    std::function<DeviceController&(AppScope&)> read;

    template <typename T>
    static ChatProvider of(const Provider<T>& provider) {
        return {&provider, [&provider](AppScope& scope) -> DeviceController& { return scope.read(provider); }};
    }
    bool operator==(const ChatProvider& other) const { return provider == other.provider; }
};

class ChatSource : public QWidget {
    Q_OBJECT
public:
    ChatSource(ChatProvider provider, bool listInSidebar, bool mcp, QWidget* parent = nullptr);

    // The source takes the page as its only child, laid out to fill it.
    void setPage(QWidget* page);
    // Pages below hear listInSidebarChanged, so that the drawer follows the shell's width.
    void setListInSidebar(bool on);

    static ChatProvider of(const QWidget* position);
    static bool isLocal(const QWidget* position);
    static bool mcpOf(const QWidget* position);
    static bool listInSidebarOf(const QWidget* position);
    // The page under a copy of the nearest source (local on), or the page itself without one.
    static QWidget* keep(const QWidget* position, QWidget* page);
    // The nearest enclosing source, or null.
    static ChatSource* enclosing(const QWidget* position);

signals:
    void listInSidebarChanged();

private:
    static const ChatSource* nearest(const QWidget* position);

    ChatProvider m_provider;
    bool m_listInSidebar;
    bool m_mcp;
};

}  // namespace vorblen
