/*
 * Keeps the mark's accessible name equal to the application's title, set at construction and again
 * when the language or parent changes.
 */
#include "app/ui/app_mark.h"

#include <QEvent>

#include "app/l10n/app_localizations.h"

namespace vorblen {

AppMark::AppMark(double size, QWidget* parent) : BrandMark(size, parent) {
    setObjectName(QStringLiteral("app-mark"));
    name();
}

void AppMark::changeEvent(QEvent* event) {
    BrandMark::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) name();
}

void AppMark::name() {
    const AppLocalizations* texts = AppLocalizations::of(this);
    // Without texts for this widget, the English title stands in.
    setAccessibleName(texts ? texts->appTitle() : lookupAppLocalizations(AppLocale(QStringLiteral("en"))).appTitle());
}

}  // namespace vorblen
