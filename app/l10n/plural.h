// Which plural form of a message a count takes. A message gives some of the six forms (always
// "other"); the count picks one of them by the locale's CLDR plural rules, read from ICU. Pure and
// thread-safe: the rules of each locale are loaded once, on first use.
#pragma once

#include <QStringView>
#include <QtGlobal>
#include <cstdint>

namespace vorblen::l10n {

enum class PluralForm : uint8_t { zero, one, two, few, many, other };

// A set of forms, one bit per form (bit n for the form of value n).
using PluralForms = uint8_t;

constexpr PluralForms formBit(PluralForm form) {
    return static_cast<PluralForms>(1u << static_cast<unsigned>(form));
}

// The CLDR category of the count in the locale ("de", "pt", "zh_Hant"; Traditional Chinese follows
// the Chinese rules). An unknown locale is ICU's root locale: other for every count.
PluralForm pluralCategory(QStringView localeName, qint64 count);

// The form a message with the given forms shows for the count: 0, 1 and 2 take the zero, one and
// two forms when the message gives them; else the locale's category, a missing two falling back to
// few and any missing form to other.
PluralForm selectPluralForm(QStringView localeName, qint64 count, PluralForms given);

}  // namespace vorblen::l10n
