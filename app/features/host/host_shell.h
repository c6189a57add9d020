// The host window's content: five pages (0 chat, 1 models, 2 devices, 3 connect to another host,
// 4 settings) stacked and all kept built, in one of two layouts by width. From 1000 wide a
// sidebar (header, entries, the conversation list's place, the monitor's place, the footer with
// the update pill and the settings button) beside a main column; below 1000 a title bar over the
// pages and a bottom navigation bar. Opens on Models; a settings request from the window channel
// selects Settings. While it exists it keeps the performance sampling and the remote access
// controller alive, and it builds the host, LAN and image controllers, so that their stored
// switches act at start. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <array>
#include <memory>

#include "app/ui/app_theme.h"

class QAbstractButton;
class QLabel;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace vorblen {

class AppScope;
class DevicesPage;
class ModelsPage;
class PerfMonitor;
class PerfSampling;
class RemoteAccessController;
class SettingsPage;
class SidebarItem;
class SidePaneHost;
class SidePaneToggles;
struct PerfState;

class HostShell : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideWidth = 1000;
    static constexpr int kTitlePillsWidth = 560;
    static constexpr int kMonitorHeight = 540;

    HostShell(AppScope& scope, QWidget* parent = nullptr);
    ~HostShell() override;

    int pageIndex() const { return m_index; }
    void selectPage(int index);
    bool isWide() const { return m_wide; }
    QWidget* page(int index) const;
    QWidget* currentPage() const;
    // The place of a page's own screen that a later screen fills (the chat page, the connect page)
    // and of the sidebar's conversation list and monitor card.
    QVBoxLayout* pageSlot(int index) const;
    QVBoxLayout* conversationSlot() const { return m_conversationSlot; }
    QVBoxLayout* monitorSlot() const { return m_monitorSlot; }
    bool monitorShown() const;
    bool titlePillsShown() const;
    // The online tag from a performance state (the monitor's own as it changes).
    void renderOnline(const PerfState& perf);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    QWidget* buildSidebar(AppScope& scope);
    QWidget* buildNarrowTitle(AppScope& scope);
    QWidget* buildBottomBar();
    void applyLayout();
    void renderSelection();
    void followSidebarHeight();
    void renderSidePane();

    std::shared_ptr<RemoteAccessController> m_remote;  // kept alive: the remote route's upkeep
    AppScope* m_scope = nullptr;
    PerfSampling* m_sampling;
    QWidget* m_body = nullptr;
    Brightness m_builtBrightness = Brightness::light;
    QPointer<PerfMonitor> m_perf;
    int m_index = 1;
    bool m_wide = true;
    QWidget* m_sidebar = nullptr;
    QWidget* m_sidebarDivider = nullptr;
    QWidget* m_topBar = nullptr;
    QWidget* m_narrowTitle = nullptr;
    QWidget* m_titlePills = nullptr;
    QWidget* m_bottomBar = nullptr;
    QStackedWidget* m_pages = nullptr;
    SidePaneHost* m_sidePane = nullptr;
    SidePaneToggles* m_toggles = nullptr;
    std::array<QVBoxLayout*, 5> m_slots{};
    std::array<SidebarItem*, 4> m_entries{};
    std::array<QToolButton*, 5> m_navButtons{};
    QToolButton* m_settingsButton = nullptr;
    QLabel* m_online = nullptr;
    int m_onlineShown = -1;
    QWidget* m_sidebarColumn = nullptr;
    QWidget* m_monitorHolder = nullptr;
    QWidget* m_monitorDivider = nullptr;
    QVBoxLayout* m_conversationSlot = nullptr;
    QVBoxLayout* m_monitorSlot = nullptr;
};

}  // namespace vorblen
