// The stored conversation and its messages, as every chat controller keeps them: values, copied
// on change. toJson writes the stored form: snake_case keys in a fixed order, keys that hold
// their default left out, times as ISO-8601 text in UTC (milliseconds, microseconds when not
// zero, "Z"). fromJson reads leniently: a field of the wrong type or out of range falls back to
// its default, an unreadable list element is skipped, and only a record without a valid
// identity is rejected. Any thread.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/chat_time.h"
#include "app/core/chat_tool.h"
#include "app/core/field_change.h"

namespace vorblen {

// In this order; stored by name.
enum class MessageKind { text, image };
QString messageKindName(MessageKind kind);

// The text of a file attached to a question.
struct AttachedFile {
    QString name;
    QString text;         // as attached, possibly cut
    qsizetype chars = 0;  // length of the file's whole text before cutting

    nlohmann::ordered_json toJson() const;
    // None unless "name" and "text" are texts; a missing or non-integer "chars" is text's length.
    static std::optional<AttachedFile> fromJson(const nlohmann::ordered_json& value);
    bool operator==(const AttachedFile&) const = default;
};

struct ChatMessage {
    QString role;  // "user" or "assistant"
    QString text;
    ChatTime at;
    QStringList images = {};  // base64 image data
    std::optional<QString> reasoning = {};
    MessageKind kind = MessageKind::text;
    std::optional<QString> note = {};  // caption line shown with the message
    std::optional<double> speed = {};  // tokens per second of a reply
    std::optional<QString> mode = {};  // "plan", "web", "search" or "research"
    std::vector<AttachedFile> files = {};
    std::vector<ToolStep> steps = {};
    std::vector<WebSource> sources = {};

    nlohmann::ordered_json toJson() const;
    // None when the message is skipped: a role other than "user" and "assistant", a text that
    // is no text, or an "at" that does not parse.
    static std::optional<ChatMessage> fromJson(const nlohmann::ordered_json& value);
    bool fromUser() const { return role == QStringLiteral("user"); }
};

// The arguments of Conversation::withSettings and withMeta: a field not given stays.
struct ConversationSettings {
    Change<QString> system = {};
    Change<double> temperature = {};
    Change<int> maxTokens = {};
    Change<bool> thinking = {};
};
struct ConversationMeta {
    Change<QString> customTitle = {};
    Change<QString> group = {};
    Change<QString> parentId = {};
};

struct Conversation {
    static constexpr qsizetype kMaxTitle = 80;
    static constexpr qsizetype kMaxGroupName = 40;

    QString id;  // "c-" and 16 lower-case hexadecimal digits
    ChatTime createdAt;
    std::vector<ChatMessage> messages;  // oldest first
    bool temporary = false;             // never written, never read back
    QStringList folders;
    QStringList skills;  // Skill keys
    bool web = false;
    bool terminal = false;
    QStringList mcp;  // MCP server ids
    std::optional<QString> system;
    std::optional<QString> promptName;
    std::optional<QString> group;
    std::optional<QString> parent;  // the id it was forked from
    std::optional<int> forkedAt;    // leading messages copied from the parent
    std::optional<QString> customTitle;
    std::optional<double> temperature;
    std::optional<int> maxTokens;
    std::optional<bool> thinking;
    std::optional<QString> summary;  // of the older messages
    std::optional<int> summaryUpto;  // leading messages the summary replaces

    nlohmann::ordered_json toJson() const;
    // None when the id does not match "^c-[0-9a-f]{16}$" or "created_at" does not parse.
    static std::optional<Conversation> fromJson(const nlohmann::ordered_json& value);

    // The display title: the user's title, else the first question, else the prompt's name,
    // else the fallback.
    QString title(const QString& fallback) const;
    // The trimmed summary while it covers a non-empty part of the messages; else none.
    std::optional<QString> activeSummary() const;
    // The last message's time when later than createdAt, else createdAt.
    ChatTime updatedAt() const;

    // A copy with these messages; the summary stays only while the last message it replaces is
    // the same message in both lists.
    Conversation withMessages(std::vector<ChatMessage> newMessages) const;
    Conversation withSettings(const ConversationSettings& settings) const;
    Conversation withMeta(const ConversationMeta& meta) const;
    Conversation withSkills(QStringList keys) const;
    Conversation withFolders(QStringList paths) const;
    Conversation withMcp(QStringList serverIds) const;
    Conversation withWeb(bool on) const;
    Conversation withTerminal(bool on) const;
    Conversation withSummary(QString text, int upto) const;
    // A copy of the first `keep` messages (all without it) under a new id and time, linked to
    // this one as its parent.
    Conversation fork(ChatTime created, QString newId, std::optional<int> keep = std::nullopt) const;

    // "c-" and 8 bytes from the system's secure random source in hexadecimal.
    static QString newId();
};

// A time in the stored form: "2024-05-01T17:41:00.000Z".
QString storedTimeText(const QDateTime& time);

}  // namespace vorblen
