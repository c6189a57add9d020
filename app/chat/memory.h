// The memory: a short list of facts the user wants every chat to know, stored in "memory.json",
// and the limits every change must fit. Only the user changes it. Values and pure functions;
// any thread.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/chat_time.h"

namespace vorblen {

inline constexpr int kMemoryMaxItems = 50;
inline constexpr qsizetype kMemoryMaxItemChars = 500;
inline constexpr qsizetype kMemoryMaxTotalChars = 4000;

// In this order: what the memory page tells the user about the stored file.
enum class MemoryNotice { none, notSaved, keptUnreadable, renameFailed };

struct MemoryItem {
    QString id;    // "m-" and 8 lower-case hex digits for new items; any text when read
    QString text;  // trimmed, 1..500 characters
    ChatTime at;   // of the last change; local time in memory

    // {"id", "text", "at"}.
    nlohmann::ordered_json toJson() const;
    // None unless "id" and "text" are texts and the trimmed text is not empty; a longer text is
    // cut to 500 characters, an "at" that does not parse becomes the current time.
    static std::optional<MemoryItem> fromJson(const nlohmann::ordered_json& value);
    // "m-" and 4 bytes from the secure random source in hexadecimal.
    static QString newId();
    bool operator==(const MemoryItem&) const = default;
};

struct ParsedMemory {
    std::vector<MemoryItem> items;
    bool on = true;
};

// The block of system text that carries the items; none for no items.
std::optional<QString> memoryBlock(const std::vector<MemoryItem>& items);
// The object of "memory.json": "version" 1, "on", "items".
nlohmann::ordered_json memoryJson(bool on, const std::vector<MemoryItem>& items);
// Not an object gives no items and on; at most the first 50 items are read.
ParsedMemory parseMemory(const nlohmann::ordered_json& value);
// Whether the text may join the items (or replace the item `replace`): 1..500 characters after
// trimming, fewer than 50 others unless it replaces, and 4000 characters in all. An edit's old
// text does not count against the total.
bool memoryFits(const std::vector<MemoryItem>& items, const QString& text,
                const std::optional<QString>& replace = std::nullopt);
qsizetype memoryChars(const std::vector<MemoryItem>& items);

}  // namespace vorblen
