/*
 * Reads, writes and limits the remembered items and builds the system text from them. parseMemory
 * and memoryJson handle the whole stored object and leave each element to MemoryItem, so one
 * unreadable element costs only itself. memoryFits only answers whether a change is allowed; the
 * caller makes it.
 */
#include "app/chat/memory.h"

#include <QByteArray>
#include <QDateTime>

#include <sodium.h>

#include "app/core/json_value.h"
#include "app/core/text_cut.h"

namespace vorblen {

Json MemoryItem::toJson() const {
    return {{"id", utf8(id)}, {"text", utf8(text)}, {"at", utf8(at.text())}};
}

std::optional<MemoryItem> MemoryItem::fromJson(const Json& value) {
    const auto id = jsonText(jsonMember(value, "id"));
    const auto text = jsonText(jsonMember(value, "text"));
    if (!id || !text) return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const auto atText = jsonText(jsonMember(value, "at"));
    auto at = atText ? ChatTime::parse(*atText) : std::nullopt;
    if (!at) at = ChatTime(QDateTime::currentDateTime());
    // Items hold local time whichever way the time was obtained, parsed or current.
    at->at = at->at.toLocalTime();
    return MemoryItem{*id, firstChars(trimmed, kMemoryMaxItemChars), *at};
}

QString MemoryItem::newId() {
    unsigned char bytes[4];
    randombytes_buf(bytes, sizeof bytes);
    // The size is passed because the random bytes may include a zero, which would otherwise end
    // the array early.
    return QStringLiteral("m-") +
           QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

std::optional<QString> memoryBlock(const std::vector<MemoryItem>& items) {
    if (items.empty()) return std::nullopt;
    QStringList lines;
    // Replaces in a copy, as the item is const. Without line breaks each item stays one "- " line
    // of the block.
    for (const auto& item : items) lines.push_back(QStringLiteral("- ") + QString(item.text).replace(u'\n', u' '));
    return QStringLiteral(
               "The user asked you to remember the following. Use it when relevant; do not repeat it unless "
               "asked.\n<memory>\n") +
           lines.join(u'\n') + QStringLiteral("\n</memory>");
}

Json memoryJson(bool on, const std::vector<MemoryItem>& items) {
    auto list = Json::array();
    for (const auto& item : items) list.push_back(item.toJson());
    return {{"version", 1}, {"on", on}, {"items", std::move(list)}};
}

ParsedMemory parseMemory(const Json& value) {
    ParsedMemory parsed;
    if (!value.is_object()) return parsed;
    const Json& on = jsonMember(value, "on");
    // Only a boolean false switches the memory off; a missing member or the text "false" leaves it
    // on.
    parsed.on = !(on.is_boolean() && !on.get<bool>());
    const Json& items = jsonMember(value, "items");
    if (!items.is_array()) return parsed;
    // The limit counts elements looked at, not items kept: three unreadable ones among the first
    // 50 leave 47 items, and the 51st is not read.
    for (size_t i = 0; i < items.size() && i < static_cast<size_t>(kMemoryMaxItems); ++i) {
        if (auto item = MemoryItem::fromJson(items[i])) parsed.items.push_back(std::move(*item));
    }
    return parsed;
}

bool memoryFits(const std::vector<MemoryItem>& items, const QString& text, const std::optional<QString>& replace) {
    const qsizetype n = text.trimmed().size();
    if (n == 0 || n > kMemoryMaxItemChars) return false;
    qsizetype others = 0;
    qsizetype otherChars = 0;
    for (const auto& item : items) {
        if (replace && item.id == *replace) continue;
        ++others;
        otherChars += item.text.size();
    }
    // A replacement is exempt from the count but not from the total. With eight items of 450
    // characters (3600), a new text of 400 just fits and one of 401 does not.
    return (replace || others < kMemoryMaxItems) && n + otherChars <= kMemoryMaxTotalChars;
}

qsizetype memoryChars(const std::vector<MemoryItem>& items) {
    qsizetype total = 0;
    for (const auto& item : items) total += item.text.size();
    return total;
}

}  // namespace vorblen
