// The message table of the interface: one class per language, one method per key. This holds the
// keys that start-up, the window, the tray and the updater read, with their English texts; the
// Chinese classes answer the product's Chinese names where a text shows them, every other text in
// English until the table is translated. Instances are immutable and live for the process.
//
// Screens find the table of the current language through the widget tree (of()); code without a
// widget looks it up by locale. Main thread for of(); the instances themselves on any thread.
#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "app/core/app_prefs.h"

class QWidget;

namespace vorblen {

class AppLocalizations {
public:
    explicit AppLocalizations(QString localeName) : m_localeName(std::move(localeName)) {}
    virtual ~AppLocalizations() = default;
    AppLocalizations(const AppLocalizations&) = delete;
    AppLocalizations& operator=(const AppLocalizations&) = delete;

    // The table in force for the widget: that of the nearest ancestor (or the widget itself) that
    // a localization scope was set on; none when there is none yet.
    static const AppLocalizations* of(const QWidget* context);

    // "en", "zh", "zh_Hant": the locale of plural selection.
    const QString& localeName() const { return m_localeName; }

    virtual QString appTitle() const { return QStringLiteral("Vorblen"); }

    virtual QString closeDialogTitle() const { return QStringLiteral("Close Vorblen?"); }
    virtual QString closeDialogBody() const {
        return QStringLiteral(
            "Minimizing to the notification area keeps the inference service and paired-device connections "
            "running. Quitting stops all services.");
    }
    // The platform variant the close dialog reads; this platform words it as the base text.
    virtual QString closeDialogBodyP() const { return closeDialogBody(); }
    virtual QString closeDialogRemember() const {
        return QStringLiteral("Remember this choice (change it in Settings)");
    }
    virtual QString closeBehaviorExit() const { return QStringLiteral("Quit"); }
    virtual QString closeDialogMinimize() const { return QStringLiteral("Minimize"); }

    virtual QString trayBalloon() const {
        return QStringLiteral("Vorblen is still running in the background; the service is not interrupted.");
    }
    virtual QString trayTooltip() const { return QStringLiteral("Vorblen"); }
    virtual QString trayOpen() const { return QStringLiteral("Open Vorblen"); }
    virtual QString trayQuit() const { return QStringLiteral("Quit"); }

    virtual QString windowMinimize() const { return QStringLiteral("Minimize"); }
    virtual QString windowMaximize() const { return QStringLiteral("Maximize"); }
    virtual QString windowRestore() const { return QStringLiteral("Restore Down"); }
    virtual QString windowClose() const { return QStringLiteral("Close"); }

    virtual QString updateLabel() const { return QStringLiteral("Update"); }
    virtual QString updateChecking() const { return QStringLiteral("Checking…"); }
    virtual QString updateTooltip() const {
        return QStringLiteral("Check for a new version (connects to the internet)");
    }
    virtual QString updateUnavailable() const {
        return QStringLiteral("No version information is available. Try again later.");
    }
    virtual QString updateOffline() const {
        return QStringLiteral("Unable to reach the update server. Check your network or proxy settings.");
    }
    virtual QString updateInvalid() const {
        return QStringLiteral("The version information or package failed verification. Nothing was installed.");
    }
    virtual QString updateNotWritable() const {
        return QStringLiteral(
            "The installation folder is not writable, so the update cannot be applied in the app. Get the new "
            "version from the download page.");
    }
    virtual QString updateBrowserFailed() const { return QStringLiteral("Unable to open the browser."); }
    virtual QString updateFailed() const { return QStringLiteral("Update failed."); }
    virtual QString updateUpToDate(const QString& label) const {
        return QStringLiteral("You are on the latest version (") + label + QStringLiteral(").");
    }
    virtual QString updateAvailable(const QString& newLabel, const QString& currentLabel) const {
        return QStringLiteral("Version ") + newLabel + QStringLiteral(" is available (current: ") + currentLabel +
               QStringLiteral(").");
    }
    virtual QString updateSize(const QString& size) const { return QStringLiteral("Package size: ") + size; }
    virtual QString updateReady() const {
        return QStringLiteral(
            "The package has been downloaded and verified. “Restart and update” stops the inference and image "
            "generation services and reopens Vorblen when the update is complete.");
    }
    virtual QString updateAuto() const { return QStringLiteral("Check weekly"); }
    virtual QString updateAutoHint() const {
        return QStringLiteral(
            "When on, checks once at startup if 7 days have passed since the last check. Only version information "
            "is fetched; no device information is sent.");
    }
    virtual QString updateOpenPage() const { return QStringLiteral("Open download page"); }
    virtual QString updateLater() const { return QStringLiteral("Later"); }
    virtual QString updateDownload() const { return QStringLiteral("Download update"); }
    virtual QString updateRestart() const { return QStringLiteral("Restart and update"); }
    virtual QString updateAndroidHint() const {
        return QStringLiteral(
            "The package downloads in your browser. When it finishes, open the file and follow the system prompts "
            "to install over the current version; pairing and conversations are kept.");
    }
    virtual QString updateDownloadApk() const { return QStringLiteral("Download in browser"); }

    virtual QString autostartBlocked() const {
        return QStringLiteral("Launch at startup was turned off in Windows. Turn it on in Settings > Apps > Startup.");
    }
    virtual QString proxyNotifyOn() const { return QStringLiteral("Local forwarding API is on"); }
    virtual QString proxyNotifyPaused() const {
        return QStringLiteral("Local forwarding API paused. Open Vorblen to resume.");
    }

    virtual QString cancelButton() const { return QStringLiteral("Cancel"); }
    // The toolkit's common labels.
    virtual QString cancelLabel() const { return QStringLiteral("Cancel"); }
    virtual QString closeLabel() const { return QStringLiteral("Close"); }

private:
    QString m_localeName;
};

// The interface's locales in the order the root offers them: de, en, es, fr, id, ja, ko, pt, ru,
// tr, vi, zh, zh_Hant.
const QList<AppLocale>& supportedAppLocales();

// Whether the table has the locale's language (deprecated codes mapped; script and region
// ignored).
bool isSupportedAppLocale(const AppLocale& locale);

// The table of the locale's language: Traditional Chinese for "zh" with script "Hant", otherwise
// by the language code alone (a Chinese locale of Taiwan without a script is Simplified). Any
// other language is an ArgumentError naming the locale.
const AppLocalizations& lookupAppLocalizations(const AppLocale& locale);

// "zh_Hant" for Traditional Chinese, else the language code: the locale of dates and numbers.
QString localeTagOf(const AppLocale& locale);

// Makes the locale's table the one of() finds for the widget and everything under it.
void setLocalizationScope(QWidget* scope, const AppLocale& locale);

// As setLocalizationScope, but of() finds the given table: screens' tests show that they follow a
// language change with texts that no shipped table differs in yet. The table must outlive the
// scope; a later setLocalizationScope replaces it.
void setLocalizationScopeForTesting(QWidget* scope, const AppLocale& locale, const AppLocalizations& table);

// The locale in force for a widget, as of() finds it; none outside every scope.
std::optional<AppLocale> scopeLocaleOf(const QWidget* context);

struct L10nContext {
    // "zh" when the widget's language is Chinese (either script), else "en": chooses the Chinese
    // or English variant of web pages and release notes.
    static QString lang(const QWidget* context);
    // Chinese without the "Hant" script (no script counts as Simplified): chooses the Chinese word
    // lists of pairing codes and fingerprints.
    static bool simplifiedChinese(const QWidget* context);

    static QString lang(const AppLocale& locale);
    static bool simplifiedChinese(const AppLocale& locale);
};

}  // namespace vorblen
