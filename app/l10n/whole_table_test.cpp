// Checks over every key of the shipped table at once: through the generated members with sample
// arguments (the key registry), and over the resolved forms the generator wrote beside them. A
// translation itself cannot be judged here; its shape and typography can.
#include <QRegularExpression>
#include <QString>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/l10n/app_localizations.h"
#include "app/l10n/messages_registry.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;

// Parses the file on the first call and hands every test the same document. The ordered JSON type
// keeps the keys in file order, so failures come out in that order too.
const Json& resolvedMessages() {
    static const Json doc = [] {
        std::ifstream in(VORBLEN_RESOLVED_MESSAGES);
        // A file that can't be opened reads as empty input, on which parse throws. The calling
        // test then fails, rather than looping over no keys and passing.
        return Json::parse(in);
    }();
    return doc;
}

// Each form of a key in a locale, placeholders still in.
std::vector<std::pair<std::string, QString>> formsOf(const Json& entry, const std::string& locale) {
    std::vector<std::pair<std::string, QString>> forms;
    // at() throws when the entry has no such locale, so a key left out of one language fails the
    // test that asks for it.
    const Json& value = entry.at(locale);
    // A message without plural forms is a bare string and is reported as its single form "other".
    // An object gives one pair per member: {"one": a, "other": b} becomes ("one", a), ("other",
    // b).
    if (value.is_string()) {
        forms.emplace_back("other", QString::fromStdString(value.get<std::string>()));
    } else {
        for (const auto& [form, text] : value.items())
            forms.emplace_back(form, QString::fromStdString(text.get<std::string>()));
    }
    return forms;
}

// The locale names as the resolved file spells them. Tests walk this list and not an entry's own
// members, because an entry also holds "count", which is no language.
const std::vector<std::string>& allLocales() {
    static const std::vector<std::string> locales = {"de", "en", "es", "fr", "id", "ja",     "ko",
                                                     "pt", "ru", "tr", "vi", "zh", "zh_Hant"};
    return locales;
}

// Takes in kana, ideographs and, through 0x3000 and 0xFF00, the full-width punctuation itself, so
// an ASCII mark beside "。" counts as beside CJK. A null QChar, used for the edge of a text, is in
// none of the ranges.
bool isCjk(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x3000 && u <= 0x30FF) || (u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) ||
           (u >= 0xFF00 && u <= 0xFFEF);
}

// Where the locale's "one" covers only the count 1, its one form may write the number as a word. French
// and Portuguese "one" also covers 0, unless the message gives 0 a zero form of its own; Russian "one"
// covers 21, 31 and so on.
bool oneMeansExactlyOne(const std::string& localeName, bool zeroForm) {
    // Asked before the zero form, which can't help here: even with 0 worded apart, Russian "one"
    // still has to tell 1 from 21.
    if (localeName == "ru") return false;
    // For French without a zero form this is false, as "one" then serves both 0 and 1. With a zero
    // form only 1 is left, and it is true.
    return zeroForm || (localeName != "fr" && localeName != "pt");
}

// Comparing whole sets catches a difference either way: a key in the file that can't be called,
// and a registered key with no resolved text.
TEST(WholeTable, TheRegistryHasEveryGeneratedKey) {
    std::set<std::string> registered;
    for (const auto& key : messageKeys()) registered.insert(key.name);
    std::set<std::string> resolved;
    for (const auto& [key, entry] : resolvedMessages().items()) resolved.insert(key);
    EXPECT_EQ(registered, resolved);
    EXPECT_EQ(messageTables().size(), 13u);
}

// Calls each member through the registry with made-up arguments, one run per sample count, and
// looks for those arguments in the answer. A form that drops an argument fails in the run whose
// count selects it.
TEST(WholeTable, EveryKeyAnswersInEveryLanguageWithEachArgumentShown) {
    static const QRegularExpression placeholder(QStringLiteral("\\{\\d+\\}"));
    // Chosen to reach the different plural forms. In Russian 1, 21 and 101 take "one", 2, 3 and 22
    // take "few", and 0, 5 and 11 take "many".
    const qint64 counts[] = {0, 1, 2, 3, 5, 11, 21, 22, 101};
    for (const AppLocalizations* table : messageTables()) {
        for (const MessageKey& key : messageKeys()) {
            const std::string params = key.params;
            // key.count is the position of the counting parameter, negative when there is none.
            // Such a key runs once, and the 0 is never passed on, since no position equals a
            // negative index.
            const auto runs =
                key.count < 0 ? std::vector<qint64>{0} : std::vector<qint64>(std::begin(counts), std::end(counts));
            for (qint64 count : runs) {
                SCOPED_TRACE(table->localeName().toStdString() + " " + key.name + " count " + std::to_string(count));
                QVariantList arguments;
                QStringList shown;
                for (size_t p = 0; p < params.size(); ++p) {
                    // The count is kept out of the shown list because some forms may word it or
                    // leave it out; it has its own check below.
                    if (static_cast<int>(p) == key.count) {
                        arguments << QVariant::fromValue<qlonglong>(count);
                    } else if (params[p] == 'i') {
                        // Each position gets its own number, 4000, 4111, 4222 and so on, so one
                        // argument can't stand in for another that is missing. The text must show
                        // it as plain digits, without a grouping mark.
                        arguments << QVariant::fromValue<qlonglong>(4000 + static_cast<qlonglong>(p) * 111);
                        shown << QString::number(4000 + p * 111);
                    } else {
                        arguments << QStringLiteral("Arg%1x").arg(p);
                        shown << QStringLiteral("Arg%1x").arg(p);
                    }
                }
                const QString text = key.call(*table, arguments);
                EXPECT_FALSE(text.trimmed().isEmpty());
                EXPECT_FALSE(text.contains(placeholder)) << text.toStdString();
                // The range is Unicode's Private Use Area, whose characters have no standard
                // meaning or glyph, so none may reach the user.
                for (QChar c : text) EXPECT_FALSE(c.unicode() >= 0xE000 && c.unicode() <= 0xF8FF);
                for (const QString& argument : shown) EXPECT_TRUE(text.contains(argument)) << text.toStdString();
                if (key.count < 0) continue;
                // An empty raw form is read as "this message has no such form in this language".
                const bool zeroForm = !rawMessageForm(*table, key.index, l10n::PluralForm::zero).isEmpty();
                const bool oneForm = !rawMessageForm(*table, key.index, l10n::PluralForm::one).isEmpty();
                // German may write its "one" form as a word when the count is 1. French may do so
                // only if the message also has a zero form; otherwise the text must contain "1". A
                // zero form frees the count 0 in any language.
                const bool mayOmit =
                    (count == 0 && zeroForm) ||
                    (count == 1 && oneForm && oneMeansExactlyOne(table->localeName().toStdString(), zeroForm));
                if (!mayOmit) {
                    EXPECT_TRUE(text.contains(QString::number(count))) << text.toStdString();
                }
            }
        }
    }
}

// Reads the forms with their placeholders still in, so unlike the test above it doesn't depend on
// which sample counts are run.
TEST(WholeTable, OneFormsWhereOneCoversMoreThanOneCarryTheCount) {
    for (const auto& [key, entry] : resolvedMessages().items()) {
        if (entry.at("count").is_null()) continue;
        // "count" holds the parameter's position, so 0 gives the placeholder "{0}" to look for.
        const QString count = QStringLiteral("{%1}").arg(entry.at("count").get<int>());
        // The three locales for which oneMeansExactlyOne can answer false. Another language added
        // there belongs here too.
        for (const char* locale : {"fr", "pt", "ru"}) {
            const auto forms = formsOf(entry, locale);
            const bool zeroForm =
                std::any_of(forms.begin(), forms.end(), [](const auto& f) { return f.first == "zero"; });
            if (oneMeansExactlyOne(locale, zeroForm)) continue;
            for (const auto& [form, text] : forms) {
                if (form != "one") continue;
                EXPECT_TRUE(text.contains(count)) << key << " " << locale << ": " << text.toStdString();
            }
        }
    }
}

// English decides. If any English form of a key has the name, every form in every language must
// have it, apart from the listed pairs; if none has, no language may add it.
TEST(WholeTable, TheProductIsNamedInEachLanguagesWay) {
    // Texts that some languages word without the name (the browser pane's promise reads "connects
    // only when you …" in Japanese, Korean and Chinese).
    const std::set<std::pair<std::string, std::string>> unnamed = {
        {"browserEmptyBody", "ja"},      {"browserEmptyBody", "ko"},          {"browserEmptyBody", "zh"},
        {"browserEmptyBody", "zh_Hant"}, {"browserEmptyBodyLinux", "ja"},     {"browserEmptyBodyLinux", "ko"},
        {"browserEmptyBodyLinux", "zh"}, {"browserEmptyBodyLinux", "zh_Hant"}};
    const QString latin = QStringLiteral("Vorblen");
    const QString simplified = QStringLiteral("沃布伦");
    const QString traditional = QStringLiteral("沃布倫");
    for (const auto& [key, entry] : resolvedMessages().items()) {
        const auto english = formsOf(entry, "en");
        const bool namedInEnglish =
            std::any_of(english.begin(), english.end(), [&](const auto& f) { return f.second.contains(latin); });
        for (const auto& locale : allLocales()) {
            // A listed pair isn't skipped: named becomes false, so the name must be absent there.
            // A translation that starts to use it has to leave the list.
            const bool named = namedInEnglish && !unnamed.count({key, locale});
            for (const auto& [form, text] : formsOf(entry, locale)) {
                SCOPED_TRACE(key + " " + locale + " " + form + ": " + text.toStdString());
                if (locale == "zh" || locale == "zh_Hant") {
                    const QString own = locale == "zh" ? simplified : traditional;
                    const QString other = locale == "zh" ? traditional : simplified;
                    EXPECT_EQ(text.contains(own), named);
                    // The two spellings differ only in their last character, so a text copied from
                    // one Chinese table to the other is caught here.
                    EXPECT_FALSE(text.contains(other));
                    // The Latin name only after the Chinese one: "沃布伦 Vorblen".
                    EXPECT_EQ(text.count(latin), text.count(own + u' ' + latin));
                } else {
                    EXPECT_EQ(text.contains(latin), named);
                    EXPECT_FALSE(text.contains(simplified) || text.contains(traditional));
                }
            }
        }
    }
}

// Expects U+00A0 before a colon, a percent sign and a closing guillemet and after an opening one,
// and the narrow U+202F before a semicolon and a question mark. An ordinary space fails, as a line
// could break there.
TEST(WholeTable, FrenchSpacesBeforeItsPunctuation) {
    for (const auto& [key, entry] : resolvedMessages().items()) {
        for (const auto& [form, text] : formsOf(entry, "fr")) {
            SCOPED_TRACE(key + " " + form + ": " + text.toStdString());
            for (qsizetype i = 0; i < text.size(); ++i) {
                const QChar c = text[i];
                // At either end of the text the neighbour is a null QChar, which equals neither
                // space, so a mark that opens the text fails.
                const QChar before = i > 0 ? text[i - 1] : QChar();
                const QChar after = i + 1 < text.size() ? text[i + 1] : QChar();
                if (c == u':') {
                    // Not in an address ("http://") or a time ("12:30").
                    if (after == u'/' || (before.isDigit() && after.isDigit())) continue;
                    EXPECT_EQ(before, QChar(0x00A0)) << "before ':' at " << i;
                } else if (c == u'%') {
                    EXPECT_EQ(before, QChar(0x00A0)) << "before '%' at " << i;
                } else if (c == u';' || c == u'?') {
                    EXPECT_EQ(before, QChar(0x202F)) << "before '" << char(c.unicode()) << "' at " << i;
                } else if (c == u'«') {
                    EXPECT_EQ(after, QChar(0x00A0)) << "after '«' at " << i;
                } else if (c == u'»') {
                    EXPECT_EQ(before, QChar(0x00A0)) << "before '»' at " << i;
                }
            }
        }
    }
}

TEST(WholeTable, ChineseAndJapaneseUseFullWidthPunctuation) {
    // Keys whose ASCII punctuation belongs to a name, a command or a path that the text quotes.
    const std::set<std::string> exceptions = {};
    for (const auto& [key, entry] : resolvedMessages().items()) {
        if (exceptions.count(key)) continue;
        for (const char* locale : {"zh", "zh_Hant", "ja"}) {
            for (const auto& [form, raw] : formsOf(entry, locale)) {
                // A placeholder becomes a Latin letter, so it is judged like a quoted name. After
                // a CJK character, ".{0}" turns into ".X" and passes as the dot of a suffix; with
                // the brace left in, it would be taken for a full stop.
                const QString text =
                    QString(raw).replace(QRegularExpression(QStringLiteral("\\{\\d+\\}")), QStringLiteral("X"));
                SCOPED_TRACE(key + " " + locale + " " + form + ": " + text.toStdString());
                for (qsizetype i = 0; i < text.size(); ++i) {
                    const QChar c = text[i];
                    const QChar before = i > 0 ? text[i - 1] : QChar();
                    const QChar after = i + 1 < text.size() ? text[i + 1] : QChar();
                    const bool closing = QStringLiteral(",:;!?)").contains(c);
                    // Only a CJK character directly before the mark is wrong: "PDF:" passes, while
                    // "文件:" needs the full-width colon.
                    if (closing) {
                        EXPECT_FALSE(isCjk(before)) << "'" << char(c.unicode()) << "' after a CJK character";
                    }
                    if (c == u'(') {
                        EXPECT_FALSE(isCjk(after) || isCjk(before)) << "'(' beside a CJK character";
                    }
                    if (c == u')') {
                        // The character before ")" was checked with the closing marks; this covers
                        // the one after, as in "(PDF)文件".
                        EXPECT_FALSE(isCjk(after)) << "')' before a CJK character";
                    }
                    // A full stop, as opposed to the dot of ".docx".
                    if (c == u'.' && isCjk(before) && !after.isLetterOrNumber())
                        ADD_FAILURE() << "'.' ends a CJK sentence";
                }
            }
        }
    }
}

TEST(WholeTable, LinuxVariantsDoNotSpeakOfWindows) {
    int variants = 0;
    for (const auto& [key, entry] : resolvedMessages().items()) {
        // The size test must come first: for a shorter key, size() - 5 wraps round to a huge
        // position and compare throws.
        if (key.size() < 5 || key.compare(key.size() - 5, 5, "Linux") != 0) continue;
        ++variants;
        for (const auto& locale : allLocales()) {
            for (const auto& [form, text] : formsOf(entry, locale)) {
                EXPECT_FALSE(text.contains(QStringLiteral("Windows"))) << key << " " << locale;
                EXPECT_FALSE(text.contains(QStringLiteral(".exe"))) << key << " " << locale;
            }
        }
    }
    // Keeps the test from passing on nothing if the suffix changes and the loop no longer finds
    // the variants.
    EXPECT_GE(variants, 8);
}

// Checks that the getters exist, that exactly the expected keys have a variant, and that each
// getter returns the text of the message it stands for.
TEST(WholeTable, PlatformTextsAnswerThisPlatformsVariant) {
    std::set<std::string> getters;
    for (const PlatformTextKey& key : platformTextKeys()) getters.insert(key.getter);
    for (const char* getter :
         {"privacyNoteP", "imageEngineMissingP", "autostartHintP", "autostartBlockedP", "errorModelMissingP",
          "keepAwakeOnBatteryHintP", "lanDescriptionP", "closeBehaviorBackgroundP", "closeBehaviorHintP",
          "unlockInvalidatedP", "closeDialogBodyP", "riskSystemWriteP", "keySecurityKeyUnavailableP",
          "terminalToolDescP", "browserEmptyBodyP", "browserNeedsRuntimeP", "imageErrorNoEngineP",
          "imageEngineWrongFileP"}) {
        // Checked one way only: further getters may be added without touching this list.
        EXPECT_TRUE(getters.count(getter)) << getter;
    }
    // The base keys that must have a variant on this platform. The comparison below works both
    // ways, so a variant for a key not listed here, such as "privacyNote", fails as well.
    const std::set<std::string> mended = {"autostartHint",       "autostartBlocked",          "keepAwakeOnBatteryHint",
                                          "lanDescription",      "unlockInvalidated",         "imageEngineMissing",
                                          "riskSystemWrite",     "keySecurityKeyUnavailable", "terminalToolDesc",
                                          "browserEmptyBody",    "browserNeedsRuntime",       "imageErrorNoEngine",
                                          "imageEngineWrongFile"};
    for (const PlatformTextKey& key : platformTextKeys()) {
        EXPECT_EQ(key.variant != nullptr, mended.count(key.base) > 0) << key.base;
        const std::string answered = key.variant ? key.variant : key.base;
        for (const AppLocalizations* table : messageTables()) {
            for (const MessageKey& message : messageKeys()) {
                if (answered != message.name) continue;
                // Platform getters take nothing but the table, so the message is called with an
                // empty argument list.
                EXPECT_EQ(key.call(*table), message.call(*table, {})) << key.getter;
            }
        }
    }
}

}  // namespace
}  // namespace vorblen
