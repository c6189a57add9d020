/*
 * Converts conversations and their messages to and from ordered JSON, and derives titles,
 * summaries, edited copies and forks from them. Reading passes each field through a small helper
 * that yields a value or nothing, so a bad field falls away without failing the record. Writing
 * mirrors this by leaving out what reading would supply as a default. The with... methods and fork
 * work on copies and leave the source unchanged. The summary depends on the message list:
 * activeSummary, withMessages and fork each compare its count with the messages before using or
 * keeping it.
 */
#include "app/core/conversation_record.h"

#include <QByteArray>
#include <QRegularExpression>
#include <algorithm>
#include <climits>
#include <cmath>

#include <sodium.h>

#include "app/core/json_value.h"
#include "app/core/text_cut.h"

namespace vorblen {

namespace {

// Bounds the text that whitespace replacement works on, so a very long pasted question costs no
// more than a short one.
constexpr qsizetype kTitleSourceChars = 200;
constexpr qsizetype kTitleShownChars = 24;
constexpr int kMaxTokensLimit = 65536;

// The same check serves a record's own id and its parent's. The pattern is static, so it is built
// once.
bool isConversationId(const QString& id) {
    static const QRegularExpression pattern(QStringLiteral("^c-[0-9a-f]{16}$"));
    return pattern.match(id).hasMatch();
}

Json textList(const QStringList& texts) {
    auto list = Json::array();
    for (const auto& text : texts) list.push_back(utf8(text));
    return list;
}

// The non-empty texts of a list; anything else gives none.
QStringList nonEmptyTexts(const Json& value) {
    QStringList texts;
    if (!value.is_array()) return texts;
    for (const auto& element : value) {
        if (const auto text = jsonText(element); text && !text->isEmpty()) texts.push_back(*text);
    }
    return texts;
}

// The number 1 and the text "true" both count as false here.
bool exactlyTrue(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

std::optional<ChatTime> timeOf(const Json& value) {
    const auto text = jsonText(value);
    return text ? ChatTime::parse(*text) : std::nullopt;
}

// The cast keeps the value as long as low and high lie within int, as they do in each call below.
std::optional<int> intIn(const Json& value, int64_t low, int64_t high) {
    const auto n = jsonIntegerIn(value, low, high);
    return n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

// The reader returns an optional, and an element it gives nothing for is skipped, so the result
// can be shorter than the stored list. Anything but an array gives an empty list.
template <typename T, typename Read>
std::vector<T> readList(const Json& value, Read read) {
    std::vector<T> list;
    if (!value.is_array()) return list;
    list.reserve(value.size());  // a thousand stored chats would otherwise hold a third more
    for (const auto& element : value) {
        if (auto item = read(element)) list.push_back(std::move(*item));
    }
    // The reservation counted skipped elements as well; this asks for their room back.
    list.shrink_to_fit();
    return list;
}

template <typename T>
Json writeList(const std::vector<T>& items) {
    auto list = Json::array();
    for (const auto& item : items) list.push_back(item.toJson());
    return list;
}

// Compares role, text and time only, so a change to images, reasoning or steps leaves a message
// the same. The address test merely spares the comparison of a message with itself.
bool sameMessage(const ChatMessage& a, const ChatMessage& b) {
    return &a == &b || (a.role == b.role && a.text == b.text && a.at == b.at);
}

// The first question's text as a title: whitespace runs as one blank, long ones shortened.
std::optional<QString> questionTitle(const std::vector<ChatMessage>& messages, size_t from) {
    // The start is clamped to the list's size, so a count larger than the list begins at its end
    // instead of beyond it.
    auto first = std::find_if(messages.begin() + static_cast<std::ptrdiff_t>(std::min(from, messages.size())),
                              messages.end(), [](const ChatMessage& m) { return m.fromUser(); });
    // A fork without a question of its own yet is named by the first question it copied.
    if (first == messages.end()) {
        first = std::find_if(messages.begin(), messages.end(), [](const ChatMessage& m) { return m.fromUser(); });
    }
    if (first == messages.end()) return std::nullopt;
    const QString trimmed = first->text.trimmed();
    // A blank first question gives no title at all; later questions are not tried.
    if (trimmed.isEmpty()) return std::nullopt;
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    // The cut comes before the replacement, so blanks that later merge still count towards the
    // 200. "Where\n\tnow?" becomes "Where now?".
    QString title = firstChars(trimmed, kTitleSourceChars).replace(whitespace, QStringLiteral(" "));
    // Sizes are in UTF-16 code units. 24 letters stay whole, while 26 become the first 24 and an
    // ellipsis.
    if (title.size() > kTitleShownChars) title = firstChars(title, kTitleShownChars) + QStringLiteral("…");
    return title;
}

}  // namespace

QString storedTimeText(const QDateTime& time) {
    return ChatTime(time).text();
}

QString messageKindName(MessageKind kind) {
    // A kind without a case of its own is written as "text", so a new kind needs its name here and
    // a match in ChatMessage::fromJson.
    return kind == MessageKind::image ? QStringLiteral("image") : QStringLiteral("text");
}

Json AttachedFile::toJson() const {
    return {{"name", utf8(name)}, {"text", utf8(text)}, {"chars", static_cast<int64_t>(chars)}};
}

std::optional<AttachedFile> AttachedFile::fromJson(const Json& value) {
    const auto name = jsonText(jsonMember(value, "name"));
    const auto text = jsonText(jsonMember(value, "text"));
    if (!name || !text) return std::nullopt;
    const auto chars = jsonInteger(jsonMember(value, "chars"));
    // A stored count larger than the text records a cut: "abc" with 10 means the file had 10
    // characters.
    return AttachedFile{*name, *text, chars ? static_cast<qsizetype>(*chars) : text->size()};
}

// The JSON type keeps insertion order, so the order of these statements is the order of the stored
// keys. Moving one changes the stored text.
Json ChatMessage::toJson() const {
    Json json{{"role", utf8(role)}, {"text", utf8(text)}, {"at", utf8(at.text())}};
    if (!images.isEmpty()) json["images"] = textList(images);
    if (reasoning) json["reasoning"] = utf8(*reasoning);
    // The plain kind is left out because a missing key reads back as text.
    if (kind != MessageKind::text) json["kind"] = utf8(messageKindName(kind));
    if (note) json["note"] = utf8(*note);
    if (speed) json["speed"] = *speed;
    if (mode) json["mode"] = utf8(*mode);
    if (!files.empty()) json["files"] = writeList(files);
    if (!steps.empty()) json["steps"] = writeList(steps);
    if (!sources.empty()) json["sources"] = writeList(sources);
    return json;
}

std::optional<ChatMessage> ChatMessage::fromJson(const Json& value) {
    const auto role = jsonText(jsonMember(value, "role"));
    // The role decides first, so a "system" message is dropped before its text or time is looked
    // at.
    if (!role || (*role != QLatin1String("user") && *role != QLatin1String("assistant"))) return std::nullopt;
    const auto text = jsonText(jsonMember(value, "text"));
    const auto at = timeOf(jsonMember(value, "at"));
    if (!text || !at) return std::nullopt;
    // One shared text for every message of a role, not one copy each.
    static const QString kUser = QStringLiteral("user");
    static const QString kAssistant = QStringLiteral("assistant");
    ChatMessage message{*role == kUser ? kUser : kAssistant, *text, *at};
    const Json& images = jsonMember(value, "images");
    if (images.is_array()) {
        for (const auto& image : images) {
            // Drops elements that are not texts but keeps empty ones, unlike nonEmptyTexts.
            if (const auto data = jsonText(image)) message.images.push_back(*data);
        }
    }
    message.reasoning = jsonText(jsonMember(value, "reasoning"));
    // A missing or unknown kind, such as "video", leaves the member's default, text.
    if (jsonText(jsonMember(value, "kind")) == messageKindName(MessageKind::image)) message.kind = MessageKind::image;
    message.note = jsonText(jsonMember(value, "note"));
    // JSON has no form for infinity or NaN, so such a speed could not be written back.
    if (const auto speed = jsonNumber(jsonMember(value, "speed")); speed && std::isfinite(*speed))
        message.speed = speed;
    if (const auto mode = jsonText(jsonMember(value, "mode"))) {
        static const QStringList modes = {QStringLiteral("plan"), QStringLiteral("web"), QStringLiteral("search"),
                                          QStringLiteral("research")};
        // A mode outside the four is dropped, and the message itself is kept.
        if (modes.contains(*mode)) message.mode = mode;
    }
    message.files = readList<AttachedFile>(jsonMember(value, "files"), AttachedFile::fromJson);
    message.steps = readList<ToolStep>(jsonMember(value, "steps"), ToolStep::fromJson);
    message.sources = readList<WebSource>(jsonMember(value, "sources"), WebSource::fromJson);
    return message;
}

Json Conversation::toJson() const {
    Json json;
    json["version"] = 1;
    json["id"] = utf8(id);
    json["created_at"] = utf8(createdAt.text());
    if (system) json["system"] = utf8(*system);
    if (promptName) json["prompt_name"] = utf8(*promptName);
    if (group) json["group"] = utf8(*group);
    if (parent) json["parent"] = utf8(*parent);
    // The optional fields are tested for presence, not for their value, so a fork at 0, a
    // temperature of 0 and thinking set to false are all written.
    if (forkedAt) json["forked_at"] = *forkedAt;
    if (customTitle) json["title"] = utf8(*customTitle);
    if (temperature) json["temperature"] = *temperature;
    if (maxTokens) json["max_tokens"] = *maxTokens;
    if (thinking) json["thinking"] = *thinking;
    if (!folders.isEmpty()) json["folders"] = textList(folders);
    if (!skills.isEmpty()) json["skills"] = textList(skills);
    if (web) json["web"] = true;
    if (terminal) json["terminal"] = true;
    if (!mcp.isEmpty()) json["mcp"] = textList(mcp);
    // Both summary keys are written together or not at all. The dereference below relies on
    // activeSummary having checked that summaryUpto is set. The text goes out trimmed: " sum " is
    // stored as "sum".
    if (const auto active = activeSummary()) {
        json["summary"] = utf8(*active);
        json["summary_upto"] = *summaryUpto;
    }
    auto list = Json::array();
    for (const auto& message : messages) list.push_back(message.toJson());
    // Written even when empty, unlike the other lists.
    json["messages"] = std::move(list);
    return json;
}

std::optional<Conversation> Conversation::fromJson(const Json& value) {
    const auto id = jsonText(jsonMember(value, "id"));
    if (!id || !isConversationId(*id)) return std::nullopt;
    const auto created = timeOf(jsonMember(value, "created_at"));
    if (!created) return std::nullopt;
    Conversation conversation;
    conversation.id = *id;
    conversation.createdAt = *created;
    conversation.system = jsonText(jsonMember(value, "system"));
    conversation.promptName = jsonText(jsonMember(value, "prompt_name"));
    // The blank test looks at the trimmed text, but the length test and the kept value use the
    // text as stored, surrounding blanks included.
    if (const auto group = jsonText(jsonMember(value, "group"));
        group && !group->trimmed().isEmpty() && group->size() <= kMaxGroupName) {
        conversation.group = group;
    }
    if (const auto parent = jsonText(jsonMember(value, "parent")); parent && isConversationId(*parent)) {
        conversation.parent = parent;
    }
    conversation.forkedAt = intIn(jsonMember(value, "forked_at"), 0, INT_MAX);
    if (const auto title = jsonText(jsonMember(value, "title"));
        title && !title->trimmed().isEmpty() && title->size() <= kMaxTitle) {
        conversation.customTitle = title;
    }
    // Both ends of the range are allowed. A value outside, such as 2.5, is dropped and not moved
    // to the nearest bound.
    if (const auto temperature = jsonNumber(jsonMember(value, "temperature"));
        temperature && std::isfinite(*temperature) && *temperature >= 0 && *temperature <= 2) {
        conversation.temperature = temperature;
    }
    conversation.maxTokens = intIn(jsonMember(value, "max_tokens"), 1, kMaxTokensLimit);
    // Three states are kept apart: true, false and not set.
    if (const Json& thinking = jsonMember(value, "thinking"); thinking.is_boolean()) {
        conversation.thinking = thinking.get<bool>();
    }
    conversation.folders = nonEmptyTexts(jsonMember(value, "folders"));
    conversation.skills = nonEmptyTexts(jsonMember(value, "skills"));
    conversation.web = exactlyTrue(jsonMember(value, "web"));
    conversation.terminal = exactlyTrue(jsonMember(value, "terminal"));
    conversation.mcp = nonEmptyTexts(jsonMember(value, "mcp"));
    conversation.summary = jsonText(jsonMember(value, "summary"));
    // Takes the whole int range, because whether the count fits is judged later by activeSummary
    // against the messages.
    conversation.summaryUpto = intIn(jsonMember(value, "summary_upto"), INT_MIN, INT_MAX);
    conversation.messages = readList<ChatMessage>(jsonMember(value, "messages"), ChatMessage::fromJson);
    return conversation;
}

QString Conversation::title(const QString& fallback) const {
    if (customTitle) {
        const QString trimmed = customTitle->trimmed();
        if (!trimmed.isEmpty()) return trimmed;
    }
    // The count is raised to 0 before the cast, since a negative number would turn into a huge
    // unsigned one. For a fork the search starts after the copied messages.
    if (auto question = questionTitle(messages, static_cast<size_t>(std::max(forkedAt.value_or(0), 0)))) {
        return *question;
    }
    return promptName.value_or(fallback);
}

std::optional<QString> Conversation::activeSummary() const {
    // The test for a positive count stands before the cast to an unsigned type. With ten messages
    // a count of 10 is active, and 11 or 0 is not.
    if (!summary || !summaryUpto || *summaryUpto <= 0 || static_cast<size_t>(*summaryUpto) > messages.size()) {
        return std::nullopt;
    }
    const QString trimmed = summary->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

ChatTime Conversation::updatedAt() const {
    // Looks at the last message alone, relying on the oldest-first order.
    if (!messages.empty() && messages.back().at > createdAt) return messages.back().at;
    return createdAt;
}

Conversation Conversation::withMessages(std::vector<ChatMessage> newMessages) const {
    Conversation copy = *this;
    // Decided before newMessages is moved away. The size tests guard the index: with a count of 5
    // both lists need five messages, and the two at index 4 are compared. Editing index 5
    // therefore keeps the summary, and cutting the list to four drops it.
    const bool keep = summaryUpto && *summaryUpto > 0 && newMessages.size() >= static_cast<size_t>(*summaryUpto) &&
                      messages.size() >= static_cast<size_t>(*summaryUpto) &&
                      sameMessage(newMessages[*summaryUpto - 1], messages[*summaryUpto - 1]);
    copy.messages = std::move(newMessages);
    if (!keep) {
        copy.summary.reset();
        copy.summaryUpto.reset();
    }
    return copy;
}

// Each change is applied to the old value, so a field not given comes out as it was.
Conversation Conversation::withSettings(const ConversationSettings& settings) const {
    Conversation copy = *this;
    copy.system = settings.system.applyTo(system);
    copy.temperature = settings.temperature.applyTo(temperature);
    copy.maxTokens = settings.maxTokens.applyTo(maxTokens);
    copy.thinking = settings.thinking.applyTo(thinking);
    return copy;
}

// Lengths and the form of the parent id are not checked here, whereas fromJson drops a title over
// 80, a group over 40 or a malformed parent when the record is read.
Conversation Conversation::withMeta(const ConversationMeta& meta) const {
    Conversation copy = *this;
    copy.customTitle = meta.customTitle.applyTo(customTitle);
    copy.group = meta.group.applyTo(group);
    copy.parent = meta.parentId.applyTo(parent);
    return copy;
}

Conversation Conversation::withSkills(QStringList keys) const {
    Conversation copy = *this;
    copy.skills = std::move(keys);
    return copy;
}

Conversation Conversation::withFolders(QStringList paths) const {
    Conversation copy = *this;
    copy.folders = std::move(paths);
    return copy;
}

Conversation Conversation::withMcp(QStringList serverIds) const {
    Conversation copy = *this;
    copy.mcp = std::move(serverIds);
    return copy;
}

Conversation Conversation::withWeb(bool on) const {
    Conversation copy = *this;
    copy.web = on;
    return copy;
}

Conversation Conversation::withTerminal(bool on) const {
    Conversation copy = *this;
    copy.terminal = on;
    return copy;
}

// The count is stored as given; activeSummary decides whether it fits the messages.
Conversation Conversation::withSummary(QString text, int upto) const {
    Conversation copy = *this;
    copy.summary = std::move(text);
    copy.summaryUpto = upto;
    return copy;
}

Conversation Conversation::fork(ChatTime created, QString newId, std::optional<int> keep) const {
    // Clamps to the list: with three messages, -1 keeps 0 and 9 keeps 3.
    const size_t kept = keep ? std::min(static_cast<size_t>(std::max(*keep, 0)), messages.size()) : messages.size();
    // Starts from an empty conversation, not from a copy of this one, so customTitle and temporary
    // keep their defaults. A new field reaches forks only when it is copied here.
    Conversation copy;
    copy.id = std::move(newId);
    copy.createdAt = std::move(created);
    copy.messages.assign(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(kept));
    copy.folders = folders;
    copy.skills = skills;
    copy.web = web;
    copy.terminal = terminal;
    copy.mcp = mcp;
    copy.system = system;
    copy.promptName = promptName;
    copy.group = group;
    copy.parent = id;
    // Marks where the fork's own messages begin, which title uses to look for its first question.
    copy.forkedAt = static_cast<int>(kept);
    copy.temperature = temperature;
    copy.maxTokens = maxTokens;
    copy.thinking = thinking;
    // The summary goes along only if the messages it replaces were all kept: with a count of 2,
    // keeping 2 copies it and keeping 1 does not.
    if (summaryUpto && *summaryUpto <= static_cast<int>(kept)) {
        copy.summary = summary;
        copy.summaryUpto = summaryUpto;
    }
    return copy;
}

QString Conversation::newId() {
    // Eight bytes give sixteen lower-case hexadecimal digits, the form isConversationId accepts.
    unsigned char bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    return QStringLiteral("c-") +
           QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

}  // namespace vorblen
