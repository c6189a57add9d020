#include "app/l10n/app_localizations.h"

#include <QWidget>

#include <gtest/gtest.h>

#include "app/core/errors.h"

namespace vorblen {
namespace {

TEST(AppLocalizations, ChoosesTheTableByLanguageAndScript) {
    struct Case {
        const char* tag;
        const char* localeName;
        const char* title;
        const char* tooltip;
    };
    const Case cases[] = {
        {"en", "en", "Vorblen", "Vorblen"},
        {"en-GB", "en", "Vorblen", "Vorblen"},
        {"in", "id", "Vorblen", "Vorblen"},
        {"zh", "zh", "沃布伦", "沃布伦 Vorblen"},
        {"zh-Hans-CN", "zh", "沃布伦", "沃布伦 Vorblen"},
        {"zh-TW", "zh", "沃布伦", "沃布伦 Vorblen"},  // the region alone does not choose the script
        {"zh-Hant-TW", "zh_Hant", "沃布倫", "沃布倫 Vorblen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const AppLocalizations& table = lookupAppLocalizations(AppLocale::fromTag(QString::fromUtf8(c.tag)));
        EXPECT_EQ(table.localeName(), QString::fromUtf8(c.localeName));
        EXPECT_EQ(table.appTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(table.trayTooltip(), QString::fromUtf8(c.tooltip));
    }
    EXPECT_EQ(lookupAppLocalizations(AppLocale(QStringLiteral("zh"), QStringLiteral("Hant"))).trayQuit(),
              QStringLiteral("Quit"));
    EXPECT_EQ(supportedAppLocales().size(), 13);
}

TEST(AppLocalizations, RefusesALanguageItDoesNotHave) {
    EXPECT_THROW(lookupAppLocalizations(AppLocale(QStringLiteral("sv"))), ArgumentError);
    EXPECT_FALSE(isSupportedAppLocale(AppLocale(QStringLiteral("he"))));
}

TEST(AppLocalizations, FoundThroughTheWidgetTree) {
    QWidget root;
    auto* child = new QWidget(&root);
    EXPECT_EQ(AppLocalizations::of(child), nullptr);
    EXPECT_EQ(L10nContext::lang(child), QStringLiteral("en"));
    setLocalizationScope(&root, AppLocale(QStringLiteral("zh"), QStringLiteral("Hant")));
    ASSERT_NE(AppLocalizations::of(child), nullptr);
    EXPECT_EQ(AppLocalizations::of(child)->localeName(), QStringLiteral("zh_Hant"));
    EXPECT_EQ(L10nContext::lang(child), QStringLiteral("zh"));
    EXPECT_FALSE(L10nContext::simplifiedChinese(child));
    EXPECT_TRUE(L10nContext::simplifiedChinese(AppLocale(QStringLiteral("zh"))));
    EXPECT_EQ(localeTagOf(AppLocale::fromTag(QStringLiteral("zh-Hant-HK"))), QStringLiteral("zh_Hant"));
    EXPECT_EQ(localeTagOf(AppLocale::fromTag(QStringLiteral("pt-BR"))), QStringLiteral("pt"));
}

TEST(AppLocalizations, AStandInTableHoldsUntilTheScopeIsSetAgain) {
    const AppLocalizations standIn(QStringLiteral("de"));
    QWidget root;
    auto* child = new QWidget(&root);
    setLocalizationScopeForTesting(&root, AppLocale(QStringLiteral("zh")), standIn);
    EXPECT_EQ(AppLocalizations::of(child), &standIn);
    EXPECT_EQ(L10nContext::lang(child), QStringLiteral("zh"));
    setLocalizationScope(&root, AppLocale(QStringLiteral("zh")));
    EXPECT_EQ(AppLocalizations::of(child), &lookupAppLocalizations(AppLocale(QStringLiteral("zh"))));
}

}  // namespace
}  // namespace vorblen
