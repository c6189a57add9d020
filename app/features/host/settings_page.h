// The Settings page: heading, the five tabs ("settings-tab-" + name) and the selected tab's
// content: the window close behaviour and the tool-call note (General), the concurrency and local
// API cards (Connections), the scan folders and the hardware line (Models & engine). Sections of
// their own screens go into slots (SettingsSlot). The selected tab and whether the API key shows
// in clear are the page's own and never stored. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/hardware_profile.h"
#include "app/host/host_settings.h"

class QHBoxLayout;
class QStackedLayout;
class QStackedWidget;
class QVBoxLayout;

namespace vorblen {

class AppLocalizations;
class GateStatusNotifier;
class HostController;
class OptionRow;

enum class SettingsTab { general, connections, models, privacy, about };

// Where the sections of other screens go, in their tab's order.
enum class SettingsSlot { generalPrefs, autostart, deleteAllChats, lan, remote, engine, privacy, about };

// The profile the hardware line shows; tests give their own.
using HardwareSource = std::function<HardwareProfile()>;
inline const Provider<HardwareSource> hardwareProfileProvider{
    "hardwareProfile",
    [](AppScope&) { return std::make_shared<HardwareSource>([] { return HardwareProfile::current(); }); }};

// "8 cores / 16 threads · 4 performance + 4 efficiency cores · 15.8 GB RAM"; the split only with
// efficiency cores, the memory only when known.
QString hardwareText(const AppLocalizations& l10n, const HardwareProfile& profile);

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    SettingsPage(AppScope& scope, QWidget* parent);

    void selectTab(SettingsTab tab);
    SettingsTab tab() const { return m_tab; }
    // The layout of a tab's content, where a section goes.
    QVBoxLayout* tabSlot(SettingsTab tab) const { return m_slots[static_cast<size_t>(tab)]; }
    // The empty layout a screen of its own fills.
    QVBoxLayout* sectionSlot(SettingsSlot slot) const { return m_sectionSlots[static_cast<size_t>(slot)]; }

private:
    void render();
    void orderTabs();
    void renderLocalApi(const HostSettings& settings);
    void renderCloseBehavior(const HostSettings& settings);
    void renderConcurrency(const HostSettings& settings);
    void renderScanFolders(const HostSettings& settings);
    void buildGeneral(AppScope& scope);
    void buildConcurrency();
    void buildModels();
    QVBoxLayout* addSlot(QVBoxLayout* into, SettingsSlot slot);

    QPointer<HostController> m_host;
    QPointer<GateStatusNotifier> m_gate;
    HardwareProfile m_hardware;
    SettingsTab m_tab = SettingsTab::general;
    bool m_keyVisible = false;
    QStackedLayout* m_stack;
    QStackedWidget* m_tabs;
    QHBoxLayout* m_tabsLayout = nullptr;
    QWidget* m_strip = nullptr;
    QWidget* m_segments = nullptr;
    std::array<QVBoxLayout*, 5> m_slots{};
    QVBoxLayout* m_localApi;
    QWidget* m_localApiCard = nullptr;
    struct Shown {
        bool enabled, modelSwitch, withoutKey, keyVisible;
        int port;
        QString key;
        bool operator==(const Shown&) const = default;
    };
    std::optional<Shown> m_shown;
    std::array<QVBoxLayout*, 8> m_sectionSlots{};
    OptionRow* m_closeBehavior = nullptr;
    std::optional<CloseBehavior> m_shownClose;
    OptionRow* m_maxConcurrent = nullptr;
    OptionRow* m_maxReply = nullptr;
    struct ShownLimits {
        std::optional<int> maxConcurrent;
        int maxReplyTokens, autoLimit;
        bool operator==(const ShownLimits&) const = default;
    };
    std::optional<ShownLimits> m_shownLimits;
    QVBoxLayout* m_scanFolders = nullptr;
    QWidget* m_scanFoldersBlock = nullptr;
    std::optional<QStringList> m_shownFolders;
};

// "general", "connections", "models", "privacy", "about".
QString settingsTabName(SettingsTab tab);

}  // namespace vorblen
