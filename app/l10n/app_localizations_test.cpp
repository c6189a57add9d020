/*
 * Checks the table lookup by locale, the scopes in the widget tree and the round of language
 * change events. The lookup tests compare table addresses, locale names and sample texts against
 * literal values. The switch tests build small widget trees under a root, call switchLanguage()
 * and read what each widget recorded from its change events. Tests that switch the language end by
 * switching back to English, because Qt's catalogue serves the whole process and not just the root
 * of one test.
 */
#include "app/l10n/app_localizations.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/errors.h"

namespace vorblen {
namespace {

// Each tag is parsed, stored in a scope and read back through the widget, so the normalised form
// must survive the trip through the property's string. "zh-Hant-TW", for instance, ends at the
// "zh_Hant" table with lang "zh" and is not Simplified, while "zh-TW" has no script and ends at
// "zh".
TEST(AppLocalizations, ChoosesTheTableByNormalisedLanguageAndScript) {
    struct Case {
        const char* tag;
        const char* localeName;  // empty: unsupported
        const char* localeTag;
        const char* lang;
        bool simplifiedChinese;
    };
    const Case cases[] = {
        {"in", "id", "id", "en", false},  // the deprecated code of Indonesian
        {"iw", "", "he", "en", false},    // Hebrew's old code: replaced, and not ours
        {"aam", "", "aas", "en", false},  // a three-letter replacement
        {"yuu", "", "yug", "en", false},
        {"zh", "zh", "zh", "zh", true},
        {"zh-Hans", "zh", "zh", "zh", true},
        {"zh-CN", "zh", "zh", "zh", true},
        {"zh-TW", "zh", "zh", "zh", true},  // the region alone does not choose the script
        {"zh-Hant", "zh_Hant", "zh_Hant", "zh", false},
        {"zh-Hant-TW", "zh_Hant", "zh_Hant", "zh", false},
        {"zh-Hant-HK", "zh_Hant", "zh_Hant", "zh", false},
        {"pt-BR", "pt", "pt", "en", false},
        {"pt-PT", "pt", "pt", "en", false},
        {"en-GB", "en", "en", "en", false},
        {"en-Latn-US", "en", "en", "en", false},
        {"ja-JP", "ja", "ja", "en", false},
        {"ko-KR", "ko", "ko", "en", false},
        {"sv", "", "sv", "en", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const AppLocale locale = AppLocale::fromTag(QString::fromUtf8(c.tag));
        QWidget scope;
        setLocalizationScope(&scope, locale);
        // Checked for unsupported languages as well: the tag comes from the scope's locale and
        // needs no table, so "iw" still gives "he".
        EXPECT_EQ(L10nContext::localeTag(&scope), QString::fromUtf8(c.localeTag));
        EXPECT_EQ(L10nContext::lang(&scope), QString::fromUtf8(c.lang));
        EXPECT_EQ(L10nContext::simplifiedChinese(&scope), c.simplifiedChinese);
        const bool supported = *c.localeName != '\0';
        EXPECT_EQ(isSupportedAppLocale(locale), supported);
        if (!supported) {
            EXPECT_THROW(lookupAppLocalizations(locale), ArgumentError);
            EXPECT_EQ(AppLocalizations::of(&scope), nullptr);
            continue;
        }
        EXPECT_EQ(lookupAppLocalizations(locale).localeName(), QString::fromUtf8(c.localeName));
        // Compares addresses, not contents: the widget lookup must hand out the very table that
        // the lookup by locale returns.
        EXPECT_EQ(AppLocalizations::of(&scope), &lookupAppLocalizations(locale));
        EXPECT_EQ(&L10nContext::l10n(&scope), &lookupAppLocalizations(locale));
    }
}

TEST(AppLocalizations, DeclaresItsThirteenLocalesInOrder) {
    QStringList tags;
    for (const AppLocale& locale : supportedAppLocales()) tags << locale.toString();
    EXPECT_EQ(tags, QStringList({"de", "en", "es", "fr", "id", "ja", "ko", "pt", "ru", "tr", "vi", "zh", "zh_Hant"}));
    for (const AppLocale& locale : supportedAppLocales()) {
        // Ties three things together for each locale offered: the list entry, the table it leads
        // to and the tag used for dates and numbers.
        EXPECT_EQ(lookupAppLocalizations(locale).localeName(), localeTagOf(locale));
    }
}

// The message shows the canonical locale rather than the input: "iw-IL" becomes "he_IL", with the
// language replaced and the region kept.
TEST(AppLocalizations, AnUnsupportedLocaleIsRefusedByName) {
    try {
        lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("iw-IL")));
        FAIL() << "Hebrew has no table";
    } catch (const ArgumentError& error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"he_IL\". This is "
                                 "likely a fault in the generation of the message table. Please report it "
                                 "together with the configuration the table was generated with."));
    }
}

TEST(AppLocalizations, ShellTextsAsTheirRowsSay) {
    const auto& en = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    const auto& ru = lookupAppLocalizations(AppLocale(QStringLiteral("ru")));
    const auto& zh = lookupAppLocalizations(AppLocale(QStringLiteral("zh")));
    const auto& zhHant = lookupAppLocalizations(AppLocale(QStringLiteral("zh"), QStringLiteral("Hant")));
    // An empty argument leaves the rest of the text as it is, including the space after the word.
    EXPECT_EQ(en.versionLabel(QString()), QStringLiteral("Version "));
    EXPECT_EQ(zhHant.versionLabel(QStringLiteral("1.2")), QStringLiteral("版本 1.2"));
    // Two keys may share one English text and still differ elsewhere, as the two Russian lines
    // below show, so one cannot stand in for the other.
    EXPECT_EQ(en.closeBehaviorExit(), en.trayQuit());
    EXPECT_EQ(ru.closeBehaviorExit(), QStringLiteral("Выйти"));
    EXPECT_EQ(ru.trayQuit(), QStringLiteral("Выход"));
    EXPECT_EQ(zh.trayTooltip(), QStringLiteral("沃布伦 Vorblen"));
    EXPECT_EQ(zhHant.trayTooltip(), QStringLiteral("沃布倫 Vorblen"));
    EXPECT_EQ(en.trayTooltip(), QStringLiteral("Vorblen"));
    EXPECT_EQ(zh.appTitle(), QStringLiteral("沃布伦"));
    EXPECT_EQ(zhHant.appTitle(), QStringLiteral("沃布倫"));
    EXPECT_EQ(en.updateAvailable(QStringLiteral("0.3.0"), QStringLiteral("0.2.38")),
              QStringLiteral("Version 0.3.0 is available (current: 0.2.38)."));
    EXPECT_EQ(lookupAppLocalizations(AppLocale(QStringLiteral("ko"))).updateUpToDate(QStringLiteral("1.0")),
              QStringLiteral("최신 버전(1.0)을 사용하고 있습니다."));
    // The proxy's background notices are looked up with no widget at all.
    EXPECT_EQ(lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("pt-BR"))).proxyNotifyOn(),
              QStringLiteral("A API de encaminhamento local está ativada"));
    EXPECT_EQ(zhHant.proxyNotifyPaused(), QStringLiteral("本機轉送 API 已暫停。開啟沃布倫即可恢復。"));
}

// The quoted button in the ready text is the button's own label, in every language.
TEST(AppLocalizations, TheReadyTextQuotesTheRestartButton) {
    for (const AppLocale& locale : supportedAppLocales()) {
        const auto& texts = lookupAppLocalizations(locale);
        SCOPED_TRACE(texts.localeName().toStdString());
        EXPECT_TRUE(texts.updateReady().contains(texts.updateRestart()));
    }
}

// Before a scope is set, the table is null while lang() already answers "en"; only l10n() insists
// on a scope.
TEST(AppLocalizations, FoundThroughTheWidgetTree) {
    QWidget root;
    auto* child = new QWidget(&root);
    EXPECT_EQ(AppLocalizations::of(child), nullptr);
    EXPECT_EQ(L10nContext::lang(child), QStringLiteral("en"));
    setLocalizationScope(&root, AppLocale(QStringLiteral("zh"), QStringLiteral("Hant")));
    ASSERT_NE(AppLocalizations::of(child), nullptr);
    EXPECT_EQ(L10nContext::l10n(child).localeName(), QStringLiteral("zh_Hant"));
    EXPECT_EQ(L10nContext::localeTag(child), QStringLiteral("zh_Hant"));
    // A nearer scope wins.
    setLocalizationScope(child, AppLocale(QStringLiteral("ja")));
    EXPECT_EQ(L10nContext::l10n(child).localeName(), QStringLiteral("ja"));
    // The child's own scope leaves its parent's untouched.
    EXPECT_EQ(L10nContext::l10n(&root).localeName(), QStringLiteral("zh_Hant"));
}

TEST(AppLocalizationsDeathTest, TheTableOutsideEveryScopeStopsTheProgram) {
    // This style runs the test binary afresh for the process that is to die instead of continuing
    // in a forked copy, which matters when the process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QWidget orphan;
    EXPECT_DEATH(L10nContext::l10n(&orphan), "outside every localization scope");
}

// Re-texts itself from the table on each language change, and counts the changes.
class Retexting : public QWidget {
public:
    using QWidget::QWidget;
    int changes = 0;
    QString text;
    // A widget to destroy from within the change handler. It turns null once that widget is gone,
    // so a later change deletes nothing a second time.
    QPointer<QWidget> deleteOnChange;

protected:
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() != QEvent::LanguageChange) return;
        // Counted before the table is looked up, so an event counts even when the widget has no
        // table.
        ++changes;
        if (const AppLocalizations* texts = AppLocalizations::of(this)) text = texts->closeDialogTitle();
        delete deleteOnChange.data();
    }
};

// The nested widgets show whether events repeat along the chain of parents, and the line edit
// shows whether Qt's own labels follow the switch.
TEST(AppLocalizations, ALanguageSwitchReachesEveryWidgetOnceAndQtsOwnLabels) {
    QWidget root;
    auto* outer = new Retexting(&root);
    auto* inner = new Retexting(outer);
    auto* deep = new Retexting(inner);
    auto* edit = new QLineEdit(&root);
    switchLanguage(&root, AppLocale(QStringLiteral("en")));
    EXPECT_EQ(deep->text, QStringLiteral("Close Vorblen?"));

    switchLanguage(&root, AppLocale(QStringLiteral("de")));
    QCoreApplication::processEvents();  // Qt's own posted changes would arrive now
    EXPECT_EQ(deep->text, QStringLiteral("Vorblen schließen?"));
    // Two switches so far, hence two changes each. If Qt's passing to children were let through,
    // the deepest widget would hear four per switch: its own and one each by way of the root, the
    // outer and the inner widget.
    EXPECT_EQ(outer->changes, 2);
    EXPECT_EQ(inner->changes, 2);
    EXPECT_EQ(deep->changes, 2);

    // The caller owns the menu. Its labels are translated when it is created, so a new one is made
    // after each switch.
    const std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
    QStringList labels;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) labels << action->text().section(u'\t', 0, 0);  // without the shortcut
    }
    EXPECT_TRUE(labels.contains(QStringLiteral("&Kopieren"))) << labels.join(u'|').toStdString();
    EXPECT_TRUE(labels.contains(QStringLiteral("Alles auswählen"))) << labels.join(u'|').toStdString();

    // Indonesian has no catalogue of Qt's: its widgets speak English, and the table still changes.
    switchLanguage(&root, AppLocale(QStringLiteral("id")));
    EXPECT_EQ(deep->text, QStringLiteral("Tutup Vorblen?"));
    const std::unique_ptr<QMenu> english(edit->createStandardContextMenu());
    bool copy = false;
    for (QAction* action : english->actions())
        copy = copy || action->text().section(u'\t', 0, 0) == QStringLiteral("&Copy");
    EXPECT_TRUE(copy);
    switchLanguage(&root, AppLocale(QStringLiteral("en")));
}

// The first widget's handler deletes the second while the round is still going, before the second
// has had its event.
TEST(AppLocalizations, AWidgetMayDeleteAnotherWhileTheChangeGoesRound) {
    QWidget root;
    auto* first = new Retexting(&root);
    QPointer<Retexting> second = new Retexting(&root);
    // Dies with its parent, so the round has to skip a deleted descendant as well as the widget
    // deleted directly.
    new Retexting(second.data());
    first->deleteOnChange = second.data();
    switchLanguage(&root, AppLocale(QStringLiteral("fr")));
    EXPECT_TRUE(second.isNull());
    // The deletion neither ends the first widget's handling early nor brings it a second event.
    EXPECT_EQ(first->changes, 1);
    switchLanguage(&root, AppLocale(QStringLiteral("en")));
}

}  // namespace
}  // namespace vorblen
