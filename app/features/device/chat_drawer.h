// The chat screen's navigation drawer, wherever the conversation list is not beside the chat: the
// host the chat talks to, a new chat, the shared prompts, the conversation list, and the way to
// the settings, the connection details and the more tools. Qt has no drawer: showChatDrawer slides
// a panel in at the window's left over the overlay host; Escape or a click beside it closes it.
// Two looks: a column on the desktop, a rail of square buttons beside a panel in the touch look.
// It follows the state of the controller its chat source names and keeps none of its own.
// Main thread.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/chat/device_controller.h"
#include "app/core/app_scope.h"

class QLabel;

namespace vorblen {

class AppLocalizations;
class ConversationList;

// Whether the more-tools chip shows its icon alone in a bottom row of that width.
bool moreToolsCompact(const QWidget* context, const QString& settingsLabel, int availableWidth);

// The host card's status line.
QString hostCardStatus(const AppLocalizations& l10n, const DeviceState& state, bool local,
                       std::optional<uint32_t> latencyMs);

class ChatDrawer : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openPrompts{};
        std::function<void()> close{};  // closes the drawer (the list's open action too)
    };
    ChatDrawer(AppScope& scope, Actions actions, QWidget* parent);

    DeviceController& controller() const;
    ConversationList* list() const { return m_list; }
    bool touchLook() const { return m_touch; }

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildDesktop();
    void buildTouch();
    void render();
    void act(const std::function<void()>& action);
    void openSettings();
    void openMoreTools();

    AppScope& m_scope;
    Actions m_actions;
    bool m_touch;
    QPointer<DeviceController> m_watched;
    ConversationList* m_list = nullptr;
    QLabel* m_hostName = nullptr;
    QLabel* m_status = nullptr;
    QWidget* m_statusDot = nullptr;
    QLabel* m_promptCount = nullptr;
    QWidget* m_bottomRow = nullptr;
    QWidget* m_moreTools = nullptr;
    QLabel* m_savedCount = nullptr;
    QWidget* m_promptBadge = nullptr;
    QWidget* m_hostButton = nullptr;
};

// Opens the drawer for the chat screen at context; completes when it closes.
QCoro::Task<> showChatDrawer(QWidget* context, AppScope& scope, std::function<void()> openPrompts);

}  // namespace vorblen
