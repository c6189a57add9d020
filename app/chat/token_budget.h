// The chat's token arithmetic: estimates from character counts (no tokenizer: cheap enough for
// every request, every tool round and every redraw of the context meter), the reply reserve and
// the prompt budget of a conversation, and the pure half of compaction: when to compact, where to
// cut, the summary request with its prompt and language note, the reading of its answer, and the
// block that carries a summary. The estimates are rough by design and may be off either way;
// the budget keeps a safety margin for that. The chat controller does the calls and the saving.
// Pure functions; any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat/host_info.h"
#include "app/core/chat_tool.h"
#include "app/core/conversation_record.h"

namespace vorblen {

// Chosen values of the budget and of compaction.
inline constexpr int kDefaultContext = 8192;
inline constexpr int kDefaultReplyReserve = 2048;
inline constexpr int kReplyReserveFloor = 512;
inline constexpr int kBudgetMargin = 256;
inline constexpr int kBudgetFloor = 512;
inline constexpr double kCompactionThreshold = 0.75;
inline constexpr int kAutoCompactKeep = 4;
inline constexpr int kAutoCompactMinFoldable = 4;  // "more than 3"
inline constexpr int kCompactRetryDistance = 4;
inline constexpr int kManualCompactKeep = 2;
inline constexpr int kManualCompactMinFoldable = 2;
inline constexpr int kSummaryPromptAllowance = 1400;
inline constexpr int kTranscriptFloor = 400;
inline constexpr qsizetype kShortestCutLine = 80;

// The result of a compaction the user asked for, in this order.
enum class CompactOutcome { done, tooShort, busy, failed };

// CJK code points count one token each, everything else one per 3.5 UTF-16 code units (rounded up).
int estimateTokens(const QString& text);
int estimateTokens(const std::string& utf8Text);
// 6 per message, its text contents, 1200 per image part, and the JSON text of its tool calls.
int estimateMessageTokens(const nlohmann::ordered_json& message);
// The sum over the list's entries that are objects; anything but a list is 0.
int estimatePromptTokens(const nlohmann::ordered_json& messages);

// The smaller of the limits that are set (2048 without one), at most a quarter of the context and
// at least 512.
int replyReserve(int context, std::optional<int> conversationLimit, std::optional<int> hostLimit);
// What the prompt of one request may use: the host's context (8192 when unknown) less the reply
// reserve, the tool definitions as sent and a margin of 256; at least 512.
int promptBudget(const Conversation& conversation, const std::optional<HostInfo>& host,
                 const std::vector<ChatTool>& tools);
// The estimated prompt of a built request against its budget; above 1 when it does not fit.
double contextUsage(const nlohmann::ordered_json& request, int budget);

// Messages that a compaction keeping `keep` could fold: those after the summary point, less keep;
// never below 0.
int compressibleCount(const Conversation& conversation, int keep);

// Whether a send compacts first: the request built without a budget (`fullRequest`) estimates
// above 0.75 of the budget, more than 3 messages could be folded keeping 4, and the conversation
// has grown by 4 messages since the last automatic attempt that changed nothing
// (`failedAttemptAt`: the message count then, or none).
bool shouldCompact(const nlohmann::ordered_json& fullRequest, int budget, const Conversation& conversation,
                   std::optional<int> failedAttemptAt);
// Whether the user's compaction has enough to fold (at least 2, keeping 2).
bool canCompactByHand(const Conversation& conversation);

// What one compaction folds: the messages from the summary point up to (not including) `cut`, the
// highest index after the summary point that leaves at least `keep` messages and starts the kept
// tail with a user message; the summary to merge in.
struct CompactionPlan {
    int cut = 0;
    std::vector<ChatMessage> folded;
    std::optional<QString> previousSummary;
};
// None when no user message can start the kept tail: nothing to compact.
std::optional<CompactionPlan> planCompaction(const Conversation& conversation, int keep);

// The transcript lines of the messages to fold ("User: ...", "Assistant: ..."), one per text
// message that has text, and their cut to an allowance: when they estimate above it, every line
// is cut in one pass to its share (never below 80 code units, never inside a surrogate pair) and
// marked with "…"; the result may still exceed the allowance.
QStringList summaryTranscript(const std::vector<ChatMessage>& messages);
QStringList fitTranscript(QStringList lines, int allowance);

// The summary request (without request id): the base prompt with the language note as system
// text, the previous summary, the cut transcript and the focus as the user's text.
nlohmann::ordered_json buildSummaryRequest(int budget, const std::optional<QString>& focus,
                                           const std::vector<ChatMessage>& messages,
                                           const std::optional<QString>& previousSummary);
// The system text of the summary request before its language note.
QString summaryBasePrompt();
// The language of the user's messages when their letters show it: "Korean", "Japanese",
// "Traditional Chinese" or "Simplified Chinese"; none for anything else (mostly Latin letters).
std::optional<QString> summaryLanguage(const std::vector<ChatMessage>& messages);
// The sentence added to the base prompt for a language, with section headings for Chinese.
QString summaryLanguageNote(const QString& language);
// The summary a compaction stores: the trimmed answer text for status 200; none for any other
// status, an unreadable answer or an empty summary.
std::optional<QString> summaryOfAnswer(int status, const std::string& answerText);

// The system-text block that stands for the folded messages.
QString summaryBlock(const QString& summary);

inline constexpr const char* kOmittedToolResult = "[earlier tool result omitted to fit the context window]";
// Replaces tool results among the first `count` messages by the omission marker, oldest first,
// while the list estimates above the budget. The tool loop passes the index of its current
// round's first tool message, so the results of the current round are never touched.
void fitToolResults(nlohmann::ordered_json& messages, int budget, size_t count);

}  // namespace vorblen
