/*
 * Checks how tool calls are read from an answer, how steps, sources and tools become JSON, and how
 * long results and risk keys come out. Several tests run a table of cases and put the row's label
 * into the trace, so a failure tells which row broke. JSON is often compared as dumped text; the
 * type keeps insertion order, which makes the order of the keys part of the check.
 */
#include "app/core/chat_tool.h"

#include <gtest/gtest.h>

#include "app/core/json_value.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

// Wraps the list as choices[0].message.tool_calls, the path parseToolCalls follows. Json::array
// makes the one-element list explicit, since nlohmann may read a braced list as an object.
Json answerWithCalls(const Json& toolCalls) {
    return {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"tool_calls", toolCalls}}}}})}};
}

// The rows go down the walk: body, choices, first choice, message, tool_calls, then the entries.
// In the last row one entry is a number, one has a text as its function, one a numeric name and
// one no function, so each is skipped and the list stays empty.
TEST(ParseToolCalls, OtherShapesGiveNoCalls) {
    struct Case {
        const char* name;
        Json body;
    };
    const Case cases[] = {
        {"not an object", Json::array()},
        {"no choices", Json::object()},
        {"empty choices", Json::parse(R"({"choices":[]})")},
        {"a number as the choice", Json::parse(R"({"choices":[1]})")},
        {"message not an object", Json::parse(R"({"choices":[{"message":"hi"}]})")},
        {"no tool_calls", Json::parse(R"({"choices":[{"message":{"content":"hi"}}]})")},
        {"tool_calls an object", Json::parse(R"({"choices":[{"message":{"tool_calls":{}}}]})")},
        {"only unreadable entries",
         answerWithCalls(Json::parse(R"([5,{"function":"f"},{"function":{"name":3}},{"id":"x"}])"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(parseToolCalls(c.body).empty());
    }
}

// Sets what the tool receives against what the model gets echoed. Arguments that cannot be used
// run as {}, yet their text stays in raw as it came; a number is not a text, so its echo is the
// dumped "{}".
TEST(ParseToolCalls, ReadsArgumentsAndIdsAndEchoesTheRawCall) {
    struct Case {
        const char* name;
        Json entry;
        const char* id;
        Json arguments;
        Json echoed;  // the "arguments" member of raw
    };
    // The first row keeps the space of its text in the echo; the second came as an object and is
    // dumped without one.
    const Case cases[] = {
        {"arguments as text", Json::parse(R"({"id":"c1","function":{"name":"a","arguments":"{\"x\": 1}"}})"), "c1",
         Json::parse(R"({"x":1})"), "{\"x\": 1}"},
        {"arguments as an object", Json::parse(R"({"id":"c1","function":{"name":"a","arguments":{"x":1}}})"), "c1",
         Json::parse(R"({"x":1})"), "{\"x\":1}"},
        {"text that is not JSON", Json::parse(R"({"id":"c1","function":{"name":"a","arguments":"{x"}})"), "c1",
         Json::object(), "{x"},
        {"empty text", Json::parse(R"({"id":"c1","function":{"name":"a","arguments":""}})"), "c1", Json::object(), ""},
        {"blank text", Json::parse(R"({"id":"c1","function":{"name":"a","arguments":"  "}})"), "c1", Json::object(),
         "  "},
        {"text of an array", Json::parse(R"({"id":"c1","function":{"name":"a","arguments":"[1]"}})"), "c1",
         Json::object(), "[1]"},
        {"missing", Json::parse(R"({"id":"c1","function":{"name":"a"}})"), "c1", Json::object(), "{}"},
        {"a number", Json::parse(R"({"id":"c1","function":{"name":"a","arguments":7}})"), "c1", Json::object(), "{}"},
        {"empty id", Json::parse(R"({"id":"","function":{"name":"a","arguments":{}}})"), "call_1", Json::object(),
         "{}"},
        {"numeric id", Json::parse(R"({"id":4,"function":{"name":"a","arguments":{}}})"), "call_1", Json::object(),
         "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A skipped element ahead still counts for the position.
        const auto calls = parseToolCalls(answerWithCalls(Json::array({5, c.entry})));
        // ASSERT ends the test here, so calls[0] below is not read from an empty vector.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].id, QString::fromLatin1(c.id));
        EXPECT_EQ(calls[0].name, QStringLiteral("a"));
        EXPECT_EQ(calls[0].arguments, c.arguments);
        // The dumps must match byte for byte, so changing the order of id, type and function in
        // parseToolCalls fails here.
        const Json raw{{"id", c.id}, {"type", "function"}, {"function", {{"name", "a"}, {"arguments", c.echoed}}}};
        EXPECT_EQ(calls[0].raw.dump(), raw.dump());
    }
}

// The names run b, a, c, so a list sorted by name would not pass.
TEST(ParseToolCalls, KeepsTheAnswersOrder) {
    const auto calls = parseToolCalls(answerWithCalls(
        Json::parse(R"([{"function":{"name":"b"}},{"id":"x","function":{"name":"a"}},{"function":{"name":"c"}}])")));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name + calls[1].name + calls[2].name, QStringLiteral("bac"));
    // A made-up id takes the entry's index, not a running count: the third call is call_2 although
    // only one call before it lacked an id.
    EXPECT_EQ(calls[0].id + u' ' + calls[1].id + u' ' + calls[2].id, QStringLiteral("call_0 x call_2"));
}

// Reading fills in what is missing or mistyped; writing leaves out a true ok and an unset label.
// The written text can therefore differ from the stored one: ok given as the text "false" reads as
// true and is gone afterwards.
TEST(ToolStep, WritesDefaultsOutAndReadsLeniently) {
    struct Case {
        const char* name;
        const char* stored;
        std::optional<ToolStep> read;
        const char* written;  // empty when nothing is read
    };
    const Case cases[] = {
        {"ok and no label", R"({"tool":"t","detail":"d"})", ToolStep{"t", "d", true, std::nullopt},
         R"({"tool":"t","detail":"d"})"},
        {"failed with a label", R"({"tool":"t","detail":"d","ok":false,"label":"L"})",
         ToolStep{"t", "d", false, QStringLiteral("L")}, R"({"tool":"t","detail":"d","ok":false,"label":"L"})"},
        {"ok as the text false", R"({"tool":"t","detail":"d","ok":"false"})", ToolStep{"t", "d", true, std::nullopt},
         R"({"tool":"t","detail":"d"})"},
        {"no detail, a label of another type", R"({"tool":"t","label":3})", ToolStep{"t", "", true, std::nullopt},
         R"({"tool":"t","detail":""})"},
        {"no tool", R"({"detail":"d"})", std::nullopt, ""},
        {"tool not a text", R"({"tool":1})", std::nullopt, ""},
        {"not an object", R"("t")", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto step = ToolStep::fromJson(Json::parse(c.stored));
        // Comparing the optionals covers both outcomes: a rejected row must give nullopt, and a
        // step that was read must match in all its fields.
        ASSERT_EQ(step, c.read);
        if (step) {
            EXPECT_EQ(step->toJson().dump(), c.written);
        }
    }
}

// Exactly 12000 characters pass unchanged, and 12001 is the first length to be cut. The note is
// added after the kept part, so a cut result can be longer than 12000.
TEST(ToolResult, LongResultsAreCutWithTheirRestCounted) {
    const QString exact(12000, u'a');
    EXPECT_EQ(fitToolResult(exact), exact);
    EXPECT_EQ(fitToolResult(exact + u'b'), exact + QStringLiteral("\n[truncated: 1 more characters]"));
    EXPECT_EQ(fitToolResult(exact + QString(500, u'b')), exact + QStringLiteral("\n[truncated: 500 more characters]"));
    // A pair across the cut goes whole with the cut part.
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");
    // 11999 letters and the two UTF-16 units of the face make 12001, which puts the limit between
    // the halves. With the c the text has 12002, and 12002 - 11999 = 3 are counted as cut.
    const QString before(11999, u'a');
    EXPECT_EQ(fitToolResult(before + face + u'c'), before + QStringLiteral("\n[truncated: 3 more characters]"));
}

// Names are found by position, so a table out of step with the enum shows up in the later rows.
TEST(ToolRisk, EachValueHasItsMessageKey) {
    struct Case {
        ToolRisk risk;
        const char* key;
    };
    const Case cases[] = {
        {ToolRisk::delete_, "riskDelete"},
        {ToolRisk::systemWrite, "riskSystemWrite"},
        {ToolRisk::upload, "riskUpload"},
        {ToolRisk::mcpChanges, "riskMcpChanges"},
        {ToolRisk::mcpOpenWorld, "riskMcpOpenWorld"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(toolRiskKey(c.risk), QString::fromLatin1(c.key));
    }
    // The last value is 15, so the count is 16. A value added at the end has to take the place of
    // mcpOpenWorld here.
    EXPECT_EQ(static_cast<int>(ToolRisk::mcpOpenWorld), kToolRiskCount - 1);
}

// The label is set but absent from the expected text: it is for display and is not sent. The
// schema goes out with its keys in the given order.
TEST(ChatTool, SendsNameDescriptionAndParametersOnly) {
    ChatTool tool;
    tool.name = QStringLiteral("read_file");
    tool.label = QStringLiteral("Files");
    tool.description = QStringLiteral("Reads a file");
    tool.parameters = Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
    EXPECT_EQ(tool.toJson().dump(), R"({"type":"function","function":{"name":"read_file","description":"Reads a file",)"
                                    R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}})");
}

// The extra key in the first row does not hinder reading, but it is lost on writing because the
// struct has no place for it.
TEST(WebSource, NeedsAllThreeTexts) {
    struct Case {
        const char* name;
        const char* stored;
        bool read;
    };
    const Case cases[] = {
        {"all three", R"({"title":"T","url":"https://a.example/","text":"x","extra":1})", true},
        {"no text", R"({"title":"T","url":"https://a.example/"})", false},
        {"title a number", R"({"title":1,"url":"u","text":"x"})", false},
        {"a list", R"([])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = WebSource::fromJson(Json::parse(c.stored));
        ASSERT_EQ(source.has_value(), c.read);
        if (source) {
            EXPECT_EQ(source->toJson().dump(), R"({"title":"T","url":"https://a.example/","text":"x"})");
        }
    }
}

}  // namespace
}  // namespace vorblen
