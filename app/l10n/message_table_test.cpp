// The generated table's behaviour, on a small table of the tests' own (testing/fixture_messages.json)
// built by the same generator, and the plural rules under it.
#include <QString>

#include <gtest/gtest.h>

#include "app/l10n/plural.h"
#include "l10n_fixture/messages.h"
#include "l10n_fixture/messages_registry.h"

namespace vorblen {
namespace {

using FixtureTable = fixture::AppLocalizations;
using l10n::PluralForm;
using l10n::PluralForms;

const FixtureTable& fixtureTable(const char* localeName) {
    for (const FixtureTable* table : fixture::messageTables()) {
        if (table->localeName() == QLatin1String(localeName)) return *table;
    }
    throw std::logic_error(localeName);
}

TEST(MessageTable, CountsPickTheirPluralForm) {
    struct Case {
        const char* locale;
        qint64 count;
        const char* items;          // a message with one (and, in Russian, few and many) forms
        const char* itemsWithZero;  // the same with a zero form
    };
    const Case cases[] = {
        {"en", 0, "0 items", "No items"},
        {"en", 1, "1 item", "1 item"},
        {"en", 2, "2 items", "2 items"},
        {"ru", 1, "1 элемент", "1 элемент"},
        {"ru", 21, "21 элемент", "21 элемент"},
        {"ru", 2, "2 элемента", "2 элемента"},
        {"ru", 3, "3 элемента", "3 элемента"},
        {"ru", 4, "4 элемента", "4 элемента"},
        {"ru", 22, "22 элемента", "22 элемента"},
        {"ru", 0, "0 элементов", "Нет элементов"},
        {"ru", 5, "5 элементов", "5 элементов"},
        {"ru", 11, "11 элементов", "11 элементов"},
        {"ru", 12, "12 элементов", "12 элементов"},
        {"ru", 25, "25 элементов", "25 элементов"},
        {"ru", 101, "101 элемент", "101 элемент"},
        {"ru", -21, "-21 элемент", "-21 элемент"},
        {"fr", 0, "0 élément", "Aucun élément"},  // French counts 0 as one
        {"fr", 1, "1 élément", "1 élément"},
        {"fr", 2, "2 éléments", "2 éléments"},
        {"pt", 0, "0 item", "0 items"},  // the fixture's pt has no zero form and English elsewhere
        {"pt", 2, "2 itens", "2 items"},
        {"ja", 1, "1 個", "1 items"},
        {"zh_Hant", 1, "1 项", "1 items"},  // inherits the Simplified text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.count));
        const FixtureTable& table = fixtureTable(c.locale);
        EXPECT_EQ(table.items(c.count), QString::fromUtf8(c.items));
        EXPECT_EQ(table.itemsWithZero(c.count), QString::fromUtf8(c.itemsWithZero));
    }
    // Japanese and Chinese count one only where a message says so.
    EXPECT_EQ(fixtureTable("ja").itemsWithOne(1), QStringLiteral("ひとつ"));
    EXPECT_EQ(fixtureTable("ja").itemsWithOne(21), QStringLiteral("21 個"));
    EXPECT_EQ(fixtureTable("zh_Hant").itemsWithOne(1), QStringLiteral("一项"));
}

TEST(MessageTable, ArgumentsGoInAsTheyAre) {
    const FixtureTable& en = fixtureTable("en");
    const FixtureTable& ja = fixtureTable("ja");
    EXPECT_EQ(en.tokens(16384), QStringLiteral("16384 tokens"));
    EXPECT_EQ(en.cores(16, 24), QStringLiteral("16 cores / 24 threads"));
    EXPECT_EQ(en.cores(-3, 9223372036854775807LL), QStringLiteral("-3 cores / 9223372036854775807 threads"));
    EXPECT_EQ(ja.cores(8, 16), QStringLiteral("8 コア / 16 スレッド"));
    // Japanese puts the second parameter first.
    EXPECT_EQ(en.fileIn(QStringLiteral("a.txt"), QStringLiteral("Docs")), QStringLiteral("a.txt in Docs"));
    EXPECT_EQ(ja.fileIn(QStringLiteral("a.txt"), QStringLiteral("Docs")), QStringLiteral("Docs の a.txt"));
    // An argument that looks like a placeholder stays as it is.
    EXPECT_EQ(en.fileIn(QStringLiteral("{1}"), QStringLiteral("%1")), QStringLiteral("{1} in %1"));
    EXPECT_EQ(ja.fileIn(QStringLiteral("{0}"), QString(QChar(0xE000))), QString(QChar(0xE000)) + " の {0}");
    EXPECT_EQ(en.fileIn(QString(), QString()), QStringLiteral(" in "));
}

TEST(MessageTable, TraditionalChineseInheritsWhatItDoesNotWrite) {
    EXPECT_EQ(fixtureTable("zh_Hant").fixedText(), QStringLiteral("固定的"));
    EXPECT_EQ(fixtureTable("zh_Hant").inheritedText(), QStringLiteral("继承"));
    // "same" reads the other key in the language that asks: Traditional Chinese's own.
    EXPECT_EQ(fixtureTable("zh_Hant").sameAsFixed(), QStringLiteral("固定的"));
    EXPECT_EQ(fixtureTable("zh").sameAsFixed(), QStringLiteral("固定"));
    EXPECT_EQ(fixtureTable("de").partlySame(), QStringLiteral("Fixed"));
    EXPECT_EQ(fixtureTable("fr").partlySame(), QStringLiteral("Partly"));
    const fixture::AppLocalizationsZh& zh = fixture::AppLocalizationsZhHant();
    EXPECT_EQ(zh.localeName(), QStringLiteral("zh_Hant"));
}

TEST(PluralRules, CategoriesComeFromTheLocalesRules) {
    struct Case {
        const char* locale;
        qint64 count;
        PluralForm category;
    };
    const Case cases[] = {
        {"en", 1, PluralForm::one},   {"en", 0, PluralForm::other},      {"de", 1, PluralForm::one},
        {"fr", 0, PluralForm::one},   {"fr", 1, PluralForm::one},        {"fr", 2, PluralForm::other},
        {"pt", 0, PluralForm::one},   {"ru", 21, PluralForm::one},       {"ru", 11, PluralForm::many},
        {"ru", 24, PluralForm::few},  {"ru", 14, PluralForm::many},      {"tr", 1, PluralForm::one},
        {"ja", 1, PluralForm::other}, {"zh_Hant", 1, PluralForm::other}, {"ar", 2, PluralForm::two},
        {"xx", 1, PluralForm::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.count));
        EXPECT_EQ(l10n::pluralCategory(QString::fromLatin1(c.locale), c.count), c.category);
    }
}

TEST(PluralRules, AMissingFormFallsBack) {
    using l10n::formBit;
    const PluralForms oneFewOther = formBit(PluralForm::one) | formBit(PluralForm::few) | formBit(PluralForm::other);
    const PluralForms otherOnly = formBit(PluralForm::other);
    const PluralForms withTwo = oneFewOther | formBit(PluralForm::two);
    // Arabic's 2 is "two": without a two form it takes few.
    EXPECT_EQ(l10n::selectPluralForm(u"ar", 2, oneFewOther), PluralForm::few);
    EXPECT_EQ(l10n::selectPluralForm(u"ar", 2, withTwo), PluralForm::two);
    EXPECT_EQ(l10n::selectPluralForm(u"en", 2, withTwo), PluralForm::two);  // an exact 2 takes a two form
    EXPECT_EQ(l10n::selectPluralForm(u"ru", 5, oneFewOther), PluralForm::other);
    EXPECT_EQ(l10n::selectPluralForm(u"ru", 1, otherOnly), PluralForm::other);
    EXPECT_EQ(l10n::selectPluralForm(u"ja", 1, oneFewOther), PluralForm::one);
}

}  // namespace
}  // namespace vorblen
