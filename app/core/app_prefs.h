// The interface preferences: colour theme and interface language, kept in "ui.json" in the
// application data folder. They are read once before the first frame (reading never fails: any
// problem gives the defaults) and written back on each change, one write after another on a
// worker thread, each replacing the file in one step. A failed write is not reported: the state
// keeps the new choice and the next change writes again.
//
// Also the rule that turns the system's preferred languages into one of ours when the choice is
// "follow the system". The controller lives on the main thread.
#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/app_scope.h"
#include "app/core/notifier.h"

namespace vorblen {

enum class ThemeMode { system, light, dark };

// In table order; the names are those the file stores.
enum class AppLanguage { system, zh, zhHant, en, ja, ko, fr, es, pt, de, ru, id, vi, tr };

// A locale as the interface names one: language, optional script and region. Codes are kept in
// their canonical case with deprecated codes replaced ("in" is "id", region "ZR" is "CD").
struct AppLocale {
    QString languageCode;
    QString scriptCode;
    QString countryCode;

    AppLocale() = default;
    AppLocale(QString language, QString script = {}, QString country = {});
    // Parses "zh-Hant-TW", "pt_BR" or "in"; extensions and variants are ignored.
    static AppLocale fromTag(const QString& tag);
    // "zh_Hant", "en", "pt_BR": the interface's locale tag.
    QString toString() const;
    bool operator==(const AppLocale&) const = default;
};

QString nameOf(ThemeMode theme);
QString nameOf(AppLanguage language);
// None for system.
std::optional<AppLocale> localeOf(AppLanguage language);

struct AppPrefs {
    ThemeMode theme = ThemeMode::system;
    AppLanguage language = AppLanguage::system;

    // Missing or unknown names read as system.
    static AppPrefs fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;
    AppPrefs copyWith(std::optional<ThemeMode> theme, std::optional<AppLanguage> language) const;
    std::optional<AppLocale> locale() const { return localeOf(language); }
    bool operator==(const AppPrefs&) const = default;
};

// The application data folder, or none when the platform names none.
std::optional<QString> applicationDataFolder();

// From "ui.json" in the folder (the application data folder when not given); the defaults when
// there is no folder, no file, or the file is unreadable or not a JSON object.
QCoro::Task<AppPrefs> loadAppPrefs();
QCoro::Task<AppPrefs> loadAppPrefs(std::optional<QString> folder);

class AppPrefsController : public Notifier<AppPrefs> {
public:
    // The folder is that of appPrefsDirectoryProvider; none makes every write a no-op.
    AppPrefsController(AppPrefs initial, std::optional<QString> folder, QObject* parent = nullptr);

    void setTheme(ThemeMode theme);
    void setLanguage(AppLanguage language);

    // Completes when every write asked so far has ended.
    QFuture<void> whenWrittenForTesting() const { return m_writes; }

private:
    void change(AppPrefs next);

    std::optional<QString> m_folder;
    QFuture<void> m_writes;  // the chain: each write starts after the one before it
};

// The preferences the controller starts with; the entry overrides it with loadAppPrefs' result.
inline const Provider<AppPrefs> initialAppPrefsProvider{"initialAppPrefs",
                                                        [](AppScope&) { return std::make_shared<AppPrefs>(); }};

inline const Provider<std::optional<QString>> appPrefsDirectoryProvider{
    "appPrefsDirectory", [](AppScope&) { return std::make_shared<std::optional<QString>>(applicationDataFolder()); }};

inline const Provider<AppPrefsController> appPrefsProvider{"appPrefs", [](AppScope& scope) {
                                                               return std::make_shared<AppPrefsController>(
                                                                   scope.read(initialAppPrefsProvider),
                                                                   scope.read(appPrefsDirectoryProvider));
                                                           }};

// The locale the interface uses when the language follows the system: the first preferred locale
// whose language we have (Chinese decided by script, then region), else English.
AppLocale resolveAppLocale(const std::optional<QList<AppLocale>>& preferred);

}  // namespace vorblen
