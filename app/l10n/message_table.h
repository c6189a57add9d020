// The shape of one language's compiled messages, which tools/gen_messages writes as constant data
// (one file per language), and the two ways of reading a message out of it. A form's text holds its
// placeholders as the characters U+E000 + n (n: the parameter's position), which no message text
// may contain itself; so an argument is never read as a placeholder, whatever it holds.
// Constant data only: any thread.
#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "app/l10n/plural.h"

namespace vorblen::l10n {

inline constexpr char16_t kPlaceholderBase = 0xE000;
inline constexpr int kMaxParameters = 16;

// A message's forms: those in `forms` are stored one after another from `first`, zero first.
struct MessageSlot {
    uint16_t first;
    PluralForms forms;
};

struct MessageTable {
    const char16_t* localeName;  // "zh_Hant": the locale plural rules are read for
    const std::u16string_view* texts;
    const MessageSlot* entries;  // one per key, in the generated key order
};

// A fixed message's text, without a copy.
QString fixedText(const MessageTable& table, int key);

// A parameterised message: the count (when the message has one) picks the form, the arguments
// take the places of the form's placeholders, unchanged.
QString formatMessage(const MessageTable& table, int key, std::optional<qint64> count,
                      std::initializer_list<QStringView> arguments);

// The form of a message with that count, placeholders still in (for tests of the data).
QStringView messageForm(const MessageTable& table, int key, PluralForm form);

}  // namespace vorblen::l10n
