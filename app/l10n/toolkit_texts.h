// Qt's own texts: the catalogue of the interface language that Qt's widgets (a line edit's menu, a
// file dialog) translate with, and the few labels that our screens take from it rather than from
// the message table (AppLocalizations::toolkitText). Qt has no catalogue of Indonesian and
// Vietnamese; there its widgets speak English and toolkitText answers the table's own words.
// Main thread.
#pragma once

namespace vorblen {

struct AppLocale;

enum class ToolkitLabel {
    cancel,
    close,
    copy,
    deleteAction,
    back,
    dismiss,          // a modal barrier's label: Qt's "Close"
    moreInformation,  // an information button's tooltip: Qt's "Help"
};

// Installs Qt's catalogue of the locale's language for Qt's widgets, replacing the one before
// (none for a language without one). Qt then posts a language change to every window.
void useToolkitTranslations(const AppLocale& locale);

}  // namespace vorblen
