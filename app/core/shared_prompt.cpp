/*
 * Converts a shared prompt to and from ordered JSON and compares two of them. Writing and reading
 * both switch history off for their nested call, so JSON carries one earlier version however long
 * the chain in memory is. Comparison follows the whole chain.
 */
#include "app/core/shared_prompt.h"

#include <string>

#include "app/core/chat_time.h"

namespace vorblen {

namespace {

using Json = nlohmann::ordered_json;

// A missing key and a value of another type give the same empty result, while an empty text counts
// as present.
std::optional<QString> textOf(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

}  // namespace

QString sharedPromptTimeText(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
}

std::optional<QDateTime> parseSharedPromptTime(const QString& text) {
    // Finer than milliseconds is dropped: QDateTime keeps no more.
    const auto time = ChatTime::parseExact(text);
    if (!time) return std::nullopt;
    return time->at;
}

Json SharedPrompt::toJson(SharedPromptToJson options) const {
    Json json{{"id", id.toStdString()},
              {"name", name.toStdString()},
              {"description", description.toStdString()},
              {"system", system.toStdString()},
              {"updated_by", updatedBy.toStdString()},
              {"updated_at", sharedPromptTimeText(updatedAt).toStdString()}};
    // Without the flag turned off here, the recursion would write every older version too.
    if (options.withPrevious && previous) json["previous"] = previous->toJson({.withPrevious = false});
    return json;
}

std::optional<SharedPrompt> SharedPrompt::fromJson(const Json& value, SharedPromptFromJson options) {
    if (!value.is_object()) return std::nullopt;
    const auto id = textOf(value, "id");
    const auto name = textOf(value, "name");
    const auto description = textOf(value, "description");
    const auto system = textOf(value, "system");
    const auto updatedBy = textOf(value, "updated_by");
    const auto updatedAtText = textOf(value, "updated_at");
    if (!id || !name || !description || !system || !updatedBy || !updatedAtText) return std::nullopt;
    const auto updatedAt = parseSharedPromptTime(*updatedAtText);
    if (!updatedAt) return std::nullopt;
    // The values follow the declaration order of the members. Five of them are QStrings, so
    // reordering the members would still compile and silently swap fields.
    SharedPrompt prompt{*id, *name, *description, *system, *updatedBy, *updatedAt, nullptr};
    if (options.allowPrevious) {
        if (const auto found = value.find("previous"); found != value.end()) {
            // The nested call does not look for a "previous" key, so the recursion ends after one
            // level however deep the document is.
            if (auto previous = fromJson(*found, {.allowPrevious = false})) {
                prompt.previous = std::make_shared<const SharedPrompt>(std::move(*previous));
            }
        }
    }
    return prompt;
}

SharedPrompt SharedPrompt::withoutPrevious() const {
    SharedPrompt copy = *this;
    copy.previous = nullptr;
    return copy;
}

bool SharedPrompt::operator==(const SharedPrompt& other) const {
    // QDateTime compares instants, not zones: 11:00 at +02:00 equals 09:00 UTC.
    if (id != other.id || name != other.name || description != other.description || system != other.system ||
        updatedBy != other.updatedBy || updatedAt != other.updatedAt) {
        return false;
    }
    // Past this line both pointers are set, so the versions can be compared by content, not by
    // address.
    if (!previous || !other.previous) return !previous && !other.previous;
    return *previous == *other.previous;
}

}  // namespace vorblen
