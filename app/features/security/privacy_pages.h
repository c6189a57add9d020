// The privacy pages: the privacy level as three cards with the blocked-apps card at the strictest
// level, the running screen readers and the limits of the protection (PrivacyModePage); and the
// choice of the apps whose traffic is blocked (FirewallAppsPage). Both read the configuration in
// use (the decoy view's in a decoy view, as the section and the gate do) and change it only
// through the vault; the app blocking follows every change made here. The desktop platform answers
// with no apps, no screen readers and a blocking that never starts. Main thread.
#pragma once

#include <QAbstractButton>
#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/store/platform_security.h"
#include "app/store/security_config.h"
#include "app/ui/app_icons.h"

class QLabel;
class QLineEdit;
class QVariantAnimation;
class QVBoxLayout;

namespace vorblen {

class AppScope;
class FadeSizeSwitcher;
class KeyVault;
class SeaTile;

// Whether the app's label and package name, without case or spaces, name a monitoring tool.
bool looksLikeMonitor(const ScreenReader& app);

// Brings the platform's app blocking in line with the configuration in use.
QCoro::Task<> applyFirewall(AppScope& scope);

// One selectable level: a single tap target, announced as a checked or unchecked button. Its mark
// cross-fades when the selection moves; in the touch look the icon sits in a disc lit while selected.
class PrivacyLevelCard : public QAbstractButton {
    Q_OBJECT
public:
    PrivacyLevelCard(AppIcon icon, const QString& title, const QString& description, bool selected,
                     std::function<void()> onTap, QWidget* parent);
    void setSelected(bool selected);
    // How far the filled mark has replaced the empty circle: 1 selected, 0 not, between while fading.
    double markShown() const { return m_mark; }
    QVariantAnimation* markAnimationForTesting() const { return m_markFade; }
    SeaTile* discForTesting() const { return m_disc; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Only the vault's level checks a card.
    void nextCheckState() override {}

private:
    void place();
    int iconWidth() const;
    int textWidth(int width) const;
    QMargins room() const;

    AppIcon m_icon;
    QLabel* m_title;
    QLabel* m_description;
    SeaTile* m_disc = nullptr;  // the touch look's
    double m_mark;
    QVariantAnimation* m_markFade = nullptr;
};

class PrivacyModePage : public QWidget {
    Q_OBJECT
public:
    PrivacyModePage(AppScope& scope, QWidget* parent);

private:
    void render();
    QWidget* firewallCard(const SecurityConfig& config, QWidget* parent);
    QCoro::Task<> setLevel(int level);
    QCoro::Task<> pickApps();

    AppScope& m_scope;
    std::shared_ptr<KeyVault> m_vault;
    std::array<PrivacyLevelCard*, 3> m_cards{};  // kept, so that a moved selection fades
    FadeSizeSwitcher* m_firewallSlot;            // the blocked-apps card at the strictest level
    QVBoxLayout* m_notes;                        // the limits note, rebuilt with the configuration
    QWidget* m_noteContent = nullptr;
    std::optional<SecurityConfig> m_rendered;
};

// The line under the blocked-apps row: what the platform blocks now, asked a moment after it is
// made; nothing until the answer.
class FirewallStatusLine : public QWidget {
    Q_OBJECT
public:
    FirewallStatusLine(AppScope& scope, QWidget* parent);

private:
    QCoro::Task<> refresh();
    QCoro::Task<> retry();
    void show(const std::vector<QString>& blocked);

    AppScope& m_scope;
    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
};

// Asks for the running screen readers once, and lists them or says that none is on.
class ScreenReadersCard : public QWidget {
    Q_OBJECT
public:
    ScreenReadersCard(AppScope& scope, QWidget* parent);

private:
    QCoro::Task<> load(std::shared_ptr<PlatformSecurity> platform);
    void show(const std::vector<ScreenReader>& readers);

    QVBoxLayout* m_column;
};

class FirewallAppsPage : public QWidget {
    Q_OBJECT
public:
    // onClose: the chosen package names after Save, none after the back action.
    FirewallAppsPage(AppScope& scope, std::vector<QString> initial,
                     std::function<void(std::optional<std::vector<QString>>)> onClose, QWidget* parent);
    ~FirewallAppsPage() override;

    const std::set<QString>& selected() const { return m_selected; }

private:
    QCoro::Task<> load();
    void renderList();
    void close(std::optional<std::vector<QString>> result);

    AppScope& m_scope;
    std::set<QString> m_selected;
    QString m_search;
    bool m_showSystem = false;
    std::optional<std::vector<ScreenReader>> m_apps;
    std::function<void(std::optional<std::vector<QString>>)> m_onClose;
    QVBoxLayout* m_listColumn = nullptr;
    QWidget* m_listContent = nullptr;
};

// Pushes the privacy mode page over the context.
void openPrivacyModePage(AppScope& scope, QWidget* context);

}  // namespace vorblen
