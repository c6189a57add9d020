// The stored conversation and its messages, as every chat controller keeps them: values, copied
// on change. This holds the fields that content outside the chat controller sets; the controller
// adds the rest. toJson writes the stored form: snake_case keys in a fixed order, keys that hold
// their default left out, times as ISO-8601 text in UTC with milliseconds and "Z".
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorblen {

struct ChatMessage {
    QString role;  // "user" or "assistant"
    QString text;
    QDateTime at;

    nlohmann::ordered_json toJson() const;
    bool fromUser() const { return role == QStringLiteral("user"); }
};

struct Conversation {
    QString id;  // "c-" and 16 lower-case hexadecimal digits
    QDateTime createdAt;
    std::vector<ChatMessage> messages;  // oldest first
    bool temporary = false;             // never written
    QStringList folders;
    QStringList skills;
    bool web = false;
    bool terminal = false;
    QStringList mcp;

    nlohmann::ordered_json toJson() const;

    // "c-" and 8 bytes from the system's secure random source in hexadecimal.
    static QString newId();
};

// A time in the stored form: "2024-05-01T17:41:00.000Z".
QString storedTimeText(const QDateTime& time);

}  // namespace vorblen
