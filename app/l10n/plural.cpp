/*
 * Picks a plural form in two stages. selectPluralForm tries the exact forms for 0, 1 and 2, then
 * asks pluralCategory, which cuts the locale name to its language, runs ICU's rules for it and
 * maps the keyword they return to a PluralForm. The rules of the table's languages are built
 * together on the first call and only read afterwards; other rules live for one call.
 */
#include "app/l10n/plural.h"

#include <array>
#include <cmath>
#include <memory>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

namespace vorblen::l10n {

namespace {

// The languages whose rules the table uses; anything else gets rules made on each call.
constexpr std::array<const char*, 12> kLanguages = {"de", "en", "es", "fr", "id", "ja",
                                                    "ko", "pt", "ru", "tr", "vi", "zh"};

std::unique_ptr<icu::PluralRules> rulesFor(const char* language) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(language), status));
    if (U_FAILURE(status)) return nullptr;
    return rules;
}

struct LoadedRules {
    std::array<std::unique_ptr<icu::PluralRules>, kLanguages.size()> rules;
    LoadedRules() {
        for (size_t i = 0; i < kLanguages.size(); ++i) rules[i] = rulesFor(kLanguages[i]);
    }
};

// "zh_Hant" and "pt_BR" count by their language.
QByteArray languageOf(QStringView localeName) {
    // Only an underscore cuts: "pt_BR" has it at 2 and gives "pt", while a name without one stays
    // whole.
    const qsizetype end = localeName.indexOf(u'_');
    return (end < 0 ? localeName : localeName.left(end)).toLatin1();
}

PluralForm formNamed(const icu::UnicodeString& keyword) {
    static const std::array<std::pair<const char16_t*, PluralForm>, 5> names = {{
        {u"zero", PluralForm::zero},
        {u"one", PluralForm::one},
        {u"two", PluralForm::two},
        {u"few", PluralForm::few},
        {u"many", PluralForm::many},
    }};
    for (const auto& [name, form] : names) {
        if (keyword == icu::UnicodeString(name)) return form;
    }
    return PluralForm::other;
}

}  // namespace

PluralForm pluralCategory(QStringView localeName, qint64 count) {
    static const LoadedRules loaded;
    const QByteArray language = languageOf(localeName);
    const icu::PluralRules* rules = nullptr;
    std::unique_ptr<icu::PluralRules> own;
    for (size_t i = 0; i < kLanguages.size(); ++i) {
        if (language == kLanguages[i]) rules = loaded.rules[i].get();
    }
    // Also reached when a table language failed to load: its slot is null, so each such call tries
    // again.
    if (!rules) {
        own = rulesFor(language.constData());
        rules = own.get();
    }
    if (!rules) return PluralForm::other;
    // CLDR rules read the absolute value.
    return formNamed(rules->select(std::fabs(static_cast<double>(count))));
}

PluralForm selectPluralForm(QStringView localeName, qint64 count, PluralForms given) {
    const auto has = [given](PluralForm form) { return (given & formBit(form)) != 0; };
    // Exact forms win over the locale's rules: English puts 0 in other, yet a message with a zero
    // form shows that.
    if (count == 0 && has(PluralForm::zero)) return PluralForm::zero;
    if (count == 1 && has(PluralForm::one)) return PluralForm::one;
    if (count == 2 && has(PluralForm::two)) return PluralForm::two;
    PluralForm form = pluralCategory(localeName, count);
    // Slovenian counts 102 as two: a message with few and other shows few, one with other alone
    // gets other from the next line.
    if (form == PluralForm::two && !has(form)) form = PluralForm::few;
    return has(form) ? form : PluralForm::other;
}

}  // namespace vorblen::l10n
