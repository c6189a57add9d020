// The Settings page: heading, the five tabs ("settings-tab-" + name) and the selected tab's
// content. Of the tabs' sections only the Connections tab's local API card is here; the others
// are slots their own screens fill. The selected tab and whether the API key shows in clear are
// the page's own and never stored. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <array>
#include <optional>

#include "app/core/app_scope.h"
#include "app/host/host_settings.h"

class QHBoxLayout;
class QStackedLayout;
class QStackedWidget;
class QVBoxLayout;

namespace vorblen {

class HostController;

enum class SettingsTab { general, connections, models, privacy, about };

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    SettingsPage(AppScope& scope, QWidget* parent);

    void selectTab(SettingsTab tab);
    SettingsTab tab() const { return m_tab; }
    // The layout of a tab's content, where a section goes.
    QVBoxLayout* tabSlot(SettingsTab tab) const { return m_slots[static_cast<size_t>(tab)]; }

private:
    void render();
    void renderLocalApi(const HostSettings& settings);

    QPointer<HostController> m_host;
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
};

// "general", "connections", "models", "privacy", "about".
QString settingsTabName(SettingsTab tab);

}  // namespace vorblen
