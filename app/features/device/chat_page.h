// The chat screen for whichever chat controller the nearest ChatSource names: the banners, the
// app bar's "New chat", the conversation's message list and the
// composer. Renders on the controller's changed(), touching only parts whose inputs changed: a
// streamed chunk rebuilds the messages, never the composer, banners or app bar. The controller is
// read from its provider at each use. Main thread.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/chat/device_controller.h"
#include "app/core/app_scope.h"
#include "app/features/device/context_meter.h"

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace vorblen {

class Composer;
class HostTitle;
class RouteProblemRow;
class ViewSwitch;
class MessageList;
class Welcome;
class RepeatLoop;
struct SlashCommand;

class ChatPage : public QWidget {
    Q_OBJECT
public:
    ChatPage(AppScope& scope, QWidget* parent);
    ~ChatPage() override;

    Composer* composer() const { return m_composer; }
    bool drawing() const { return m_drawing; }
    bool planning() const { return m_planning; }
    void runCommand(const SlashCommand& command, const QString& argument);
    // How often the request was estimated for the meter; each estimate builds a whole request.
    int contextEstimates() const { return m_contextEstimates; }
    RepeatLoop& loop() const { return *m_loop; }
    HostTitle* title() const { return m_title; }
    ViewSwitch* views() const { return m_views; }
    const std::optional<QString>& switchingTo() const { return m_switchingTo; }
    // The model menu: the sheet, then the switch it asks for; completes when that is done.
    static QCoro::Task<> openModelMenu(QPointer<ChatPage> self);
    // The export through the save picker; the sampling dialog, then the settings it gives.
    static QCoro::Task<> exportChat(QPointer<ChatPage> self);
    static QCoro::Task<> tuneChat(QPointer<ChatPage> self);

protected:
    void showEvent(QShowEvent* event) override;

private:
    DeviceController& controller() const;
    const Conversation* current() const;
    void render();
    void renderAppBar();
    void orderTabs();
    void renderBanners(const DeviceState& state);
    void renderMessages(const DeviceState& state);
    void renderComposer(const DeviceState& state);
    void renderMeter(const DeviceState& state);
    void renderTitle(const DeviceState& state);
    static QCoro::Task<> addFolder(QPointer<ChatPage> self);
    static QCoro::Task<> startLoop(QPointer<ChatPage> self, QString argument);
    static QCoro::Task<bool> ensureWeb(QPointer<ChatPage> self);
    static QCoro::Task<> toggleWeb(QPointer<ChatPage> self);
    static QCoro::Task<> askWithWeb(QPointer<ChatPage> self, QString kind, QString argument);
    static QCoro::Task<> editSystem(QPointer<ChatPage> self, QString argument);
    static QCoro::Task<> remember(QPointer<ChatPage> self, QString text);
    static QCoro::Task<> compactNow(QPointer<ChatPage> self, QString id, std::optional<QString> focus);
    static QCoro::Task<> fork(QPointer<ChatPage> self, QString id, int keep);
    static QCoro::Task<> startWith(QPointer<ChatPage> self, SharedPrompt prompt, QString argument);
    static QCoro::Task<> useSkill(QPointer<ChatPage> self, Skill skill, QString argument);
    void toggleSkill(const Skill& skill);
    void openPrompts();
    void sendMessage(QString text, QStringList images, std::vector<AttachedFile> files);

    AppScope& m_scope;
    QPointer<DeviceController> m_watched;
    QWidget* m_appBar;
    HostTitle* m_title;
    std::optional<QString> m_switchingTo;
    QWidget* m_newChat;
    QWidget* m_drawerButton;
    QWidget* m_banners = nullptr;
    QVBoxLayout* m_bannerSlot;
    MessageList* m_list;
    Welcome* m_welcome;
    ViewSwitch* m_views;
    QPointer<RouteProblemRow> m_routeRow;
    bool m_touch = false;
    bool m_tabsQueued = false;
    QVBoxLayout* m_meterSlot;
    QWidget* m_meter = nullptr;
    QString m_meterKey = QStringLiteral("\x01");
    ContextUsageCache m_usage;
    int m_contextEstimates = 0;
    Composer* m_composer;
    bool m_drawing = false;
    bool m_planning = false;
    bool m_webBusy = false;
    bool m_connectScheduled = false;
    QString m_bannerKey = QStringLiteral("\x01");
    std::unique_ptr<RepeatLoop> m_loop;
};

}  // namespace vorblen
