// The rows every settings screen shares: interface language and appearance (GeneralPrefsRows),
// launching at sign-in (AutostartRow), deleting all chats of the nearest chat source
// (DeleteAllChatsRow), the touch look's row that opens a choice sheet (ChoiceRow), and the small
// touch settings page made of them (GeneralSettingsPage). Each row renders the state it watches
// and re-texts itself on a language change. Main thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/app_prefs.h"
#include "app/ui/app_icons.h"
#include "app/ui/setting_rows.h"

namespace QCoro {
template <typename T>
class Task;
}

namespace vorblen {

class AppLocalizations;
class AppScope;
class AutostartEnabled;
class DeviceController;
struct DeviceScreenLinks;

// "System default" first, then the 13 languages by their own names in a fixed order, whatever
// the interface language.
std::vector<std::pair<AppLanguage, QString>> languageOptions(const AppLocalizations& l10n);
std::vector<std::pair<ThemeMode, QString>> themeOptions(const AppLocalizations& l10n);

struct ChoiceRowSpec {
    AppIcon icon = AppIcon::none;
    QString title{};
    QString hint{};  // shown in the sheet
    QVariant value{};
    OptionList options{};
    std::function<void(const QVariant&)> onChanged{};
    QString key{};  // also the prefix of the sheet's option keys; "choice" when empty
};

// A row with the current option's label and a chevron; a tap opens the choice sheet, and only a
// choice other than the current value reaches the change handler.
class ChoiceRow : public SettingRow {
    Q_OBJECT
public:
    ChoiceRow(ChoiceRowSpec spec, QWidget* parent);
    void setChoice(ChoiceRowSpec spec);
    // The label of the option whose value is the current one, or empty.
    QString currentLabel() const;

private:
    SettingRowSpec rowSpec();
    void open();

    ChoiceRowSpec m_choice;
};

class GeneralPrefsRows : public QWidget {
    Q_OBJECT
public:
    GeneralPrefsRows(AppScope& scope, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();

    QPointer<AppPrefsController> m_prefs;
    std::optional<std::pair<bool, AppPrefs>> m_shown;  // the look and the preferences drawn
    QWidget* m_body = nullptr;
};

class AutostartRow : public QWidget {
    Q_OBJECT
public:
    AutostartRow(AppScope& scope, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    QCoro::Task<void> toggle(bool on);

    QPointer<AutostartEnabled> m_autostart;
    SwitchRow* m_row = nullptr;
};

// Counts the chat's conversations that are not temporary; acts on the nearest chat source's
// controller (ChatSource::of), the paired host's without one.
class DeleteAllChatsRow : public QWidget {
    Q_OBJECT
public:
    DeleteAllChatsRow(AppScope& scope, QWidget* parent);
    int count() const { return m_count; }
    // Busy toast while a reply is generated; else the danger confirmation, then the deletion.
    QCoro::Task<void> remove();

protected:
    void changeEvent(QEvent* event) override;
    // A page kept under a chat source only joins it after being built: the source is looked up
    // again when the row shows.
    void showEvent(QShowEvent* event) override;

private:
    void attach();
    void render(bool force = false);

    AppScope& m_scope;
    QPointer<DeviceController> m_chat;
    QMetaObject::Connection m_watch;
    int m_count = -1;
    std::optional<bool> m_shownTouch;
    SettingRow* m_row = nullptr;
};

// The touch settings page: General, then Chat (with the flag), then About.
class GeneralSettingsPage : public QWidget {
    Q_OBJECT
public:
    GeneralSettingsPage(AppScope& scope, bool showChats, QWidget* parent);
};

// The chat screens' ways to these screens: the general settings page (kept under the opener's
// chat source) and the more-tools sheet.
void addSettingsLinks(DeviceScreenLinks& links, AppScope& scope);

}  // namespace vorblen
