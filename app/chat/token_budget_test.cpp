/*
 * Checks the token estimates, the budget and each step of compaction against hand-computed
 * numbers, without a network or a model. The tests are mostly tables of named cases, run in a loop
 * under SCOPED_TRACE so that a failure shows its case. Small builders make messages, conversations
 * and requests of a known estimate. Many expected values sit exactly on a limit or one step past
 * it, so changing a constant, a rounding or a comparison in the tested code shows up here and the
 * numbers must then be worked out again.
 */
#include "app/chat/token_budget.h"

#include <gtest/gtest.h>

#include "app/chat/chat_request.h"
#include "app/core/json_value.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

QString u8q(const char* text) {
    return QString::fromUtf8(text);
}

// Sets just the role and the text. The kind keeps its default, which summaryTranscript takes as a
// text message.
ChatMessage said(const char* role, QString text) {
    ChatMessage message;
    message.role = u8q(role);
    message.text = std::move(text);
    return message;
}

// Messages by role letters: "u" a user question, "a" a reply.
std::vector<ChatMessage> byRoles(const char* roles) {
    std::vector<ChatMessage> messages;
    // Any letter but 'u' becomes a reply. The texts are numbered m0, m1 and so on, so a test can
    // tell which message ended up first in a fold.
    for (int i = 0; roles[i]; ++i) {
        messages.push_back(said(roles[i] == 'u' ? "user" : "assistant", QStringLiteral("m%1").arg(i)));
    }
    return messages;
}

// Sets the summary and its index together, as the tested code expects of an active summary;
// without an index the conversation has neither.
Conversation conversationWith(std::vector<ChatMessage> messages, std::optional<int> summaryUpto = std::nullopt) {
    Conversation conversation;
    conversation.id = u8q("c-0123456789abcdef");
    conversation.messages = std::move(messages);
    if (summaryUpto) {
        conversation.summary = u8q("earlier");
        conversation.summaryUpto = summaryUpto;
    }
    return conversation;
}

// A request whose one message estimates to 6 + ceil(chars / 3.5) tokens.
Json requestOfChars(int chars) {
    return {
        {"messages", Json::array({Json{{"role", "user"}, {"content", std::string(static_cast<size_t>(chars), 'x')}}})},
        {"stream", false}};
}

// As JSON text this costs (2 * 71 + 6) / 7 = 21 tokens, so an assistant message with empty content
// and these calls comes to 27.
const Json kToolCalls = Json::array(
    {Json{{"id", "c"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}});  // 71 characters

TEST(EstimateTokens, CountsCjkByCodePointAndTheRestByThreeAndAHalf) {
    struct Case {
        const char* name;
        QString text;
        int tokens;
    };
    // The range case holds the first and last code point of each of the five ranges, ten in all.
    // The case outside them takes U+303F, U+3300, U+D7B0 and U+FFF0, four units of other text: (8
    // + 6) / 7 = 2.
    const Case cases[] = {
        {"empty", QString(), 0},
        {"hello world", u8q("hello world"), 4},
        {"seven letters", u8q("abcdefg"), 2},
        {"eight letters round up", u8q("abcdefgh"), 3},
        {"ten CJK characters", u8q("日本語の文章です한국"), 10},
        {"each CJK range", u8q("\u3040\u30FF\u3400\u9FFF\uAC00\uD7AF\uF900\uFAFF\uFF00\uFFEF"), 10},
        {"just outside the ranges", u8q("\u303F\u3300\uD7B0\uFFF0"), 2},
        {"mixed", u8q("ab日本"), 3},
        {"a surrogate pair is two code units of other text", u8q("\xF0\x9F\x98\x80"), 1},
        {"a CJK ideograph beyond the first plane is other text", u8q("\xF0\xA0\x80\x80\xF0\xA0\x80\x81"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimateTokens(c.text), c.tokens);
        // The UTF-8 overload must give the same number; counting bytes instead of UTF-16 units
        // would fail here for CJK text and emoji.
        EXPECT_EQ(estimateTokens(c.text.toStdString()), c.tokens);
    }
}

TEST(EstimateTokens, AddsMessageOverheadImagesAndToolCalls) {
    const Json image{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,AAAA"}}}};
    struct Case {
        const char* name;
        Json message;
        int tokens;
    };
    // Two images give 6 + 2 * 1200 = 2406; "hello world" with an image gives 6 + 4 + 1200 = 1210.
    // A text part whose text is a number, and null content, leave just the overhead of 6.
    const Case cases[] = {
        {"the text hi", {{"role", "user"}, {"content", "hi"}}, 7},
        {"two images and no text part", {{"role", "user"}, {"content", Json::array({image, image})}}, 2406},
        {"a text part and an image",
         {{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "hello world"}}, image})}},
         1210},
        {"a text part without text",
         {{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", 5}}})}},
         6},
        {"null content", {{"role", "assistant"}, {"content", nullptr}}, 6},
        {"tool calls count as their JSON text",
         {{"role", "assistant"}, {"content", ""}, {"tool_calls", kToolCalls}},
         27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimateMessageTokens(c.message), c.tokens);
    }
    const Json hi{{"role", "user"}, {"content", "hi"}};
    // The number and the bare string in the list add nothing, leaving 2 * 7 = 14.
    EXPECT_EQ(estimatePromptTokens(Json::array({hi, 5, "text", hi})), 14);
    // A single message passed in place of a list counts as 0, even though it is an object.
    EXPECT_EQ(estimatePromptTokens(hi), 0);
}

TEST(PromptBudget, LeavesTheReplyReserveToolsAndMargin) {
    // The contexts are chosen so that a different rule decides each time: 1000 falls to the
    // floors, 4096 is held by the quarter (1024), while 8192 and 16384 leave room for the limits
    // of 700 and 3000.
    HostInfo small;
    small.context = 1000;
    HostInfo medium;
    medium.context = 4096;
    HostInfo limited;
    limited.context = 8192;
    limited.maxReply = 700;
    HostInfo large;
    large.context = 16384;
    large.maxReply = 3000;
    ChatTool tool;
    tool.name = u8q("t");  // 78 characters as sent: 23 tokens

    struct Case {
        const char* name;
        std::optional<HostInfo> host;
        std::optional<int> maxTokens;
        bool withTool;
        int reserve;
        int budget;
    };
    // Each budget is context - reserve - tools - 256: 4096 - 1024 - 256 = 2816, 8192 - 700 - 256 =
    // 7236, 16384 - 3000 - 256 = 13128, and with the tool 8192 - 2048 - 23 - 256 = 5865. For 1000
    // the result of 232 is raised to 512.
    const Case cases[] = {
        {"context 4096 and max_tokens 3000", medium, 3000, false, 1024, 2816},
        {"context 1000 raised to both floors", small, std::nullopt, false, 512, 512},
        {"no host information", std::nullopt, std::nullopt, false, 2048, 5888},
        {"information without a context", HostInfo{}, std::nullopt, false, 2048, 5888},
        {"the smaller of both limits", limited, 900, false, 700, 7236},
        {"the host's limit alone", large, std::nullopt, false, 3000, 13128},
        {"tools as sent", std::nullopt, std::nullopt, true, 2048, 5865},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation conversation = conversationWith(byRoles("u"));
        conversation.maxTokens = c.maxTokens;
        // replyReserve takes a plain number, so the default for an unknown context is applied here
        // the way promptBudget does it.
        const int context = c.host && c.host->context ? *c.host->context : kDefaultContext;
        EXPECT_EQ(replyReserve(context, c.maxTokens, c.host ? c.host->maxReply : std::nullopt), c.reserve);
        const std::vector<ChatTool> tools = c.withTool ? std::vector<ChatTool>{tool} : std::vector<ChatTool>{};
        EXPECT_EQ(promptBudget(conversation, c.host, tools), c.budget);
    }
    // The exact comparison of doubles holds because 0.75 has an exact binary form.
    EXPECT_EQ(contextUsage(requestOfChars(2604), 1000), 0.75);  // 750 tokens
}

TEST(ShouldCompact, NeedsALargeRequestEnoughToFoldAndDistanceFromAFailedAttempt) {
    // Starts with a user message and alternates, so the number of messages is what varies between
    // cases.
    const auto alternating = [](int count) {
        std::string roles;
        for (int i = 0; i < count; ++i) roles += i % 2 ? 'a' : 'u';
        return byRoles(roles.c_str());
    };
    struct Case {
        const char* name;
        int messages;
        std::optional<int> summaryUpto;
        int requestChars;  // 2604 characters estimate to 750 tokens, 0.75 of the budget of 1000
        std::optional<int> failedAt;
        bool compacts;
    };
    // 2608 characters estimate to 6 + 746 = 752 tokens, just above the threshold of 750, while
    // 2604 give exactly 750 and must not compact. With 12 messages and keep 4, a summary up to 5
    // leaves 3 to fold and one up to 4 leaves the required 4.
    const Case cases[] = {
        {"8 messages leave 4 to fold", 8, std::nullopt, 2608, std::nullopt, true},
        {"7 messages leave only 3", 7, std::nullopt, 2608, std::nullopt, false},
        {"a request at exactly 0.75 of the budget", 8, std::nullopt, 2604, std::nullopt, false},
        {"summarized messages cannot be folded again", 12, 5, 2608, std::nullopt, false},
        {"summarized messages leave enough", 12, 4, 2608, std::nullopt, true},
        {"failed at 12, now 12", 12, std::nullopt, 2608, 12, false},
        {"failed at 12, now 15", 15, std::nullopt, 2608, 12, false},
        {"failed at 12, now 16", 16, std::nullopt, 2608, 12, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shouldCompact(requestOfChars(c.requestChars), 1000,
                                conversationWith(alternating(c.messages), c.summaryUpto), c.failedAt),
                  c.compacts);
    }
    EXPECT_EQ(compressibleCount(conversationWith(alternating(8)), kAutoCompactKeep), 4);
    // 3 messages less 4 would be -1; the count stops at 0.
    EXPECT_EQ(compressibleCount(conversationWith(alternating(3)), 4), 0);
    // Keeping 2, three messages leave 1 to fold and four leave 2, the minimum. Five with a summary
    // up to 2 leave 1 again.
    EXPECT_FALSE(canCompactByHand(conversationWith(alternating(3))));
    EXPECT_TRUE(canCompactByHand(conversationWith(alternating(4))));
    EXPECT_FALSE(canCompactByHand(conversationWith(alternating(5), 2)));
}

TEST(PlanCompaction, CutsBeforeAUserMessageLeavingTheTail) {
    struct Case {
        const char* name;
        const char* roles;
        std::optional<int> summaryUpto;
        int keep;
        std::optional<int> cut;
    };
    // In "uaaaauau" with keep 4 the search starts at index 4 and meets replies down to the summary
    // point at 1; the user message at 5 would leave a tail of 3. In "uauau" index 2 is a user
    // message but also the summary point, so there is no cut. With keep 0 the search still starts
    // at the last message, index 2 of "uau".
    const Case cases[] = {
        {"ten alternating, keep 4", "uauauauaua", std::nullopt, 4, 6},
        {"ten alternating, keep 2", "uauauauaua", std::nullopt, 2, 8},
        {"a reply where the tail would start", "uauaaau", std::nullopt, 2, 2},
        {"only replies after the summary point", "uaaaauau", 1, 4, std::nullopt},
        {"the summary point itself is never the cut", "uauau", 2, 2, std::nullopt},
        {"after the summary point", "uauauauaua", 2, 4, 6},
        {"keeping nothing still keeps the last message", "uau", std::nullopt, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Conversation conversation = conversationWith(byRoles(c.roles), c.summaryUpto);
        const auto plan = planCompaction(conversation, c.keep);
        // Must be an ASSERT: the lines below dereference the plan and the expected cut, which are
        // present or absent together.
        ASSERT_EQ(plan.has_value(), c.cut.has_value());
        if (!plan) continue;
        EXPECT_EQ(plan->cut, *c.cut);
        const int from = c.summaryUpto.value_or(0);
        // The fold runs from the summary point, not from the beginning, so messages already
        // summarized are not folded twice.
        ASSERT_EQ(plan->folded.size(), static_cast<size_t>(*c.cut - from));
        EXPECT_EQ(plan->folded.front().text, conversation.messages[static_cast<size_t>(from)].text);
        EXPECT_EQ(plan->previousSummary, c.summaryUpto ? std::optional<QString>(u8q("earlier")) : std::nullopt);
    }
}

TEST(SummaryTranscript, WritesOneLinePerTextMessageAndCutsThemToTheAllowance) {
    ChatMessage question = said("user", u8q("  hi  "));
    question.files = {AttachedFile{u8q("a.txt"), u8q("x"), 1}, AttachedFile{u8q("b.txt"), u8q("y"), 1}};
    question.images = {u8q("AAAA"), u8q("BBBB")};
    ChatMessage drawn = said("user", u8q("draw"));
    // Has text, so its kind alone is what keeps it out of the transcript. The blank message from
    // the user is dropped for its text.
    drawn.kind = MessageKind::image;
    EXPECT_EQ(summaryTranscript({question, said("assistant", u8q("ok")), said("user", u8q("  ")), drawn}),
              (QStringList{u8q("User: [attached: a.txt, b.txt] [2 image(s)] hi"), u8q("Assistant: ok")}));

    const QString emoji = u8q("\xF0\x9F\x98\x80");
    // 200 + 200 + 40 + 18 tokens make the 458.
    const QStringList lines{QString(700, u'a'), QString(700, u'b'), QString(140, u'c'), QString(60, u'd')};  // 458
    // The emoji fills units 79 and 80, counted from 0, so a cut after 80 units would split it.
    const QString paired = QString(79, u'p') + emoji + QString(99, u'p');                                    // 52
    struct Case {
        const char* name;
        QStringList lines;
        int allowance;
        QStringList expected;
    };
    // At 229 the share is exactly one half: 700 becomes 350, 140 would become 70 and is raised to
    // 80, and the line of 60 is already shorter than that, so it stays whole without the mark. In
    // the surrogate case the share of 180 units is 34, raised to 80, and the cut then falls back
    // to 79 to keep the pair together.
    const Case cases[] = {
        {"within the allowance", lines, 458, lines},
        {"twice the allowance: about half each, never below 80",
         lines,
         229,
         {QString(350, u'a') + u8q("…"), QString(350, u'b') + u8q("…"), QString(80, u'c') + u8q("…"),
          QString(60, u'd')}},
        {"never inside a surrogate pair", {paired}, 10, {QString(79, u'p') + u8q("…")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fitTranscript(c.lines, c.allowance), c.expected);
    }
}

TEST(BuildSummaryRequest, AsksForTheSummaryInTheFixedBody) {
    // The prompt is compared word for word, so a change to its wording has to be made in both
    // places.
    EXPECT_EQ(
        summaryBasePrompt(),
        QStringList({u8q("Your task is to write a detailed summary of the earlier part of this conversation so "
                         "that it can continue without the original messages. The summary replaces those "
                         "messages for the assistant, so keep everything needed to continue seamlessly."),
                     QString(),
                     u8q("Write it in the same language as the conversation, using these sections (leave out a "
                         "section that has nothing):"),
                     u8q("1. Main requests and intent: what the user asked for, in their own words where "
                         "possible."),
                     u8q("2. Key facts and decisions: important information, conclusions and agreements."),
                     u8q("3. Exact details: names, numbers, dates, file names, links, code or wording that later "
                         "turns may need, copied exactly."),
                     u8q("4. User preferences and instructions: how the user wants things done (style, format, "
                         "constraints)."),
                     u8q("5. Open items: questions not yet answered and tasks not yet done."),
                     u8q("6. Current state: what was being discussed or worked on most recently."), QString(),
                     u8q("If a previous summary is given, merge it in and keep what is still relevant. Do not add "
                         "anything that is not in the conversation. Be concise but complete, no more than about "
                         "500 words.")})
            .join(u'\n'));

    const std::vector<ChatMessage> folded{said("user", u8q("안녕하세요")), said("assistant", u8q("Hi"))};
    // The spaces around the focus and the old summary check that both are trimmed. The user's
    // Hangul brings in the Korean note; the reply in Latin letters has no say in it.
    const Json body = buildSummaryRequest(100, u8q("  names "), folded, u8q(" old "));
    const Json expected{
        {"messages",
         Json::array(
             {Json{{"role", "system"}, {"content", utf8(summaryBasePrompt() + summaryLanguageNote(u8q("Korean")))}},
              Json{{"role", "user"},
                   {"content",
                    "<previous_summary>\nold\n</previous_summary>\n\n<conversation>\nUser: 안녕하세요\n\n"
                    "Assistant: Hi\n</conversation>\n\nWhen summarizing, focus especially on: names"}}})},
        {"stream", false},
        {"temperature", 0.3},
        {"max_tokens", 1200},
        {"chat_template_kwargs", {{"enable_thinking", false}}}};
    // Comparing the dumps also fixes the order of the members, which ordered_json keeps as
    // written.
    EXPECT_EQ(body.dump(), expected.dump());

    // A small budget still leaves 400 tokens of transcript: 2 lines of 572 tokens are cut to 699 characters each.
    const std::vector<ChatMessage> long_{said("user", QString(1994, u'x')), said("user", QString(1994, u'y'))};
    // "User: " brings each line to 2000 characters, or 572 tokens. The share is 400 / 1144, and
    // 2000 times that, rounded down, is 699: the 6 of the label and 693 of the text.
    const Json cut = buildSummaryRequest(100, std::nullopt, long_, std::nullopt);
    const QString content = jsonText(cut["messages"][1]["content"]).value_or(QString());
    EXPECT_EQ(content, u8q("<conversation>\nUser: ") + QString(693, u'x') + u8q("…\n\nUser: ") + QString(693, u'y') +
                           u8q("…\n</conversation>"));
    // Latin letters name no language, so the system text is the base prompt without a note.
    EXPECT_EQ(jsonText(cut["messages"][0]["content"]), summaryBasePrompt());
}

TEST(SummaryLanguage, NamesTheLanguageOfTheUsersLetters) {
    const auto from = [](const char* text) { return said("user", u8q(text)); };
    const auto repeated = [](const char* text, int times) {
        std::string all;
        for (int i = 0; i < times; ++i) all += text;
        return all;
    };
    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        std::optional<QString> language;
    };
    // 韓國한국 has 2 Hangul and 2 Han, and a tie goes to Korean. 5 Han reach the Chinese result beside
    // 20 ASCII letters (4 * 5 is not below 20) but not beside 100. One kana beside 5 Han fails the
    // Japanese test, since 4 < 5. The characters 中文 are in neither list, so such text ends in a
    // tie, which goes to Simplified.
    const Case cases[] = {
        {"Hangul only", {from("안녕하세요, 반갑습니다")}, u8q("Korean")},
        {"as much Hangul as Han", {from("韓國한국")}, u8q("Korean")},
        {"10 kana and 30 Han", {from("あいうえおかきくけこ"), from(repeated("日本語", 10).c_str())}, u8q("Japanese")},
        {"5 Han among 100 ASCII letters", {from("中文中文中"), from(std::string(100, 'a').c_str())}, std::nullopt},
        {"5 Han among 20 ASCII letters",
         {from("中文中文中"), from(std::string(20, 'a').c_str())},
         u8q("Simplified Chinese")},
        {"simplified forms", {from("这个问题")}, u8q("Simplified Chinese")},
        {"traditional forms", {from("這個問題")}, u8q("Traditional Chinese")},
        {"as many traditional as simplified forms", {from("这這")}, u8q("Simplified Chinese")},
        {"too little kana for Japanese", {from("あ中文中文中")}, u8q("Simplified Chinese")},
        {"replies do not count", {from("hello"), said("assistant", u8q("안녕하세요"))}, std::nullopt},
        {"no messages", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summaryLanguage(c.messages), c.language);
    }
}

TEST(SummaryLanguage, NotesTheLanguageWithChineseHeadings) {
    const QString start = u8q("\n\nThe conversation is in ");
    // A language without its own headings gets the sentence alone.
    EXPECT_EQ(summaryLanguageNote(u8q("Korean")),
              start + u8q("Korean: write the whole summary, including the section headings, in Korean."));
    EXPECT_EQ(summaryLanguageNote(u8q("Simplified Chinese")),
              start + u8q("Simplified Chinese: write the whole summary, including the section headings, in Simplified "
                          "Chinese. Use these section headings: 1. 主要请求与意图 2. 关键事实与决定 3. 原样保留的细节 "
                          "4. 本人的偏好与要求 5. 未完成的事 6. 当前进度."));
    EXPECT_EQ(summaryLanguageNote(u8q("Traditional Chinese")),
              start + u8q("Traditional Chinese: write the whole summary, including the section headings, in "
                          "Traditional Chinese. Use these section headings: 1. 主要請求與意圖 2. 關鍵事實與決定 3. "
                          "原樣保留的細節 4. 使用者的偏好與要求 5. 未完成的事 6. 目前進度."));
}

TEST(SummaryOfAnswer, TakesOnlyAReadableNonEmptySummary) {
    struct Case {
        const char* name;
        int status;
        const char* text;
        std::optional<QString> summary;
    };
    // The status 500 case carries a readable summary, so the status alone rejects it. "not json"
    // also checks that a parse failure gives none instead of an exception.
    const Case cases[] = {
        {"a summary", 200, R"({"choices":[{"message":{"content":"  the gist \n"}}]})", u8q("the gist")},
        {"another status", 500, R"({"choices":[{"message":{"content":"the gist"}}]})", std::nullopt},
        {"unreadable", 200, "not json", std::nullopt},
        {"no choices", 200, R"({"choices":[]})", std::nullopt},
        {"blank", 200, R"({"choices":[{"message":{"content":"  "}}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summaryOfAnswer(c.status, c.text), c.summary);
    }
    // The block trims the summary itself, so the tags stand on their own lines whatever the caller
    // passes.
    EXPECT_EQ(summaryBlock(u8q("  the gist ")),
              u8q("Summary of the earlier part of this conversation (the original messages are no longer "
                  "included):\n<summary>\nthe gist\n</summary>"));
}

TEST(FitToolResults, OmitsEarlierResultsOldestFirstUntilTheRequestFits) {
    // 6 + (2 * 700 + 6) / 7 = 206. Swapping one result for the marker therefore saves 206 - 22 =
    // 184 tokens.
    const std::string result(700, 'r');  // 206 tokens as a tool message
    const auto calls = Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", kToolCalls}};  // 27
    const auto tool = [&](const char* id, const std::string& content) {
        return Json{{"role", "tool"}, {"content", content}, {"tool_call_id", id}};
    };
    const std::string marker = kOmittedToolResult;  // 22 tokens as a tool message
    // 706 tokens in all; the current round's result is at 6.
    const Json messages = Json::array({Json{{"role", "user"}, {"content", "q"}}, calls, tool("1", result), calls,
                                       tool("2", result), calls, tool("3", result)});
    struct Case {
        const char* name;
        Json messages;
        int budget;
        std::vector<std::string> results;
    };
    // Starts at 706 - 184 = 522 tokens, still above the budget of 400 used for it.
    Json alreadyOmitted = messages;
    alreadyOmitted[2]["content"] = marker;
    // A budget of 706 equals the estimate and changes nothing; at 705 one omission brings the
    // total to 522. At 10 both earlier results go, leaving 338, and the list stays over budget
    // because the count of 6 shields the last result. In the final case the marked result is
    // skipped and the next one is omitted, again giving 338.
    const Case cases[] = {
        {"already within the budget", messages, 706, {result, result, result}},
        {"one omission is enough", messages, 705, {marker, result, result}},
        {"the current round is never touched", messages, 10, {marker, marker, result}},
        {"an omitted result is passed over", alreadyOmitted, 400, {marker, marker, result}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // fitToolResults edits its argument, so each case works on a copy and the original stays
        // for the comparison below.
        Json running = c.messages;
        fitToolResults(running, c.budget, 6);
        // Results are replaced, never removed; the size is asserted first because the indexes
        // below depend on it.
        ASSERT_EQ(running.size(), 7u);
        EXPECT_EQ(running[2]["content"], c.results[0]);
        EXPECT_EQ(running[4]["content"], c.results[1]);
        EXPECT_EQ(running[6]["content"], c.results[2]);
        // The id must survive the omission, or the result would no longer belong to its call.
        EXPECT_EQ(running[4]["tool_call_id"], "2");
        EXPECT_EQ(running[0], c.messages[0]);
    }
}

}  // namespace
}  // namespace vorblen
