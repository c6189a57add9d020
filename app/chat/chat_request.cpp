/*
 * Turns a stored conversation into a chat/completions body, adds a round's tools and id to it, and
 * reads the answer back. buildChatRequest joins the system text first, because its token estimate
 * and that of the excerpts are charged to the budget before selectMessages walks the stored
 * messages from newest to oldest. The excerpts are put in only after that selection, when the last
 * user message is known. chatRequestRound then works on a copy of the finished body, so one built
 * body can serve several rounds.
 */
#include "app/chat/chat_request.h"

#include <QStringList>
#include <algorithm>

#include <sodium.h>

#include "app/chat/token_budget.h"
#include "app/core/errors.h"
#include "app/core/hex.h"
#include "app/core/json_value.h"

namespace vorblen {

namespace {

// These texts go to the model word for word and the tests repeat them literally, so a change of
// wording has to be made there too.
const char* const kPlanText =
    "Before doing the task below, first reply with a short numbered plan of the steps you would take, then stop "
    "and ask the user to confirm or adjust it. Do not carry out the steps yet. Reply in the same language as the "
    "task.";
const char* const kResearchText =
    "Research the question thoroughly. Use the sources below, and the web_search and fetch_url tools if they are "
    "available, to check facts across several sources. Note any disagreement between sources. Write a structured "
    "answer with numbered citations like [1], then list the sources you used. Reply in the same language as the "
    "question.";
const char* const kWebText =
    "Answer using the sources below and cite them like [1] or [2] where you use them. If the sources do not "
    "contain the answer, say so instead of guessing. Reply in the same language as the question.";
const char* const kExcerptsLine =
    "Excerpts from the folders the user added that may be relevant (partial; cite the file path when you use "
    "them):";

// Null means that no instruction is added, both for a message without a mode and for an unknown
// one such as "draw". The comparison is case-sensitive.
const char* modeText(const std::optional<QString>& mode) {
    if (!mode) return nullptr;
    if (*mode == u"plan") return kPlanText;
    if (*mode == u"research") return kResearchText;
    if (*mode == u"web" || *mode == u"search") return kWebText;
    return nullptr;
}

QString escapedFileName(QString name) {
    // The ampersand has to go first: replaced later, it would also hit the entities just written
    // and turn &quot; into &amp;quot;.
    return name.replace(u'&', QStringLiteral("&amp;"))
        .replace(u'"', QStringLiteral("&quot;"))
        .replace(u'<', QStringLiteral("&lt;"))
        .replace(u'>', QStringLiteral("&gt;"));
}

QString fileEntry(const AttachedFile& file, bool brief) {
    const QString opening = QStringLiteral("<file name=\"") + escapedFileName(file.name) + u'"';
    if (brief) return opening + QStringLiteral(" omitted=\"true\"/>");
    QString attributes;
    // A stored text shorter than the recorded total marks a cut file: 10 characters kept of 5000
    // give total_chars="5000", while 3 of 3 add no attributes.
    if (file.text.size() < file.chars) {
        attributes = QStringLiteral(" truncated=\"true\" total_chars=\"%1\"").arg(file.chars);
    }
    return opening + attributes + QStringLiteral(">\n") + file.text + QStringLiteral("\n</file>");
}

Json textPart(const QString& text) {
    return {{"type", "text"}, {"text", utf8(text)}};
}

Json imagePart(const QString& base64) {
    return {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + utf8(base64)}}}};
}

std::optional<QString> trimmedPart(const std::optional<QString>& part) {
    if (!part) return std::nullopt;
    const QString trimmed = part->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

QString systemTextOf(const Conversation& conversation, const std::optional<QString>& memoryBlock,
                     const std::optional<QString>& instructions, const std::optional<QString>& skillsBlock) {
    // Parts are trimmed and blank ones dropped before joining, so " project " and "system\n"
    // become two paragraphs with one empty line between them.
    QStringList parts;
    const std::optional<QString> memory = conversation.temporary ? std::nullopt : memoryBlock;
    for (const auto& part : {instructions, conversation.system, memory, skillsBlock}) {
        if (const auto trimmed = trimmedPart(part)) parts.push_back(*trimmed);
    }
    QStringList outer;
    // The summary's block is added outside the trimmed parts. Skipping an empty joined text keeps
    // a lone summary from starting with blank lines.
    if (const QString joined = parts.join(QStringLiteral("\n\n")); !joined.isEmpty()) outer.push_back(joined);
    if (const auto summary = conversation.activeSummary()) outer.push_back(summaryBlock(*summary));
    return outer.join(QStringLiteral("\n\n"));
}

// The stored messages a request may carry: text messages after the summary point.
std::vector<const ChatMessage*> candidatesOf(const Conversation& conversation) {
    // summaryUpto counts the messages the summary covers, so 2 skips indexes 0 and 1. It is
    // dereferenced only when activeSummary() has a value.
    const size_t first = conversation.activeSummary() ? static_cast<size_t>(*conversation.summaryUpto) : 0;
    // The pointers refer into conversation.messages, so the conversation must outlive this list
    // and stay unchanged while it is in use.
    std::vector<const ChatMessage*> candidates;
    for (size_t i = first; i < conversation.messages.size(); ++i) {
        if (conversation.messages[i].kind == MessageKind::text) candidates.push_back(&conversation.messages[i]);
    }
    return candidates;
}

// Newest first within the budget; `base` is what the system text and the excerpts already take.
std::vector<Json> selectMessages(const std::vector<const ChatMessage*>& candidates, std::optional<int> budget,
                                 int base) {
    std::vector<Json> selected;
    int total = base;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        // The cap counts messages before leading replies are dropped below, so fewer than 200 can
        // go out even when older ones exist.
        if (selected.size() >= static_cast<size_t>(kMaxRequestMessages)) break;
        Json full = requestMessage(**it);
        const int withFull = total + estimateMessageTokens(full);
        // The newest message is taken whatever it costs, so total may already be above the budget
        // after the first step; older messages in full form must fit.
        if (!budget || it == candidates.rbegin() || withFull <= *budget) {
            total = withFull;
            selected.push_back(std::move(full));
            continue;
        }
        // Reached only with a budget set, which makes the dereference below valid. The brief form
        // differs only for user messages with images, sources or files; plain text gets the same
        // estimate again and ends the walk.
        Json brief = requestMessage(**it, true);
        const int withBrief = total + estimateMessageTokens(brief);
        // Stopping here, instead of trying still older messages, keeps the selection one unbroken
        // run up to the newest.
        if (withBrief > *budget) break;
        total = withBrief;
        selected.push_back(std::move(brief));
    }
    std::reverse(selected.begin(), selected.end());
    const auto isAssistant = [](const Json& message) { return jsonMember(message, "role") == "assistant"; };
    // Counts the replies at the front but stops with one message left: a0 and a1 alone give a drop
    // of 1, so a1 stays. An empty selection drops nothing.
    size_t drop = 0;
    while (selected.size() - drop > 1 && isAssistant(selected[drop])) ++drop;
    selected.erase(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(drop));
    return selected;
}

void addExcerpts(std::vector<Json>& messages, const QString& block) {
    // The search runs from the back, so a reply after the question is passed over and the excerpts
    // still join the question.
    const auto last = std::find_if(messages.rbegin(), messages.rend(),
                                   [](const Json& message) { return jsonMember(message, "role") == "user"; });
    if (last == messages.rend()) {
        messages.push_back({{"role", "user"}, {"content", utf8(block)}});
        return;
    }
    Json& content = (*last)["content"];
    // A message with images has an array as content, so the block becomes a new first part and the
    // image parts stay intact.
    if (content.is_array()) {
        content.insert(content.begin(), textPart(block));
    } else {
        content = utf8(block + QStringLiteral("\n\n") + jsonText(content).value_or(QString()));
    }
}

}  // namespace

QString askedText(const ChatMessage& message, bool brief) {
    // The text grows from the inside out, each step going in front of the last: instruction,
    // sources, files. A message with all three therefore reads files, sources, instruction, typed
    // text.
    QString text = message.text;
    if (const char* mode = modeText(message.mode)) text = QString::fromUtf8(mode) + QStringLiteral("\n\n") + text;
    if (!message.sources.empty()) {
        QStringList entries;
        for (size_t i = 0; i < message.sources.size(); ++i) {
            const WebSource& source = message.sources[i];
            // Numbered from 1 to match the [1] citations that the web and research instructions
            // ask for. arg() runs on the number's template alone, so a %1 inside a title stays as
            // it is.
            QString entry = QStringLiteral("[%1] ").arg(i + 1) + source.title + u'\n' + source.url;
            if (!brief) entry += u'\n' + source.text;
            entries.push_back(entry);
        }
        text = QStringLiteral("<sources>\n") + entries.join(QStringLiteral("\n\n")) +
               QStringLiteral("\n</sources>\n\n") + text;
    }
    if (!message.files.empty()) {
        QStringList entries;
        for (const auto& file : message.files) entries.push_back(fileEntry(file, brief));
        text = entries.join(QStringLiteral("\n\n")) + QStringLiteral("\n\n") + text;
    }
    return text;
}

Json requestMessage(const ChatMessage& message, bool brief) {
    // Anything not from the user carries only its role and text, so stored reasoning is not sent
    // and the brief form equals the full one.
    if (!message.fromUser()) return {{"role", utf8(message.role)}, {"content", utf8(message.text)}};
    if (message.images.isEmpty()) return {{"role", "user"}, {"content", utf8(askedText(message, brief))}};
    if (brief) {
        const QString count = QStringLiteral("[%1 image(s) omitted]\n").arg(message.images.size());
        return {{"role", "user"}, {"content", utf8(count + askedText(message, true))}};
    }
    Json parts = Json::array();
    // An empty text gives no part, so a picture without words is sent as image parts only.
    if (const QString text = askedText(message); !text.isEmpty()) parts.push_back(textPart(text));
    for (const auto& image : message.images) parts.push_back(imagePart(image));
    return {{"role", "user"}, {"content", std::move(parts)}};
}

QString excerptsBlock(const std::vector<Excerpt>& excerpts) {
    QStringList parts{QString::fromUtf8(kExcerptsLine)};
    for (const auto& excerpt : excerpts) {
        parts.push_back(QStringLiteral("<excerpt path=\"") + excerpt.path + QStringLiteral("\">\n") + excerpt.text +
                        QStringLiteral("\n</excerpt>"));
    }
    return parts.join(QStringLiteral("\n\n"));
}

Json buildChatRequest(const Conversation& conversation, const std::optional<QString>& memoryBlock,
                      const std::optional<QString>& instructions, const std::optional<QString>& skillsBlock,
                      std::optional<int> budget, const std::vector<Excerpt>& excerpts) {
    const QString systemText = systemTextOf(conversation, memoryBlock, instructions, skillsBlock);
    // A default Json is null and stays so when there is no system text; the checks below rely on
    // that to leave the message out.
    Json system;
    if (!systemText.isEmpty()) system = {{"role", "system"}, {"content", utf8(systemText)}};
    const QString block = excerpts.empty() ? QString() : excerptsBlock(excerpts);

    int base = system.is_null() ? 0 : estimateMessageTokens(system);
    if (!excerpts.empty()) base += estimateTokens(block);
    std::vector<Json> selected = selectMessages(candidatesOf(conversation), budget, base);
    if (!excerpts.empty()) addExcerpts(selected, block);

    Json messages = Json::array();
    if (!system.is_null()) messages.push_back(std::move(system));
    for (auto& message : selected) messages.push_back(std::move(message));
    // Keys come out in insertion order, so moving one of the lines below changes the order in the
    // body.
    Json body{{"messages", std::move(messages)}, {"stream", false}};
    if (conversation.temperature) body["temperature"] = *conversation.temperature;
    if (conversation.maxTokens) body["max_tokens"] = *conversation.maxTokens;
    if (conversation.thinking) body["chat_template_kwargs"] = {{"enable_thinking", *conversation.thinking}};
    return body;
}

Json toolDefinitions(const std::vector<ChatTool>& tools) {
    Json list = Json::array();
    for (const auto& tool : tools) list.push_back(tool.toJson());
    return list;
}

Json toolCallsMessage(const QString& text, const std::vector<ToolCall>& calls) {
    Json list = Json::array();
    // The raw form is copied as it stands, not rebuilt from the call's other fields.
    for (const auto& call : calls) list.push_back(call.raw);
    return {{"role", "assistant"}, {"content", utf8(text)}, {"tool_calls", std::move(list)}};
}

Json toolResultMessage(const QString& callId, const QString& result) {
    return {{"role", "tool"}, {"content", utf8(result)}, {"tool_call_id", utf8(callId)}};
}

Json chatRequestRound(const Json& request, Json messages, const std::vector<ChatTool>& tools,
                      const QString& requestId) {
    // Replacing "messages" in the copy keeps its place at the front, while the new keys land
    // behind the settings. The caller's request stays untouched for the next round.
    Json round = request;
    round["messages"] = std::move(messages);
    if (!tools.empty()) round["tools"] = toolDefinitions(tools);
    round["vorblen_rid"] = utf8(requestId);
    return round;
}

std::optional<ChatAnswerText> parseChatAnswer(const Json& body) {
    const Json& choices = jsonMember(body, "choices");
    // The emptiness check has to come before front(), which is undefined on an empty array.
    if (!choices.is_array() || choices.empty()) return std::nullopt;
    const Json& message = jsonMember(choices.front(), "message");
    if (!message.is_object()) return std::nullopt;
    ChatAnswerText answer;
    // A null or non-text content gives an empty text rather than no answer, so a message that
    // holds only reasoning is still read.
    answer.text = jsonText(jsonMember(message, "content")).value_or(QString()).trimmed();
    if (const auto reasoning = jsonText(jsonMember(message, "reasoning_content"))) {
        const QString trimmed = reasoning->trimmed();
        if (!trimmed.isEmpty()) answer.reasoning = trimmed;
    }
    return answer;
}

QString newRequestId() {
    // sodium_init() returns 1 when the library is already running, so it can be called for each id
    // and only a negative result is a failure. It has to come before randombytes_buf.
    if (sodium_init() < 0) throw StateError(QStringLiteral("libsodium could not start"));
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    // The length is passed explicitly because a random zero byte would otherwise end the view
    // early; 16 bytes give 32 digits.
    return hexOf(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace vorblen
