/*
 * Resolves a locale to one of the static message tables and binds locales to parts of the widget
 * tree. A scope is a dynamic property holding the locale as a string; a lookup climbs from a
 * widget through its parents to the nearest scope, parses the string back and picks the table by
 * language and script. A language switch writes the root's scope before it sends the change
 * events, so handlers that look up their table already get the new one.
 */
#include "app/l10n/app_localizations.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <array>

#include "app/core/errors.h"
#include "app/l10n/toolkit_texts.h"

namespace vorblen {

namespace {

constexpr char kLocaleScopeProperty[] = "vorblenLocale";

// The language codes the table answers, in the order of supportedAppLocales().
constexpr std::array<const char*, 12> kLanguageCodes = {"de", "en", "es", "fr", "id", "ja",
                                                        "ko", "pt", "ru", "tr", "vi", "zh"};

bool isTraditionalChinese(const AppLocale& locale) {
    return locale.languageCode == QLatin1String("zh") && locale.scriptCode == QLatin1String("Hant");
}

// Answers null for a language without a table. The tables are built on the first call and live
// until the program ends, so callers may keep the pointers and compare them.
const AppLocalizations* tableOfLanguage(const QString& code) {
    static const AppLocalizationsDe de;
    static const AppLocalizationsEn en;
    static const AppLocalizationsEs es;
    static const AppLocalizationsFr fr;
    static const AppLocalizationsId id;
    static const AppLocalizationsJa ja;
    static const AppLocalizationsKo ko;
    static const AppLocalizationsPt pt;
    static const AppLocalizationsRu ru;
    static const AppLocalizationsTr tr;
    static const AppLocalizationsVi vi;
    static const AppLocalizationsZh zh;
    // Must keep the order of kLanguageCodes, because the loop pairs the two arrays by index: "fr"
    // is found at index 3 and answers tables[3], which is &fr.
    static const std::array<const AppLocalizations*, 12> tables = {&de, &en, &es, &fr, &id, &ja,
                                                                   &ko, &pt, &ru, &tr, &vi, &zh};
    for (size_t i = 0; i < kLanguageCodes.size(); ++i) {
        if (code == QLatin1String(kLanguageCodes[i])) return tables[i];
    }
    return nullptr;
}

// While the root and its widgets are told of a change one by one, each widget hears only the
// event addressed to it: Qt's own passing of the event to a widget's children would tell a widget
// once per ancestor, and would reach a child that an ancestor's handler deleted.
class AddressedOnly : public QObject {
public:
    QObject* addressed = nullptr;

protected:
    // Returning true stops the delivery, so a LanguageChange for a widget other than the addressed
    // one is dropped; other events pass.
    bool eventFilter(QObject* watched, QEvent* event) override {
        return event->type() == QEvent::LanguageChange && watched != addressed;
    }
};

void announceLanguageChange(QWidget* root) {
    // The list is taken before the first event goes out. QPointer turns null when its widget is
    // deleted, which lets the loop skip widgets that an earlier handler destroyed.
    QList<QPointer<QWidget>> widgets{root};
    for (QWidget* widget : root->findChildren<QWidget*>()) widgets.append(widget);
    AddressedOnly filter;
    QCoreApplication::instance()->installEventFilter(&filter);
    for (const QPointer<QWidget>& widget : widgets) {
        if (!widget) continue;
        filter.addressed = widget.data();
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(widget.data(), &change);
    }
    QCoreApplication::instance()->removeEventFilter(&filter);
}

}  // namespace

const QList<AppLocale>& supportedAppLocales() {
    static const QList<AppLocale> locales = [] {
        QList<AppLocale> list;
        for (const char* code : kLanguageCodes) list.append(AppLocale(QString::fromLatin1(code)));
        // Added apart from the codes above because it shares the language "zh" and differs by
        // script alone.
        list.append(AppLocale(QStringLiteral("zh"), QStringLiteral("Hant")));
        return list;
    }();
    return locales;
}

bool isSupportedAppLocale(const AppLocale& locale) {
    return tableOfLanguage(locale.languageCode) != nullptr;
}

const AppLocalizations& lookupAppLocalizations(const AppLocale& locale) {
    // AppLocale keeps its codes canonical, deprecated ones already replaced.
    static const AppLocalizationsZhHant zhHant;
    // Has to come before the lookup by language, which ignores the script and would answer the
    // Simplified table for "zh" with "Hant".
    if (isTraditionalChinese(locale)) return zhHant;
    if (const AppLocalizations* table = tableOfLanguage(locale.languageCode)) return *table;
    throw ArgumentError(
        QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". This is likely a fault "
                       "in the generation of the message table. Please report it together with the configuration "
                       "the table was generated with.")
            .arg(locale.toString()));
}

QString localeTagOf(const AppLocale& locale) {
    return isTraditionalChinese(locale) ? QStringLiteral("zh_Hant") : locale.languageCode;
}

void setLocalizationScope(QWidget* scope, const AppLocale& locale) {
    scope->setProperty(kLocaleScopeProperty, locale.toString());
}

void switchLanguage(QWidget* root, const AppLocale& locale) {
    setLocalizationScope(root, locale);
    // Has to run before the posted events are removed, since changing the catalogue is what posts
    // them.
    useToolkitTranslations(locale);
    // Qt answers a changed catalogue with a posted change for every window: the one below is the
    // only one each widget gets.
    QCoreApplication::removePostedEvents(nullptr, QEvent::LanguageChange);
    announceLanguageChange(root);
}

std::optional<AppLocale> scopeLocaleOf(const QWidget* context) {
    // The nearest scope wins, and a dialog with a parent widget inherits the scope of that parent.
    for (const QWidget* widget = context; widget; widget = widget->parentWidget()) {
        const QVariant tag = widget->property(kLocaleScopeProperty);
        if (tag.isValid()) return AppLocale::fromTag(tag.toString());
    }
    return std::nullopt;
}

const AppLocalizations* AppLocalizations::of(const QWidget* context) {
    const auto locale = scopeLocaleOf(context);
    // A scope in an unsupported language gives null here; the search does not go on to an outer
    // scope.
    if (!locale || !isSupportedAppLocale(*locale)) return nullptr;
    return &lookupAppLocalizations(*locale);
}

const AppLocalizations& L10nContext::l10n(const QWidget* context) {
    const AppLocalizations* table = AppLocalizations::of(context);
    // Also reached when the nearest scope's language has no table. qFatal does not return, so the
    // dereference below never sees null.
    if (!table) qFatal("L10nContext::l10n: the widget is outside every localization scope");
    return *table;
}

QString L10nContext::localeTag(const QWidget* context) {
    const auto locale = scopeLocaleOf(context);
    return locale ? localeTagOf(*locale) : QStringLiteral("en");
}

QString L10nContext::lang(const AppLocale& locale) {
    return locale.languageCode == QLatin1String("zh") ? QStringLiteral("zh") : QStringLiteral("en");
}

bool L10nContext::simplifiedChinese(const AppLocale& locale) {
    return locale.languageCode == QLatin1String("zh") && locale.scriptCode != QLatin1String("Hant");
}

QString L10nContext::lang(const QWidget* context) {
    const auto locale = scopeLocaleOf(context);
    return locale ? lang(*locale) : QStringLiteral("en");
}

bool L10nContext::simplifiedChinese(const QWidget* context) {
    const auto locale = scopeLocaleOf(context);
    return locale && simplifiedChinese(*locale);
}

}  // namespace vorblen
