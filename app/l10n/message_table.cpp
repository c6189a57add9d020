/*
 * Finds a message's text in a language's constant tables and fills in its arguments. A key indexes
 * the slots; a slot tells where its texts start and which forms are stored, and formText turns
 * both into one text. It needs a form the slot holds: messageForm tests for that first, while
 * formatMessage takes what selectPluralForm picks.
 */
#include "app/l10n/message_table.h"

#include <bit>

namespace vorblen::l10n {

namespace {

// The texts must be stored in the order of the form bits: with two stored forms whose bits lie
// below the asked one, `before` is 2.
std::u16string_view formText(const MessageTable& table, const MessageSlot& slot, PluralForm form) {
    // The forms before this one in storage order.
    const unsigned before = std::popcount(static_cast<unsigned>(slot.forms & (formBit(form) - 1u)));
    return table.texts[slot.first + before];
}

QStringView viewOf(std::u16string_view text) {
    return QStringView(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QString fixedText(const MessageTable& table, int key) {
    const std::u16string_view text = table.texts[table.entries[key].first];
    return QString::fromRawData(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

QStringView messageForm(const MessageTable& table, int key, PluralForm form) {
    const MessageSlot& slot = table.entries[key];
    if (!(slot.forms & formBit(form))) return {};
    return viewOf(formText(table, slot, form));
}

QString formatMessage(const MessageTable& table, int key, std::optional<qint64> count,
                      std::initializer_list<QStringView> arguments) {
    const MessageSlot& slot = table.entries[key];
    const PluralForm form =
        count ? selectPluralForm(QStringView(table.localeName), *count, slot.forms) : PluralForm::other;
    const QStringView text = viewOf(formText(table, slot, form));
    const QStringView* args = arguments.begin();
    const auto argCount = static_cast<qsizetype>(arguments.size());

    // A placeholder is one character, so each adds its argument's length less one: a placeholder
    // and " items", 7 characters, with "25" come to 8.
    qsizetype size = text.size();
    for (QChar c : text) {
        const qsizetype at = c.unicode() - kPlaceholderBase;
        if (at >= 0 && at < argCount) size += args[at].size() - 1;
    }
    QString out;
    out.reserve(size);
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype at = text[i].unicode() - kPlaceholderBase;
        if (at < 0 || at >= argCount) continue;
        out.append(text.mid(from, i - from));
        out.append(args[at]);
        from = i + 1;
    }
    out.append(text.mid(from));
    return out;
}

}  // namespace vorblen::l10n
