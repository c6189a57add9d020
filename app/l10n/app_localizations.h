// The message table of the interface and its lookup. The table itself (AppLocalizations, one
// member per key, and the 13 language classes) is generated at build time from the data files in
// app/l10n/messages/ into "app/l10n/messages.h"; every language answers every key, and nothing
// falls back to English at run time.
//
// Screens find the table of the current language through the widget tree (of(), L10nContext);
// code without a widget looks it up by locale. Main thread for the widget tree; the tables
// themselves on any thread.
#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "app/core/app_prefs.h"
#include "app/l10n/messages.h"

class QWidget;

namespace vorblen {

// The interface's locales in the order the root offers them: de, en, es, fr, id, ja, ko, pt, ru,
// tr, vi, zh, zh_Hant.
const QList<AppLocale>& supportedAppLocales();

// Whether the table has the locale's language (deprecated codes mapped; script and region
// ignored).
bool isSupportedAppLocale(const AppLocale& locale);

// The table of the locale's language: Traditional Chinese for "zh" with script "Hant", otherwise
// by the language code alone (a Chinese locale of Taiwan without a script is Simplified). Any
// other language is an ArgumentError naming the locale; nothing is made.
const AppLocalizations& lookupAppLocalizations(const AppLocale& locale);

// "zh_Hant" for Traditional Chinese, else the language code: the locale of dates and numbers.
QString localeTagOf(const AppLocale& locale);

// Makes the locale's table the one of() finds for the widget and everything under it.
void setLocalizationScope(QWidget* scope, const AppLocale& locale);

// A change of the interface language under the root: its scope, Qt's own catalogue, and one
// QEvent::LanguageChange for the root and each widget under it, in that order. A widget that
// rebuilds its children on the event may delete widgets that have not had theirs yet.
void switchLanguage(QWidget* root, const AppLocale& locale);

// The locale in force for a widget, as of() finds it; none outside every scope.
std::optional<AppLocale> scopeLocaleOf(const QWidget* context);

struct L10nContext {
    // The table in force for the widget. Outside every scope a programming error: stops the program.
    static const AppLocalizations& l10n(const QWidget* context);
    // localeTagOf the widget's locale.
    static QString localeTag(const QWidget* context);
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
