/*
 * Checks the request bodies and the reading of answers against JSON written out by hand. Small
 * conversations made by the helpers below go through buildChatRequest or requestMessage, mostly in
 * tables of named cases, and later tests build a tool round, parse answers and draw request ids.
 * The budget cases pick lengths that do or do not fit under the estimates of token_budget.h, so a
 * change to those estimates can change their results.
 */
#include "app/chat/chat_request.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "app/chat/token_budget.h"
#include "app/core/json_value.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

QString q(const char* text) {
    return QString::fromUtf8(text);
}

// Sets only the role and the text. The tests send such messages as they are, so they rely on the
// default kind being text; those that need an image message set kind themselves.
ChatMessage user(QString text) {
    ChatMessage message;
    message.role = q("user");
    message.text = std::move(text);
    return message;
}

ChatMessage assistant(QString text) {
    ChatMessage message = user(std::move(text));
    message.role = q("assistant");
    return message;
}

// Sets no summary and no settings, so what else appears in a body comes from what the test adds.
Conversation conversationOf(std::vector<ChatMessage> messages) {
    Conversation conversation;
    conversation.id = q("c-0123456789abcdef");
    conversation.messages = std::move(messages);
    return conversation;
}

// The expected shape of a message with plain string content, with the keys in the order the code
// writes them.
Json message(const char* role, const QString& content) {
    return {{"role", role}, {"content", utf8(content)}};
}

// Returns a copy, so a test may pass a temporary body and may erase from the result.
Json messagesOf(const Json& body) {
    return jsonMember(body, "messages");
}

// Repeats the web instruction, because the code's own constant sits in an unnamed namespace and
// cannot be reached from here.
const char* const kWebModeText =
    "Answer using the sources below and cite them like [1] or [2] where you use them. If the sources do not "
    "contain the answer, say so instead of guessing. Reply in the same language as the question.";

TEST(BuildChatRequest, SendsTheNewestMessagesThatFitTheBudget) {
    ChatMessage withFile = user(q("q1"));
    // All 700 characters are kept, so the full form has no truncated mark. In full the file does
    // not fit a budget of 100; its brief form, a single line, does.
    withFile.files = {AttachedFile{q("a.txt"), QString(700, u'y'), 700}};
    const QString briefFile = q("<file name=\"a.txt\" omitted=\"true\"/>\n\nq1");
    // Plain text has no shorter brief form, so these 700 characters fail the budget of 100 in both
    // forms and end the walk.
    const QString longText(700, u'z');
    // Goes beyond a budget of 512 on its own, which shows that the newest message is sent
    // regardless.
    const QString huge(3500, u'x');
    // With a budget of 100 this excerpt takes so much room that not even the two-letter reply a0
    // fits beside q1.
    const Excerpt excerpt{q("notes/a.md"), QString(350, u'e')};
    const QString block = excerptsBlock({excerpt});

    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        std::optional<int> budget;
        std::vector<Excerpt> excerpts;
        Json expected;
    };
    // In the third case the walk takes q2 and ok and stops at the long message. The reply ok would
    // then stand first, so it is dropped and q2 goes alone. The fifth and sixth cases differ only
    // in the excerpt, so the difference between their results is the excerpt's share of the
    // budget.
    const Case cases[] = {
        {"the newest alone is above the budget: sent in full, nothing older",
         {user(q("q0")), assistant(q("a0")), user(huge)},
         512,
         {},
         Json::array({message("user", huge)})},
        {"an older message that fits only in brief form is sent brief, and the walk goes on",
         {user(q("q0")), assistant(q("a0")), withFile, assistant(q("ok")), user(q("q2"))},
         100,
         {},
         Json::array({message("user", q("q0")), message("assistant", q("a0")), message("user", briefFile),
                      message("assistant", q("ok")), message("user", q("q2"))})},
        {"a message that does not fit even in brief form ends the walk, and the reply after it goes",
         {user(q("q0")), assistant(q("a0")), user(longText), assistant(q("ok")), user(q("q2"))},
         100,
         {},
         Json::array({message("user", q("q2"))})},
        {"without a budget every message goes in full",
         {user(q("q0")), assistant(q("a0")), withFile, assistant(q("ok")), user(huge)},
         std::nullopt,
         {},
         Json::array({message("user", q("q0")), message("assistant", q("a0")), message("user", askedText(withFile)),
                      message("assistant", q("ok")), message("user", huge)})},
        {"the excerpts count against the budget",
         {user(q("q0")), assistant(q("a0")), user(q("q1"))},
         100,
         {excerpt},
         Json::array({message("user", block + q("\n\nq1"))})},
        {"the same messages fit without the excerpts",
         {user(q("q0")), assistant(q("a0")), user(q("q1"))},
         100,
         {},
         Json::array({message("user", q("q0")), message("assistant", q("a0")), message("user", q("q1"))})},
        {"the excerpts go in front of the last user message only",
         {user(q("q0")), assistant(q("a0")), user(q("q1")), assistant(q("a1"))},
         std::nullopt,
         {excerpt},
         Json::array({message("user", q("q0")), message("assistant", q("a0")), message("user", block + q("\n\nq1")),
                      message("assistant", q("a1"))})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json body = buildChatRequest(conversationOf(c.messages), std::nullopt, std::nullopt, std::nullopt,
                                           c.budget, c.excerpts);
        // dump(1) spreads the messages over several lines, so a mismatch in a longer list can be
        // read from the failure output.
        EXPECT_EQ(messagesOf(body), c.expected) << messagesOf(body).dump(1);
    }
}

TEST(BuildChatRequest, SendsOnlyTextMessagesAfterTheSummaryPointAndNeverStartsWithAReply) {
    // The request to draw has the image kind as well, so it is left out together with the picture
    // although it has a text.
    ChatMessage drawn = user(q("draw a cat"));
    drawn.kind = MessageKind::image;
    ChatMessage picture = assistant(QString());
    picture.kind = MessageKind::image;
    picture.images = {q("QUJD")};
    const Excerpt excerpt{q("p"), q("t")};

    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        // Unset means that no summary is stored; otherwise the loop below sets the summary text
        // and the point together, since a point alone would not test a summary.
        std::optional<int> summaryUpto;
        std::vector<Excerpt> excerpts;
        Json expected;
    };
    // With a point of 1, the messages q0, a0, q1, a1 lose q0 to the summary; a0 then stands first
    // and is dropped, which leaves q1 and a1. A point of 3 over two messages lies past the end, so
    // nothing is skipped. With only a0 and a1 left, the dropping stops at one message and a1 is
    // sent.
    const Case cases[] = {
        {"image requests and pictures are left out",
         {user(q("q0")), drawn, picture, user(q("q1"))},
         std::nullopt,
         {},
         Json::array({message("user", q("q0")), message("user", q("q1"))})},
        {"only image messages: no user message", {drawn, picture}, std::nullopt, {}, Json::array()},
        {"only image messages with excerpts: one user message of the excerpts",
         {drawn, picture},
         std::nullopt,
         {excerpt},
         Json::array({message("user", excerptsBlock({excerpt}))})},
        {"messages before the summary point are not sent",
         {user(q("q0")), assistant(q("a0")), user(q("q1")), assistant(q("a1"))},
         2,
         {},
         Json::array({message("user", q("q1")), message("assistant", q("a1"))})},
        {"a summary point past the end is no summary",
         {user(q("q0")), assistant(q("a0"))},
         3,
         {},
         Json::array({message("user", q("q0")), message("assistant", q("a0"))})},
        {"a first assistant reply is dropped",
         {user(q("q0")), assistant(q("a0")), user(q("q1")), assistant(q("a1"))},
         1,
         {},
         Json::array({message("user", q("q1")), message("assistant", q("a1"))})},
        {"two first assistant replies are dropped",
         {user(q("q0")), assistant(q("a0")), assistant(q("a1")), user(q("q1"))},
         1,
         {},
         Json::array({message("user", q("q1"))})},
        {"the last reply stays when it is all that is left",
         {user(q("q0")), assistant(q("a0")), assistant(q("a1"))},
         1,
         {},
         Json::array({message("assistant", q("a1"))})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation conversation = conversationOf(c.messages);
        if (c.summaryUpto) {
            conversation.summary = q("the summary");
            conversation.summaryUpto = c.summaryUpto;
        }
        Json messages = messagesOf(
            buildChatRequest(conversation, std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.excerpts));
        // An active summary puts a system message in front, which is removed so that the rows list
        // stored messages only. The emptiness check comes first because picture messages without
        // excerpts give an empty array, where front() is undefined.
        if (!messages.empty() && messages.front()["role"] == "system") messages.erase(messages.begin());
        EXPECT_EQ(messages, c.expected) << messages.dump(1);
    }
}

TEST(BuildChatRequest, SendsAtMostTheNewest200Messages) {
    std::vector<ChatMessage> messages;
    // Even numbers are user messages and odd ones replies. The newest 200 of 250 are 50 to 249,
    // and as 50 is a user message nothing is dropped from the front. Were the first one a reply,
    // only 199 would be left.
    for (int i = 0; i < 250; ++i) {
        messages.push_back(i % 2 ? assistant(QString::number(i)) : user(QString::number(i)));
    }
    // Runs once without a budget and once with one that these short messages do not reach, so in
    // both runs the message count alone ends the walk.
    for (const std::optional<int> budget : {std::optional<int>(), std::optional<int>(1'000'000)}) {
        SCOPED_TRACE(budget ? "ample budget" : "no budget");
        const Json sent =
            messagesOf(buildChatRequest(conversationOf(messages), std::nullopt, std::nullopt, std::nullopt, budget));
        // An ASSERT, because front() and back() below need a list that is not empty.
        ASSERT_EQ(sent.size(), 200u);
        EXPECT_EQ(sent.front(), message("user", q("50")));
        EXPECT_EQ(sent.back(), message("assistant", q("249")));
    }
}

TEST(BuildChatRequest, JoinsTheSystemTextFromItsParts) {
    // Built with the same summaryBlock the code calls, so the cases check where the block goes and
    // not its wording. The loop stores the summary with blanks around it, while the expected text
    // has none.
    const QString summaryText = summaryBlock(q("what came before"));
    struct Case {
        const char* name;
        std::optional<QString> instructions;
        std::optional<QString> system;
        std::optional<QString> memory;
        std::optional<QString> skills;
        bool temporary;
        bool summary;
        // Unset means that the body must have no system message at all.
        std::optional<QString> expected;
    };
    // The temporary case passes a memory and expects it gone while the system text stays. In the
    // blank case the two spaces and the lone line break vanish without leaving empty paragraphs
    // around "system".
    const Case cases[] = {
        {"every part, trimmed, in order", q(" project "), q("system\n"), q("memory"), q("skills"), false, true,
         q("project\n\nsystem\n\nmemory\n\nskills\n\n") + summaryText},
        {"a temporary conversation never carries the memory", std::nullopt, q("system"), q("memory"), std::nullopt,
         true, false, q("system")},
        {"blank parts are skipped", q("  "), q("system"), std::nullopt, q("\n"), false, false, q("system")},
        {"the summary alone", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true, summaryText},
        {"nothing at all: no system message", std::nullopt, q(" "), std::nullopt, std::nullopt, true, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first stored message sent is from the user either way: q0 without a summary, q1 with
        // the point at 2. A missing system message can therefore be told by the role in front.
        Conversation conversation = conversationOf({user(q("q0")), assistant(q("a0")), user(q("q1"))});
        conversation.system = c.system;
        conversation.temporary = c.temporary;
        if (c.summary) {
            conversation.summary = q(" what came before ");
            conversation.summaryUpto = 2;
        }
        const Json messages = messagesOf(buildChatRequest(conversation, c.memory, c.instructions, c.skills));
        // Stops here on an empty list, since the checks below read its first message.
        ASSERT_FALSE(messages.empty());
        if (c.expected) {
            EXPECT_EQ(messages.front(), message("system", *c.expected));
        } else {
            EXPECT_EQ(messages.front()["role"], "user");
        }
    }
}

TEST(BuildChatRequest, WritesTheSettingsThatAreSetInTheirOrder) {
    Conversation conversation = conversationOf({user(q("hi"))});
    // Unset settings must leave no key behind, not even one with a null value.
    EXPECT_EQ(buildChatRequest(conversation, std::nullopt, std::nullopt, std::nullopt).dump(),
              R"({"messages":[{"role":"user","content":"hi"}],"stream":false})");
    // The settings are assigned in the reverse of their order in the body, so the expected order
    // can only come from buildChatRequest. thinking is set to false, which is not the same as
    // unset: its key must still be written.
    conversation.thinking = false;
    conversation.maxTokens = 512;
    conversation.temperature = 2.0;
    EXPECT_EQ(buildChatRequest(conversation, std::nullopt, std::nullopt, std::nullopt).dump(),
              R"({"messages":[{"role":"user","content":"hi"}],"stream":false,"temperature":2.0,"max_tokens":512,)"
              R"("chat_template_kwargs":{"enable_thinking":false}})");
}

TEST(RequestMessage, WritesEachKindOfMessage) {
    // Takes the message by value and returns the changed copy, so a row can set fields in place
    // without touching the other rows.
    const auto with = [](ChatMessage message, auto change) {
        change(message);
        return message;
    };
    const WebSource source{q("Title"), q("https://example.org/a"), q("page text")};
    // The name holds all four characters that get escaped. The text has 10 characters against a
    // recorded 5000, so this file must be marked as cut; the next has 3 of 3 and must not be.
    const AttachedFile cut{q("a&b \"c\" <d>.txt"), q("first part"), 5000};
    const AttachedFile whole{q("w.txt"), q("all"), 3};
    const QString image1 = q("AAAA");
    const QString image2 = q("BBBB");
    // This and textPart below repeat the shapes by hand, because the code's helpers with these
    // names are local to its own file.
    const auto imagePart = [](const QString& data) {
        return Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + utf8(data)}}}};
    };
    const auto textPart = [](const QString& text) { return Json{{"type", "text"}, {"text", utf8(text)}}; };

    struct Case {
        const char* name;
        ChatMessage message;
        bool brief;
        Json expected;
    };
    // In the row with two images and a file, the brief form is one string and not a parts list:
    // the image count, then the omitted file, then the typed text. The last row sets a reasoning
    // on the reply and expects no trace of it.
    const Case cases[] = {
        {"plan mode", with(user(q("fix it")), [](ChatMessage& m) { m.mode = q("plan"); }), false,
         message("user", q("Before doing the task below, first reply with a short numbered plan of the steps you "
                           "would take, then stop and ask the user to confirm or adjust it. Do not carry out the "
                           "steps yet. Reply in the same language as the task.\n\nfix it"))},
        {"research mode", with(user(q("why")), [](ChatMessage& m) { m.mode = q("research"); }), false,
         message("user", q("Research the question thoroughly. Use the sources below, and the web_search and "
                           "fetch_url tools if they are available, to check facts across several sources. Note any "
                           "disagreement between sources. Write a structured answer with numbered citations like "
                           "[1], then list the sources you used. Reply in the same language as the question.\n\nwhy"))},
        {"search mode has the web text", with(user(q("why")), [](ChatMessage& m) { m.mode = q("search"); }), false,
         message("user", q(kWebModeText) + q("\n\nwhy"))},
        {"an unknown mode adds nothing", with(user(q("why")), [](ChatMessage& m) { m.mode = q("draw"); }), false,
         message("user", q("why"))},
        {"sources in full",
         with(user(q("why")),
              [&](ChatMessage& m) {
                  m.mode = q("web");
                  // Two sources show the numbering from 1 and the empty line between entries, each
                  // entry being title, address and text on lines of their own.
                  m.sources = {source, WebSource{q("Two"), q("u2"), q("t2")}};
              }),
         false,
         message("user",
                 q("<sources>\n[1] Title\nhttps://example.org/a\npage text\n\n[2] Two\nu2\nt2\n</sources>\n\n") +
                     q(kWebModeText) + q("\n\nwhy"))},
        {"sources in brief without their texts", with(user(q("why")), [&](ChatMessage& m) { m.sources = {source}; }),
         true, message("user", q("<sources>\n[1] Title\nhttps://example.org/a\n</sources>\n\nwhy"))},
        {"a cut file carries its total, a whole one does not, names escaped",
         with(user(q("read")),
              [&](ChatMessage& m) {
                  // The files keep their list order, and only the cut one gets the extra
                  // attributes.
                  m.files = {cut, whole};
              }),
         false,
         message("user",
                 q("<file name=\"a&amp;b &quot;c&quot; &lt;d&gt;.txt\" truncated=\"true\" "
                   "total_chars=\"5000\">\nfirst part\n</file>\n\n<file name=\"w.txt\">\nall\n</file>\n\nread"))},
        {"files, sources and mode stack in that order",
         with(user(q("q")),
              [&](ChatMessage& m) {
                  // Brief form shortens the file and the source but leaves the mode's instruction
                  // whole, so the model still gets its full task.
                  m.files = {whole};
                  m.sources = {source};
                  m.mode = q("web");
              }),
         true,
         message("user", q("<file name=\"w.txt\" omitted=\"true\"/>\n\n<sources>\n[1] Title\nhttps://example.org/a\n"
                           "</sources>\n\n") +
                             q(kWebModeText) + q("\n\nq"))},
        {"brief form of two images and a file",
         with(user(q("look")),
              [&](ChatMessage& m) {
                  m.images = {image1, image2};
                  m.files = {whole};
              }),
         true, message("user", q("[2 image(s) omitted]\n<file name=\"w.txt\" omitted=\"true\"/>\n\nlook"))},
        {"images in full form after the text part",
         with(user(q("look")),
              [&](ChatMessage& m) {
                  m.images = {image1, image2};
              }),
         false,
         Json{{"role", "user"}, {"content", Json::array({textPart(q("look")), imagePart(image1), imagePart(image2)})}}},
        {"images with an empty text: image parts only",
         with(user(QString()), [&](ChatMessage& m) { m.images = {image1}; }), false,
         Json{{"role", "user"}, {"content", Json::array({imagePart(image1)})}}},
        {"a reply without its reasoning", with(assistant(q("answer")), [](ChatMessage& m) { m.reasoning = q("hmm"); }),
         false, message("assistant", q("answer"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calling requestMessage a second time for the failure output shows the same value, since
        // the result depends only on the arguments.
        EXPECT_EQ(requestMessage(c.message, c.brief), c.expected) << requestMessage(c.message, c.brief).dump(1);
    }
}

TEST(BuildChatRequest, PutsTheExcerptsInFrontOfAPartsList) {
    ChatMessage look = user(q("look"));
    // The image turns the content into a parts list, which sends addExcerpts down its array
    // branch.
    look.images = {q("AAAA")};
    const std::vector<Excerpt> excerpts{{q("a \"b\".md"), q("one")}, {q("c.md"), q("two")}};
    const QString block = excerptsBlock(excerpts);
    // The wording and the separators are checked in full here, so the comparison with the same
    // block further down rests on a known text.
    EXPECT_EQ(block, q("Excerpts from the folders the user added that may be relevant (partial; cite the file path "
                       "when you use them):\n\n<excerpt path=\"a \"b\".md\">\none\n</excerpt>\n\n"
                       "<excerpt path=\"c.md\">\ntwo\n</excerpt>"));

    const Json messages = messagesOf(
        buildChatRequest(conversationOf({look}), std::nullopt, std::nullopt, std::nullopt, std::nullopt, excerpts));
    // The excerpts join the question and must not become a message of their own. The ASSERT also
    // guards the access to the first message below.
    ASSERT_EQ(messages.size(), 1u);
    const Json& content = messages[0]["content"];
    ASSERT_TRUE(content.is_array());
    // Three parts in a fixed order: the excerpts, the typed text, the picture. The typed text
    // stays a part of its own and is not merged with the block.
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[0], (Json{{"type", "text"}, {"text", utf8(block)}}));
    EXPECT_EQ(content[1], (Json{{"type", "text"}, {"text", "look"}}));
    EXPECT_EQ(content[2]["type"], "image_url");
}

TEST(ChatRequestRound, AddsTheToolsAndTheRequestIdBehindTheSettings) {
    Conversation conversation = conversationOf({user(q("hi"))});
    conversation.temperature = 0.5;
    const Json request = buildChatRequest(conversation, std::nullopt, std::nullopt, std::nullopt);
    ChatTool tool;
    tool.name = q("t");
    tool.description = q("d");
    // The running list starts as a copy of the built messages and grows by the echoed call and its
    // result, in that order; the request itself is not changed by this.
    Json running = messagesOf(request);
    // The last value is the JSON that must come out again under "tool_calls", with the arguments
    // as a string. The empty object in front of it does not show up in the body.
    ToolCall call{q("call_1"), q("t"), Json::object(),
                  Json{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "t"}, {"arguments", "{}"}}}}};
    running.push_back(toolCallsMessage(QString(), {call}));
    running.push_back(toolResultMessage(q("call_1"), q("result")));

    // Comparing the dumped text checks the order as well: "messages" stays first although it was
    // replaced, "stream" and "temperature" follow, and the tools and the id come last.
    EXPECT_EQ(chatRequestRound(request, running, {tool}, q("00ff")).dump(),
              R"({"messages":[{"role":"user","content":"hi"},)"
              R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
              R"("function":{"name":"t","arguments":"{}"}}]},)"
              R"({"role":"tool","content":"result","tool_call_id":"call_1"}],)"
              R"("stream":false,"temperature":0.5,)"
              R"("tools":[{"type":"function","function":{"name":"t","description":"d","parameters":{}}}],)"
              R"("vorblen_rid":"00ff"})");
    // An empty tool list must leave the key out, not write an empty array.
    const Json withoutTools = chatRequestRound(request, messagesOf(request), {}, q("01"));
    EXPECT_FALSE(withoutTools.contains("tools"));
    EXPECT_EQ(withoutTools["vorblen_rid"], "01");
    // Two rounds have been made from the same request by now, and neither may leave its id behind
    // in it.
    EXPECT_FALSE(request.contains("vorblen_rid"));
}

TEST(ParseChatAnswer, ReadsTheFirstChoiceOrGivesNone) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<ChatAnswerText> expected;
    };
    // The first rows break the path one step further each time: the body, "choices", its first
    // element, "message". Once the message is an object there is an answer, with an empty text
    // when the content is null or a list. The second choice in the last row must not be looked at.
    const Case cases[] = {
        {"not an object", R"([1])", std::nullopt},
        {"no choices", R"({"id":"x"})", std::nullopt},
        {"empty choices", R"({"choices":[]})", std::nullopt},
        {"first choice not an object", R"({"choices":["x"]})", std::nullopt},
        {"no message object", R"({"choices":[{"message":"hi"}]})", std::nullopt},
        {"trimmed content", R"({"choices":[{"message":{"content":"  hi \n"}}]})", ChatAnswerText{q("hi"), {}}},
        {"null content with reasoning around blanks",
         R"({"choices":[{"message":{"content":null,"reasoning_content":"  think  "}}]})",
         ChatAnswerText{QString(), q("think")}},
        {"blank reasoning is none", R"({"choices":[{"message":{"content":"a","reasoning_content":" "}}]})",
         ChatAnswerText{q("a"), {}}},
        {"content of another type is empty", R"({"choices":[{"message":{"content":[1]}},{"message":{}}]})",
         ChatAnswerText{QString(), {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows are valid JSON of the wrong shape. Malformed text would already throw in
        // Json::parse and never reach parseChatAnswer.
        EXPECT_EQ(parseChatAnswer(Json::parse(c.body)), c.expected);
    }
}

TEST(NewRequestId, IsFreshAnd32LowerCaseHexDigits) {
    const QString first = newRequestId();
    const QString second = newRequestId();
    // Anchored at both ends, so a longer id fails as well as one with upper-case digits.
    const QRegularExpression form(q("^[0-9a-f]{32}$"));
    EXPECT_TRUE(form.match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(form.match(second).hasMatch()) << second.toStdString();
    // Two random values of 128 bits are practically never equal, so a failure here means that the
    // ids are not drawn afresh.
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace vorblen
