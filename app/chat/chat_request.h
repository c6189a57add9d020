// The chat body every chat controller sends to a host, and the reading of the host's answer. The
// body is an OpenAI-style chat/completions request with the request id under "vorblen_rid" and
// "chat_template_kwargs"; the host reads the same body when it forwards a device's chat, so its
// keys and their order are the contract between the two ends. Everything here is a function of
// its arguments (newRequestId apart) and never fails on a stored conversation: unset settings
// leave their keys out. Token counts are the estimates of token_budget.h, never a tokenizer.
// Any thread; the controller calls them on the main thread.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/chat_tool.h"
#include "app/core/conversation_record.h"

namespace vorblen {

// The most stored messages one request carries, newest first.
inline constexpr int kMaxRequestMessages = 200;

// A passage of one of the conversation's folders or of the host's shared library.
struct Excerpt {
    QString path;
    QString text;
    bool operator==(const Excerpt&) const = default;
};

// What a chat answer says: choices[0].message's trimmed "content" (empty when it is no text) and
// its trimmed "reasoning_content" when that is a text not empty after trimming.
struct ChatAnswerText {
    QString text;
    std::optional<QString> reasoning;
    bool operator==(const ChatAnswerText&) const = default;
};

// The body with "messages", "stream" (false) and the conversation's "temperature", "max_tokens"
// and "chat_template_kwargs" when set; the sending path adds "tools" and "vorblen_rid". The system
// message joins the instructions, the conversation's system text, the memory block (never for a
// temporary conversation), the skills block and the active summary's block. Without a budget every
// text message after the summary point is sent in full; with one, the newest messages that fit,
// older ones in brief form when only that fits, the newest always in full. At most 200 messages;
// never an assistant reply first unless it is all there is. The excerpts go in front of the last
// user message (or make one).
nlohmann::ordered_json buildChatRequest(const Conversation& conversation, const std::optional<QString>& memoryBlock,
                                        const std::optional<QString>& instructions,
                                        const std::optional<QString>& skillsBlock,
                                        std::optional<int> budget = std::nullopt,
                                        const std::vector<Excerpt>& excerpts = {});

// One stored message as a request message object. A user message with images is a parts list in
// full form; its brief form is text with the images counted, sources without their texts and
// files without their contents.
nlohmann::ordered_json requestMessage(const ChatMessage& message, bool brief = false);

// The text a user message contributes: its mode's instruction and the typed text, behind its web
// sources, behind its attached files.
QString askedText(const ChatMessage& message, bool brief = false);

// The excerpts as one text under a line that tells the model what they are.
QString excerptsBlock(const std::vector<Excerpt>& excerpts);

// The tool definitions of a request, in list order.
nlohmann::ordered_json toolDefinitions(const std::vector<ChatTool>& tools);

// The assistant message that echoes an answer's tool calls: the answer's text (may be empty) and
// the calls in their normalised form.
nlohmann::ordered_json toolCallsMessage(const QString& text, const std::vector<ToolCall>& calls);
// {"role": "tool", "content": result, "tool_call_id": callId}.
nlohmann::ordered_json toolResultMessage(const QString& callId, const QString& result);

// One request of a chat's rounds: a copy of the built body with the running messages, the tools
// when this round offers any (an empty list offers none), and the request id.
nlohmann::ordered_json chatRequestRound(const nlohmann::ordered_json& request, nlohmann::ordered_json messages,
                                        const std::vector<ChatTool>& tools, const QString& requestId);

// Never throws: a body of any other shape gives none.
std::optional<ChatAnswerText> parseChatAnswer(const nlohmann::ordered_json& body);

// 16 bytes from the system's secure random source as 32 lower-case hexadecimal digits; a fresh one
// for every request sent, so the host can tell a repeat of the same request from a new one.
QString newRequestId();

}  // namespace vorblen
