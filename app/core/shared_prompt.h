// One shared system prompt of the host, as the host stores it and as a device reads it from the
// "prompts.list" reply. Immutable value; any thread.
//
// Lengths count UTF-16 code units of the trimmed text (QString::size). Reading checks types and
// the time, not lengths; a previous version never carries a previous version of its own.
#pragma once

#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

namespace vorblen {

// The named flags of SharedPrompt::toJson and fromJson.
struct SharedPromptToJson {
    bool withPrevious = true;
};
struct SharedPromptFromJson {
    bool allowPrevious = true;
};

struct SharedPrompt {
    static constexpr int kMaxName = 40;
    static constexpr int kMaxDescription = 200;
    static constexpr int kMaxSystem = 8000;

    QString id;  // "p-" and 16 lower-case hex digits
    QString name;
    QString description;
    QString system;
    QString updatedBy;  // the name of the caller that made the last change
    QDateTime updatedAt;
    std::shared_ptr<const SharedPrompt> previous;  // the version before the last change

    // Keys "id", "name", "description", "system", "updated_by", "updated_at" (UTC, milliseconds,
    // "Z"), then "previous" when asked for and present.
    nlohmann::ordered_json toJson(SharedPromptToJson options = {}) const;
    // None unless the six keys are texts and "updated_at" is a date and time; an unreadable
    // "previous" only leaves that field empty.
    static std::optional<SharedPrompt> fromJson(const nlohmann::ordered_json& value, SharedPromptFromJson options = {});

    // This version without its history: what becomes the previous version of the next one.
    SharedPrompt withoutPrevious() const;

    bool operator==(const SharedPrompt& other) const;
};

// "2024-05-01T09:30:00.250Z": the time in UTC with milliseconds.
QString sharedPromptTimeText(const QDateTime& time);
// The ISO 8601 forms a stored list may hold: a date, optionally a time ("T" or a space; minutes,
// seconds and a fraction optional) and a zone ("Z" or an offset; local time without one).
std::optional<QDateTime> parseSharedPromptTime(const QString& text);

}  // namespace vorblen
