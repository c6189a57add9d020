// The device's library client over a scripted host channel: what it sends and how it reads each
// kind of reply.
#include "app/chat/tools/library_client.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_exception.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen {
namespace {

using test::runTask;

// The client under test and the test body hold the same scripted channel: a test stores a reply in
// calls under the host method's name, runs the client, then reads the last entry of askedMethods
// or askedMethodBodies to see what was sent.
class LibraryClientTest : public ::testing::Test {
protected:
    // Declared before m_client on purpose: members are initialised in declaration order, and the
    // client's initialiser copies this pointer.
    std::shared_ptr<test::ScriptedHostChannel> m_channel = std::make_shared<test::ScriptedHostChannel>();
    HostLibraryClient m_client{m_channel};

    // Returns a copy, because the vector from tools() lives only as long as the loop. An unknown
    // name records a test failure and yields an empty tool.
    ChatTool tool(const char* name, const LibraryInfo& info = {true, QStringLiteral("Docs")}) {
        for (ChatTool& candidate : m_client.tools(info)) {
            if (candidate.name == QLatin1String(name)) return candidate;
        }
        ADD_FAILURE() << "no tool " << name;
        return {};
    }
    // The text, or "ToolFailure: " and its text, or "Error: " and what() of anything else.
    QString run(const char* name, Json arguments) {
        // The ToolFailure clause stands first so that it wins even where that type is also a
        // std::exception; the two prefixes let a test tell a refusal the model reads from an error
        // that passed through.
        try {
            return runTask(tool(name).run(std::move(arguments)));
        } catch (const ToolFailure& failure) {
            return QStringLiteral("ToolFailure: ") + failure.text();
        } catch (const std::exception& error) {
            return QStringLiteral("Error: ") + QString::fromUtf8(error.what());
        }
    }
};

TEST_F(LibraryClientTest, InfoIsSharedOnlyForExactlyTrue) {
    struct Case {
        const char* name;
        ChatAnswer answer;
        LibraryInfo info;
    };
    // "shared" counts only as the JSON boolean: the string "true" reads as not shared, and the
    // name beside it is dropped. A name that is not a string, here 7, leaves the library shared
    // but unnamed.
    const Case cases[] = {
        {"shared with a name",
         {200, R"({"shared":true,"name":"Docs","files":3,"truncated":false})"},
         {true, QStringLiteral("Docs")}},
        {"no name", {200, R"({"shared":true,"name":7})"}, {true, std::nullopt}},
        {"the text true", {200, R"({"shared":"true","name":"Docs"})"}, {false, std::nullopt}},
        {"not shared", {200, R"({"shared":false})"}, {false, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_channel->calls["library.info"] = c.answer;
        EXPECT_EQ(runTask(m_client.info()), c.info);
    }
    // info() has no parameters, yet it still sends an empty object as its body.
    EXPECT_EQ(m_channel->askedMethodBodies.back(), "{}");
    // An array is valid JSON but not an object, so it fails in spite of status 200. With no error
    // object the type is empty, which is why what() ends in a bare colon.
    m_channel->calls["library.info"] = {200, "[true]"};
    try {
        runTask(m_client.info());
        ADD_FAILURE() << "no failure";
    } catch (const LibraryFailure& failure) {
        EXPECT_EQ(failure.status(), 200);
        EXPECT_EQ(failure.type(), QString());
        EXPECT_STREQ(failure.what(), "library:200:");
    }
}

TEST_F(LibraryClientTest, ExcerptsSendTheQuestionCutAndKeepWellFormedPairs) {
    // Four entries, two of them usable: a numeric path and a bare string are skipped without
    // failing the rest, and the order of the others is kept.
    m_channel->calls["library.excerpts"] = {
        200, R"({"excerpts":[{"path":"Docs/a.md","text":"one"},{"path":5,"text":"skipped"},"x",)"
             R"({"path":"Docs/b.md","text":"two"}]})"};
    // One character over kLibraryQuestionMaxChars, so exactly one is cut.
    const std::vector<TextExcerpt> excerpts = runTask(m_client.excerpts(QString(8001, u'q')));
    EXPECT_EQ(excerpts, (std::vector<TextExcerpt>{{QStringLiteral("Docs/a.md"), QStringLiteral("one")},
                                                  {QStringLiteral("Docs/b.md"), QStringLiteral("two")}}));
    EXPECT_EQ(m_channel->askedMethods.back(), "library.excerpts");
    EXPECT_EQ(m_channel->askedMethodBodies.back(), R"({"question":")" + std::string(8000, 'q') + R"("})");
    // A pair at the cut is not split.
    runTask(m_client.excerpts(QString(7999, u'q') + QStringLiteral("😀")));
    // The emoji takes two UTF-16 units, so the question has 8001. A cut at 8000 would keep half of
    // the pair; the client drops both halves and sends 7999.
    EXPECT_EQ(m_channel->askedMethodBodies.back(), R"({"question":")" + std::string(7999, 'q') + R"("})");
    // An object where the list should be gives no excerpts rather than a failure, since the reply
    // itself is a 200 with an object.
    m_channel->calls["library.excerpts"] = {200, R"({"excerpts":{"path":"a","text":"b"}})"};
    EXPECT_TRUE(runTask(m_client.excerpts(QStringLiteral("q"))).empty());
}

TEST_F(LibraryClientTest, ToolRepliesAsTheModelReadsThem) {
    struct Case {
        const char* name;
        ChatAnswer answer;
        QString result;
    };
    // The bracketed word in the unavailable message is the host's error type when the reply has
    // one, otherwise the status. As with "shared", "failed" must be exactly true, so the string
    // "true" leaves the text an ordinary result.
    const Case cases[] = {
        {"text", {200, R"json({"text":"Docs/a.md  (3 B)","failed":false})json"}, QStringLiteral("Docs/a.md  (3 B)")},
        {"the host's tool failed",
         {200, R"({"text":"File not found: Docs/x","failed":true})"},
         QStringLiteral("ToolFailure: File not found: Docs/x")},
        {"failed without text", {200, R"({"failed":true})"}, QStringLiteral("ToolFailure: Empty reply")},
        {"failed not exactly true", {200, R"({"text":"kept","failed":"true"})"}, QStringLiteral("kept")},
        {"library off",
         {404, R"({"error":{"message":"No shared folder on this host","type":"library_off"}})"},
         QStringLiteral("ToolFailure: The library is not available (library_off)")},
        {"500 without JSON", {500, "Internal"}, QStringLiteral("ToolFailure: The library is not available (500)")},
        {"200 without an object", {200, "[]"}, QStringLiteral("ToolFailure: The library is not available (200)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_channel->calls["library.tool"] = c.answer;
        EXPECT_EQ(run("library_list", Json::object()), c.result);
    }
    m_channel->calls["library.tool"] = {200, R"({"text":"ok"})"};
    run("library_read", {{"path", "Docs/a.md"}, {"offset", 5}});
    // The model's tool name is translated to the host's (library_read to read_file) while the
    // arguments go through untouched, with "path" still ahead of "offset" as given.
    EXPECT_EQ(m_channel->askedMethodBodies.back(), R"({"name":"read_file","args":{"path":"Docs/a.md","offset":5}})");
    run("library_search", {{"query", "todo"}});
    EXPECT_EQ(m_channel->askedMethodBodies.back(), R"({"name":"search_files","args":{"query":"todo"}})");
    // A lost link is not the library's refusal: it passes through.
    m_channel->failingMethods["library.tool"] = "connect:lost";
    // The "Error: " prefix proves that the channel's exception was not turned into a ToolFailure.
    const QString lost = run("library_list", Json::object());
    EXPECT_TRUE(lost.startsWith(QLatin1String("Error: "))) << lost.toStdString();
    EXPECT_TRUE(lost.contains(QLatin1String("connect:lost"))) << lost.toStdString();
}

TEST_F(LibraryClientTest, ToolDefinitionsAndDetails) {
    // The definitions are compared as whole JSON texts, so the wording, the key order and the
    // list, read, search order are all pinned. Changing a description means changing its expected
    // text here.
    const std::vector<ChatTool> named = m_client.tools({true, QStringLiteral("Docs")});
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(
        named[0].toJson().dump(),
        R"({"type":"function","function":{"name":"library_list","description":"List files in the shared library \"Docs\" on the host computer. Paths look like \"Docs/sub/file.md\".","parameters":{"type":"object","properties":{"under":{"type":"string","description":"Optional path prefix inside the library."}}}}})");
    EXPECT_EQ(
        named[1].toJson().dump(),
        R"({"type":"function","function":{"name":"library_read","description":"Read the text of one file from the shared library (Word, PowerPoint and PDF are converted to text). Long files come in parts; pass offset to continue.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Path from library_list."},"offset":{"type":"integer","description":"Character offset to start from (default 0)."}},"required":["path"]}}})");
    EXPECT_EQ(
        named[2].toJson().dump(),
        R"({"type":"function","function":{"name":"library_search","description":"Find lines containing a word or phrase in the shared library; returns \"path:line: text\".","parameters":{"type":"object","properties":{"query":{"type":"string","description":"Text to look for."}},"required":["query"]}}})");
    // Without a name the word "Library" stands in, both in the description and in its sample path.
    const std::vector<ChatTool> unnamed = m_client.tools({true, std::nullopt});
    EXPECT_TRUE(unnamed[0].description.contains(QLatin1String("\"Library\" on the host computer")));
    EXPECT_TRUE(unnamed[0].description.contains(QLatin1String("\"Library/sub/file.md\"")));
    // The list tool's detail falls back to the library's name when no prefix is given, whereas the
    // read tool without a path shows nothing.
    EXPECT_EQ(unnamed[0].detail(Json::object()), QStringLiteral("Library"));
    EXPECT_EQ(unnamed[0].detail(Json{{"under", "Library/x"}}), QStringLiteral("Library/x"));
    EXPECT_EQ(unnamed[1].detail(Json::object()), QString());
    EXPECT_EQ(unnamed[2].detail(Json{{"query", "todo"}}), QStringLiteral("todo"));
    for (const ChatTool& tool : named) EXPECT_FALSE(tool.label);
}

}  // namespace
}  // namespace vorblen
