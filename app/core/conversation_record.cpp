#include "app/core/conversation_record.h"

#include <QByteArray>

#include <sodium.h>

namespace vorblen {

namespace {

nlohmann::ordered_json textList(const QStringList& texts) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& text : texts) list.push_back(text.toStdString());
    return list;
}

}  // namespace

QString storedTimeText(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

nlohmann::ordered_json ChatMessage::toJson() const {
    return {{"role", role.toStdString()}, {"text", text.toStdString()}, {"at", storedTimeText(at).toStdString()}};
}

nlohmann::ordered_json Conversation::toJson() const {
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["id"] = id.toStdString();
    json["created_at"] = storedTimeText(createdAt).toStdString();
    if (!folders.isEmpty()) json["folders"] = textList(folders);
    if (!skills.isEmpty()) json["skills"] = textList(skills);
    if (web) json["web"] = true;
    if (terminal) json["terminal"] = true;
    if (!mcp.isEmpty()) json["mcp"] = textList(mcp);
    auto list = nlohmann::ordered_json::array();
    for (const auto& message : messages) list.push_back(message.toJson());
    json["messages"] = std::move(list);
    return json;
}

QString Conversation::newId() {
    unsigned char bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    return QStringLiteral("c-") +
           QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

}  // namespace vorblen
