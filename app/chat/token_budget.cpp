/*
 * Estimates the token cost of chat requests from character counts, and from that decides how much
 * prompt fits, when old messages are folded into a summary and where the fold ends. The budget is
 * the context less the reply reserve, tools and a margin. The compaction check measures a full
 * request against it, the plan picks the messages, and the summary request carries their
 * transcript, cut to an allowance. The answer is read back and wrapped as a block for the system
 * text. Nothing is kept between calls; only the fitting of tool results changes its caller's data.
 */
#include "app/chat/token_budget.h"

#include <algorithm>
#include <cmath>

#include "app/chat/chat_request.h"
#include "app/core/json_value.h"
#include "app/core/text_cut.h"

namespace vorblen {

namespace {

constexpr int kMessageOverhead = 6;
constexpr int kImageTokens = 1200;
constexpr double kSummaryTemperature = 0.3;
constexpr int kSummaryMaxTokens = 1200;

// Each range lies below 0x10000, so a match is exactly one UTF-16 unit; estimateTokens relies on
// this when it subtracts the count from text.size(). Ideographs beyond the first plane do not
// match and weigh as two units of other text.
bool isCjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Calls `visit` with each code point; a lone surrogate stands for itself.
template <typename Visit>
void forEachCodePoint(const QString& text, Visit visit) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // The bounds test comes before the look at the next unit, so a high surrogate at the very
        // end is visited by itself.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            visit(QChar::surrogateToUcs4(c, text.at(i + 1)));
            // Skips the low half, which would otherwise be visited again as a lone surrogate.
            ++i;
        } else {
            visit(static_cast<char32_t>(c.unicode()));
        }
    }
}

// Characters whose written form tells simplified from traditional text. summaryLanguage compares
// how many of the user's characters fall in each list, so text with none from either is a tie.
const char16_t kSimplifiedOnly[] =
    u"这们个为后发时说对将与记让网页载开关机话设图显连认证码务产应门间问题现点电动还进过选择体实请识输数据错误复删读写"
    u"语译报权线经组维护传";
const char16_t kTraditionalOnly[] =
    u"這們個為後發時說對將與記讓網頁載開關機話設圖顯連認證碼務產應門間問題現點電動還進過選擇體實請識輸數據錯誤複刪讀寫"
    u"語譯報權線經組維護傳";

// Scans up to the terminating zero, so a list must be a null-terminated literal. Entries are
// single UTF-16 units; a code point above 0xFFFF matches none.
bool inList(const char16_t* list, char32_t c) {
    for (const char16_t* p = list; *p; ++p) {
        if (*p == c) return true;
    }
    return false;
}

// Attachments appear by name and images by count, ahead of the trimmed text; their contents stay
// out of the transcript. Any role but the user's is labelled "Assistant".
QString transcriptLine(const ChatMessage& message) {
    QStringList parts;
    if (!message.files.empty()) {
        QStringList names;
        for (const auto& file : message.files) names.push_back(file.name);
        parts.push_back(QStringLiteral("[attached: ") + names.join(QStringLiteral(", ")) + u']');
    }
    if (!message.images.isEmpty()) parts.push_back(QStringLiteral("[%1 image(s)]").arg(message.images.size()));
    parts.push_back(message.text.trimmed());
    return (message.fromUser() ? QStringLiteral("User: ") : QStringLiteral("Assistant: ")) + parts.join(u' ');
}

}  // namespace

int estimateTokens(const QString& text) {
    int cjk = 0;
    forEachCodePoint(text, [&cjk](char32_t c) {
        if (isCjk(c)) ++cjk;
    });
    // ceil(rest / 3.5) in integers: ceil(2 * rest / 7).
    const qsizetype rest = text.size() - cjk;
    // Adding 6 before dividing by 7 rounds up: "ab日本" has 2 CJK and 2 other units, so 2 + (4 + 6)
    // / 7 = 3. Empty text gives 6 / 7 = 0.
    return cjk + static_cast<int>((2 * rest + 6) / 7);
}

int estimateTokens(const std::string& utf8Text) {
    return estimateTokens(QString::fromStdString(utf8Text));
}

int estimateMessageTokens(const Json& message) {
    int tokens = kMessageOverhead;
    const Json& content = jsonMember(message, "content");
    // Content is plain text or a list of parts; null or another type adds nothing to the overhead.
    if (content.is_string()) {
        tokens += estimateTokens(content.get_ref<const std::string&>());
    } else if (content.is_array()) {
        for (const Json& part : content) {
            const Json& type = jsonMember(part, "type");
            const Json& text = jsonMember(part, "text");
            if (type == "text" && text.is_string()) tokens += estimateTokens(text.get_ref<const std::string&>());
            // A flat price per image: the length of a base64 data URL says nothing about tokens
            // and would swamp the estimate.
            if (type == "image_url") tokens += kImageTokens;
        }
    }
    // The const operator[] must not be given an absent key, hence the contains check first.
    if (message.is_object() && message.contains("tool_calls")) tokens += estimateTokens(message["tool_calls"].dump());
    return tokens;
}

int estimatePromptTokens(const Json& messages) {
    if (!messages.is_array()) return 0;
    int tokens = 0;
    for (const Json& message : messages) {
        if (message.is_object()) tokens += estimateMessageTokens(message);
    }
    return tokens;
}

int replyReserve(int context, std::optional<int> conversationLimit, std::optional<int> hostLimit) {
    int reserve = kDefaultReplyReserve;
    if (conversationLimit && hostLimit) {
        reserve = std::min(*conversationLimit, *hostLimit);
    } else if (conversationLimit || hostLimit) {
        reserve = conversationLimit ? *conversationLimit : *hostLimit;
    }
    // The floor is applied last, so it wins over the quarter: a context of 1000 gives min(2048,
    // 250) = 250, raised to 512. A context of 4096 with a limit of 3000 gives 1024.
    return std::max(std::min(reserve, context / 4), kReplyReserveFloor);
}

int promptBudget(const Conversation& conversation, const std::optional<HostInfo>& host,
                 const std::vector<ChatTool>& tools) {
    const int context = host && host->context ? *host->context : kDefaultContext;
    const int reserve = replyReserve(context, conversation.maxTokens, host ? host->maxReply : std::nullopt);
    const int toolsCost = tools.empty() ? 0 : estimateTokens(toolDefinitions(tools).dump());
    // With the defaults and no tools this is 8192 - 2048 - 256 = 5888.
    return std::max(context - reserve - toolsCost - kBudgetMargin, kBudgetFloor);
}

double contextUsage(const Json& request, int budget) {
    // The lower bound of 1 keeps a budget of 0 from dividing by zero.
    return static_cast<double>(estimatePromptTokens(jsonMember(request, "messages"))) / std::max(budget, 1);
}

int compressibleCount(const Conversation& conversation, int keep) {
    // summaryUpto is dereferenced whenever a summary is active, so the two must be set together.
    // 12 messages with summaryUpto 4 and keep 4 leave 4 to fold.
    const int summarized = conversation.activeSummary() ? *conversation.summaryUpto : 0;
    return std::max(static_cast<int>(conversation.messages.size()) - keep - summarized, 0);
}

bool shouldCompact(const Json& fullRequest, int budget, const Conversation& conversation,
                   std::optional<int> failedAttemptAt) {
    // The sum is taken in 64 bits so that it cannot overflow. After a failed attempt at 12
    // messages, the next one waits for 16.
    if (failedAttemptAt &&
        static_cast<int64_t>(conversation.messages.size()) < int64_t{*failedAttemptAt} + kCompactRetryDistance) {
        return false;
    }
    // The count checks run before the estimate, which has to walk the whole request.
    if (compressibleCount(conversation, kAutoCompactKeep) < kAutoCompactMinFoldable) return false;
    return estimatePromptTokens(jsonMember(fullRequest, "messages")) > kCompactionThreshold * budget;
}

bool canCompactByHand(const Conversation& conversation) {
    return compressibleCount(conversation, kManualCompactKeep) >= kManualCompactMinFoldable;
}

std::optional<CompactionPlan> planCompaction(const Conversation& conversation, int keep) {
    const std::optional<QString> previous = conversation.activeSummary();
    const int from = previous ? *conversation.summaryUpto : 0;
    const int count = static_cast<int>(conversation.messages.size());
    // The tail must hold at least one message to start with the user's.
    for (int cut = std::min(count - keep, count - 1); cut > from; --cut) {
        if (!conversation.messages[static_cast<size_t>(cut)].fromUser()) continue;
        CompactionPlan plan{cut, {}, previous};
        plan.folded.assign(conversation.messages.begin() + from, conversation.messages.begin() + cut);
        return plan;
    }
    return std::nullopt;
}

QStringList summaryTranscript(const std::vector<ChatMessage>& messages) {
    QStringList lines;
    for (const auto& message : messages) {
        // A message with attachments but blank text is left out as well.
        if (message.kind != MessageKind::text || message.text.trimmed().isEmpty()) continue;
        lines.push_back(transcriptLine(message));
    }
    return lines;
}

QStringList fitTranscript(QStringList lines, int allowance) {
    int64_t total = 0;
    for (const auto& line : lines) total += estimateTokens(line);
    if (total <= allowance) return lines;
    // Past the early return, and with an allowance of at least 0, the total is above 0, so the
    // division is defined.
    const double share = static_cast<double>(allowance) / static_cast<double>(total);
    for (auto& line : lines) {
        const qsizetype length = line.size();
        const qsizetype keep =
            std::max(kShortestCutLine, static_cast<qsizetype>(std::floor(static_cast<double>(length) * share)));
        // Lines of 80 units or fewer stay whole, since keep is never below 80.
        if (keep < length) line = firstChars(line, keep) + QStringLiteral("…");
    }
    return lines;
}

QString summaryBasePrompt() {
    return QStringLiteral(
        "Your task is to write a detailed summary of the earlier part of this conversation so that it can continue "
        "without the original messages. The summary replaces those messages for the assistant, so keep everything "
        "needed to continue seamlessly.\n"
        "\n"
        "Write it in the same language as the conversation, using these sections (leave out a section that has "
        "nothing):\n"
        "1. Main requests and intent: what the user asked for, in their own words where possible.\n"
        "2. Key facts and decisions: important information, conclusions and agreements.\n"
        "3. Exact details: names, numbers, dates, file names, links, code or wording that later turns may need, "
        "copied exactly.\n"
        "4. User preferences and instructions: how the user wants things done (style, format, constraints).\n"
        "5. Open items: questions not yet answered and tasks not yet done.\n"
        "6. Current state: what was being discussed or worked on most recently.\n"
        "\n"
        "If a previous summary is given, merge it in and keep what is still relevant. Do not add anything that is "
        "not in the conversation. Be concise but complete, no more than about 500 words.");
}

std::optional<QString> summaryLanguage(const std::vector<ChatMessage>& messages) {
    int han = 0, simplified = 0, traditional = 0, kana = 0, hangul = 0, ascii = 0;
    for (const auto& message : messages) {
        if (!message.fromUser()) continue;
        forEachCodePoint(message.text, [&](char32_t c) {
            if (c >= 0x4E00 && c <= 0x9FFF) {
                ++han;
                if (inList(kSimplifiedOnly, c)) ++simplified;
                if (inList(kTraditionalOnly, c)) ++traditional;
            } else if (c >= 0x3040 && c <= 0x30FF) {
                ++kana;
            } else if (c >= 0xAC00 && c <= 0xD7AF) {
                ++hangul;
            } else if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) {
                ++ascii;
            }
        });
    }
    // The order of the tests matters: Korean and Japanese text may contain Han, so Hangul and kana
    // are weighed before Han is taken for Chinese. 10 kana beside 30 Han pass as Japanese (40 >=
    // 30), 1 beside 5 do not.
    if (hangul > 0 && hangul >= han) return QStringLiteral("Korean");
    if (kana > 0 && 4 * kana >= han) return QStringLiteral("Japanese");
    // Latin letters are weighed against Han alone: 5 Han among 100 letters give none (20 < 100),
    // among 20 they still count as Chinese.
    if (han == 0 || 4 * han < ascii) return std::nullopt;
    if (traditional > simplified) return QStringLiteral("Traditional Chinese");
    return QStringLiteral("Simplified Chinese");
}

QString summaryLanguageNote(const QString& language) {
    QString note = QStringLiteral("\n\nThe conversation is in ") + language +
                   QStringLiteral(": write the whole summary, including the section headings, in ") + language + u'.';
    // The names must match the strings summaryLanguage returns, or the headings are silently left
    // out.
    if (language == u"Simplified Chinese") {
        note += QStringLiteral(
            " Use these section headings: 1. 主要请求与意图 2. 关键事实与决定 3. 原样保留的细节 4. 本人的偏好与要求 "
            "5. 未完成的事 6. 当前进度.");
    } else if (language == u"Traditional Chinese") {
        note += QStringLiteral(
            " Use these section headings: 1. 主要請求與意圖 2. 關鍵事實與決定 3. 原樣保留的細節 4. "
            "使用者的偏好與要求 5. 未完成的事 6. 目前進度.");
    }
    return note;
}

Json buildSummaryRequest(int budget, const std::optional<QString>& focus, const std::vector<ChatMessage>& messages,
                         const std::optional<QString>& previousSummary) {
    const QString base = summaryBasePrompt();
    // Just the transcript is cut to fit; the previous summary and the focus go in whole. The floor
    // applies when a small budget makes the difference low or negative.
    const int allowance = std::max(budget - estimateTokens(base) - kSummaryPromptAllowance, kTranscriptFloor);
    const QStringList lines = fitTranscript(summaryTranscript(messages), allowance);

    QStringList user;
    if (previousSummary) {
        user.push_back(QStringLiteral("<previous_summary>\n") + previousSummary->trimmed() +
                       QStringLiteral("\n</previous_summary>"));
    }
    user.push_back(QStringLiteral("<conversation>\n") + lines.join(QStringLiteral("\n\n")) +
                   QStringLiteral("\n</conversation>"));
    if (focus && !focus->trimmed().isEmpty()) {
        user.push_back(QStringLiteral("When summarizing, focus especially on: ") + focus->trimmed());
    }
    QString system = base;
    // Without a recognised language, the base prompt's own request to keep the conversation's
    // language stands alone.
    if (const auto language = summaryLanguage(messages)) system += summaryLanguageNote(*language);

    Json list = Json::array();
    list.push_back({{"role", "system"}, {"content", utf8(system)}});
    list.push_back({{"role", "user"}, {"content", utf8(user.join(QStringLiteral("\n\n")))}});
    return {{"messages", std::move(list)},
            {"stream", false},
            {"temperature", kSummaryTemperature},
            {"max_tokens", kSummaryMaxTokens},
            {"chat_template_kwargs", {{"enable_thinking", false}}}};
}

std::optional<QString> summaryOfAnswer(int status, const std::string& answerText) {
    if (status != 200) return std::nullopt;
    // With exceptions turned off, unreadable text parses to a discarded value instead of throwing.
    const auto answer = parseChatAnswer(Json::parse(answerText, nullptr, false));
    if (!answer || answer->text.trimmed().isEmpty()) return std::nullopt;
    return answer->text.trimmed();
}

QString summaryBlock(const QString& summary) {
    return QStringLiteral(
               "Summary of the earlier part of this conversation (the original messages are no longer "
               "included):\n<summary>\n") +
           summary.trimmed() + QStringLiteral("\n</summary>");
}

void fitToolResults(Json& messages, int budget, size_t count) {
    if (!messages.is_array()) return;
    int total = estimatePromptTokens(messages);
    // Converted once, for both the comparison and the assignment below.
    const Json marker = kOmittedToolResult;
    for (size_t i = 0; i < count && i < messages.size() && total > budget; ++i) {
        Json& message = messages[i];
        if (!message.is_object() || jsonMember(message, "role") != "tool" || jsonMember(message, "content") == marker) {
            continue;
        }
        const int before = estimateMessageTokens(message);
        // Just the content is replaced: the message and its tool_call_id must stay, because the
        // assistant's tool call still needs its answer.
        message["content"] = marker;
        // Adjusts the running total by the difference instead of estimating the whole list again.
        total += estimateMessageTokens(message) - before;
    }
}

}  // namespace vorblen
