#include "app/l10n/app_localizations.h"

#include <QVariant>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/core/errors.h"

namespace vorblen {

namespace {

constexpr char kLocaleScopeProperty[] = "vorblenLocale";
constexpr char kTableForTestingProperty[] = "vorblenTableForTesting";

class AppLocalizationsZh : public AppLocalizations {
public:
    using AppLocalizations::AppLocalizations;
    QString appTitle() const override { return QStringLiteral("沃布伦"); }
    QString trayTooltip() const override { return QStringLiteral("沃布伦 Vorblen"); }
};

// Overrides only what the traditional script writes differently.
class AppLocalizationsZhHant : public AppLocalizationsZh {
public:
    using AppLocalizationsZh::AppLocalizationsZh;
    QString appTitle() const override { return QStringLiteral("沃布倫"); }
    QString trayTooltip() const override { return QStringLiteral("沃布倫 Vorblen"); }
};

// The languages whose tables are still the English texts.
const char* const kLanguageCodes[] = {"de", "en", "es", "fr", "id", "ja", "ko", "pt", "ru", "tr", "vi"};

bool isTraditionalChinese(const AppLocale& locale) {
    return locale.languageCode == QLatin1String("zh") && locale.scriptCode == QLatin1String("Hant");
}

}  // namespace

const QList<AppLocale>& supportedAppLocales() {
    static const QList<AppLocale> locales = [] {
        QList<AppLocale> list;
        for (const char* code : kLanguageCodes) list.append(AppLocale(QString::fromLatin1(code)));
        list.append(AppLocale(QStringLiteral("zh")));
        list.append(AppLocale(QStringLiteral("zh"), QStringLiteral("Hant")));
        return list;
    }();
    return locales;
}

bool isSupportedAppLocale(const AppLocale& locale) {
    if (locale.languageCode == QLatin1String("zh")) return true;
    for (const char* code : kLanguageCodes) {
        if (locale.languageCode == QLatin1String(code)) return true;
    }
    return false;
}

const AppLocalizations& lookupAppLocalizations(const AppLocale& locale) {
    // AppLocale keeps its codes canonical, deprecated ones already replaced.
    static const AppLocalizationsZh zh(QStringLiteral("zh"));
    static const AppLocalizationsZhHant zhHant(QStringLiteral("zh_Hant"));
    static const auto others = [] {
        std::vector<std::unique_ptr<AppLocalizations>> tables;
        for (const char* code : kLanguageCodes) {
            tables.push_back(std::make_unique<AppLocalizations>(QString::fromLatin1(code)));
        }
        return tables;
    }();
    if (isTraditionalChinese(locale)) return zhHant;
    if (locale.languageCode == QLatin1String("zh")) return zh;
    for (const auto& table : others) {
        if (table->localeName() == locale.languageCode) return *table;
    }
    throw ArgumentError(QStringLiteral("The localizations delegate failed to load the unsupported locale \"%1\"")
                            .arg(locale.toString()));
}

QString localeTagOf(const AppLocale& locale) {
    return isTraditionalChinese(locale) ? QStringLiteral("zh_Hant") : locale.languageCode;
}

void setLocalizationScope(QWidget* scope, const AppLocale& locale) {
    scope->setProperty(kLocaleScopeProperty, locale.toString());
    scope->setProperty(kTableForTestingProperty, QVariant());
}

void setLocalizationScopeForTesting(QWidget* scope, const AppLocale& locale, const AppLocalizations& table) {
    scope->setProperty(kLocaleScopeProperty, locale.toString());
    scope->setProperty(kTableForTestingProperty, QVariant::fromValue(reinterpret_cast<quintptr>(&table)));
}

std::optional<AppLocale> scopeLocaleOf(const QWidget* context) {
    for (const QWidget* widget = context; widget; widget = widget->parentWidget()) {
        const QVariant tag = widget->property(kLocaleScopeProperty);
        if (tag.isValid()) return AppLocale::fromTag(tag.toString());
    }
    return std::nullopt;
}

const AppLocalizations* AppLocalizations::of(const QWidget* context) {
    for (const QWidget* widget = context; widget; widget = widget->parentWidget()) {
        const QVariant tag = widget->property(kLocaleScopeProperty);
        if (!tag.isValid()) continue;
        const QVariant standIn = widget->property(kTableForTestingProperty);
        if (standIn.isValid()) return reinterpret_cast<const AppLocalizations*>(standIn.value<quintptr>());
        const AppLocale locale = AppLocale::fromTag(tag.toString());
        return isSupportedAppLocale(locale) ? &lookupAppLocalizations(locale) : nullptr;
    }
    return nullptr;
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
