// The server record and the list's routines as tables, and the hub's sharing and cancelling over
// scripted transports (the e2e tests show the rest against real servers).
#include "app/host/mcp/mcp_hub.h"

#include <QRegularExpression>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/mcp_server.h"
#include "app/core/async/completer.h"
#include "app/core/errors.h"
#include "app/host/mcp/testing/scripted_transport.h"
#include "tests/support/in_flight.h"
#include "tests/support/qt_loop.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using test::failureText;
using test::runTask;
using test::ScriptedTransport;
using test::spinUntil;

// Reads the words as UTF-8 and keeps empty ones, which the command line cases need.
QStringList words(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* word : list) out << QString::fromUtf8(word);
    return out;
}

// ---- the record ----

TEST(McpServerRecord, StoredFormRoundTripsWithItsKeyOrder) {
    // Each stored text is what toJson writes back, byte for byte.
    const char* cases[] = {
        R"({"id":"0123456789abcdef","name":"Files","kind":"stdio","command":"npx","args":["-y","server"],)"
        R"("env":{"ZED":"1","ALPHA":"2"},"cwd":"/srv","tools":[{"name":"read","inputSchema":{"type":"object"},)"
        R"("readOnly":true}],"toolModes":{"write":"off","read":"allow"}})",
        R"({"id":"a","name":"Web","kind":"http","url":"https://mcp.example/mcp",)"
        R"("headers":{"X-B":"b","Authorization":"Bearer t"},"enabled":false})",
        R"({"id":"b","name":"Bare","kind":"stdio"})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const auto server = McpServer::fromJson(Json::parse(text));
        ASSERT_TRUE(server);
        // Comparing the dumped text and not the parsed value makes key order count: ZED has to
        // stay ahead of ALPHA. It also shows that defaults are left out, as "enabled" is written
        // only when false.
        EXPECT_EQ(server->toJson().dump(), text);
    }
}

TEST(McpServerRecord, ReadsLeniently) {
    struct Case {
        const char* name;
        const char* stored;
        const char* written;  // null: rejected
    };
    // Each record is read and written back, so the third column shows what survived.
    // "enabled":"no" is not a boolean, counts as enabled and vanishes as a default; of the seven
    // args the null, the object and the array are dropped, which leaves four.
    const Case cases[] = {
        {"no name", R"({"id":"a"})", nullptr},
        {"id not a text", R"({"id":7,"name":"x"})", nullptr},
        {"not an object", R"(["a"])", nullptr},
        {"kind missing or foreign is stdio", R"({"id":"a","name":"x","kind":"sse"})",
         R"({"id":"a","name":"x","kind":"stdio"})"},
        {"enabled missing is enabled", R"({"id":"a","name":"x","enabled":"no"})",
         R"({"id":"a","name":"x","kind":"stdio"})"},
        {"args keep scalars in their text form",
         R"({"id":"a","name":"x","args":["-p",8080,true,1.5,null,{"a":1},["b"]]})",
         R"({"id":"a","name":"x","kind":"stdio","args":["-p","8080","true","1.5"]})"},
        {"env drops nulls and writes other values as text",
         R"({"id":"a","name":"x","env":{"A":null,"B":3,"C":false,"D":"d"}})",
         R"({"id":"a","name":"x","kind":"stdio","env":{"B":"3","C":"false","D":"d"}})"},
        {"headers not an object", R"({"id":"a","name":"x","headers":"Authorization: x"})",
         R"({"id":"a","name":"x","kind":"stdio"})"},
        {"modes other than allow and off stay ask",
         R"({"id":"a","name":"x","toolModes":{"a":"ask","b":"ALLOW","c":1,"d":"off"}})",
         R"({"id":"a","name":"x","kind":"stdio","toolModes":{"d":"off"}})"},
        {"tools without a name dropped", R"({"id":"a","name":"x","tools":[{"title":"t"},{"name":" n "}]})",
         R"({"id":"a","name":"x","kind":"stdio","tools":[{"name":"n","inputSchema":{"type":"object","properties":{}}}]})"},
        {"members of the wrong type read empty", R"({"id":"a","name":"x","command":1,"args":"a b","cwd":[],"url":{}})",
         R"({"id":"a","name":"x","kind":"stdio"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server = McpServer::fromJson(Json::parse(c.stored));
        if (!c.written) {
            EXPECT_FALSE(server);
            // A rejected record is an empty optional, and the checks below would dereference it.
            continue;
        }
        ASSERT_TRUE(server);
        EXPECT_EQ(server->toJson().dump(), c.written);
    }
}

// One tool for each mode: "read" has no entry and falls back to ask, "write" is off, "list" is
// allowed. The order of the two variables matters to the test that swaps them.
McpServer sample() {
    McpServer server;
    server.id = QStringLiteral("0123456789abcdef");
    server.name = QStringLiteral("Files");
    server.command = QStringLiteral("node");
    server.args = words({"server.js", "--root", "My Files"});
    server.env =
        McpPairs{{QStringLiteral("TOKEN"), QStringLiteral("s3cret")}, {QStringLiteral("MODE"), QStringLiteral("a")}};
    // fromJson returns an optional; it is dereferenced directly because a name is enough for a
    // tool to be read.
    server.tools = {*McpTool::fromJson(Json{{"name", "read"}}), *McpTool::fromJson(Json{{"name", "write"}}),
                    *McpTool::fromJson(Json{{"name", "list"}})};
    server.toolModes.set(QStringLiteral("write"), McpToolMode::off);
    server.toolModes.set(QStringLiteral("list"), McpToolMode::allow);
    return server;
}

TEST(McpServerRecord, ModesActiveToolsAndSummary) {
    const McpServer server = sample();
    EXPECT_EQ(server.modeOf(QStringLiteral("read")), McpToolMode::ask);
    EXPECT_EQ(server.modeOf(QStringLiteral("list")), McpToolMode::allow);
    // A tool the server does not have gets the default as well, so modeOf needs no lookup in the
    // tool list.
    EXPECT_EQ(server.modeOf(QStringLiteral("nothing")), McpToolMode::ask);
    std::vector<QString> active;
    for (const McpTool& tool : server.activeTools()) active.push_back(tool.name);
    // Only "write", which is off, is left out; ask counts as active, and the order of the tool
    // list is kept.
    EXPECT_EQ(active, (std::vector<QString>{QStringLiteral("read"), QStringLiteral("list")}));
    // The argument with a space is quoted, so the summary shows where it begins and ends.
    EXPECT_EQ(server.summary(), QStringLiteral("node server.js --root \"My Files\""));
    EXPECT_EQ(server.copyWith({.kind = McpKind::http, .url = QStringLiteral("https://x/mcp")}).summary(),
              QStringLiteral("https://x/mcp"));
}

// Members left out of the braces are unset and keep the old value. The id is expected to be the
// same in the copy.
TEST(McpServerRecord, CopyWithKeepsTheIdAndWhatIsNotGiven) {
    const McpServer server = sample();
    const McpServer renamed = server.copyWith({.name = QStringLiteral("Other"), .enabled = false});
    EXPECT_EQ(renamed.id, server.id);
    EXPECT_EQ(renamed.name, QStringLiteral("Other"));
    EXPECT_FALSE(renamed.enabled);
    // Setting the two changed members back must give an equal record, which shows that nothing
    // else was touched.
    EXPECT_EQ(renamed.copyWith({.name = server.name, .enabled = true}), server);
}

TEST(McpServerRecord, SameConnectionLooksOnlyAtHowToReachTheServer) {
    const McpServer server = sample();
    struct Case {
        const char* name;
        McpServer other;
        bool same;
    };
    // Each case changes the sample in one respect, except the first, which changes everything that
    // should not matter. Variables compare by content whatever their order, while the order of
    // arguments counts because it changes the command.
    const Case cases[] = {
        {"name, switch, tools and modes do not count",
         server.copyWith({.name = QStringLiteral("x"),
                          .enabled = false,
                          .tools = std::vector<McpTool>{},
                          .toolModes = KeyedList<McpToolMode>{}}),
         true},
        {"environment in another order",
         server.copyWith({.env = McpPairs{{QStringLiteral("MODE"), QStringLiteral("a")},
                                          {QStringLiteral("TOKEN"), QStringLiteral("s3cret")}}}),
         true},
        {"another environment value",
         server.copyWith({.env = McpPairs{{QStringLiteral("TOKEN"), QStringLiteral("x")},
                                          {QStringLiteral("MODE"), QStringLiteral("a")}}}),
         false},
        {"one variable fewer", server.copyWith({.env = McpPairs{{QStringLiteral("TOKEN"), QStringLiteral("s3cret")}}}),
         false},
        {"arguments in another order", server.copyWith({.args = words({"--root", "My Files", "server.js"})}), false},
        {"command", server.copyWith({.command = QStringLiteral("nodejs")}), false},
        {"folder", server.copyWith({.cwd = QStringLiteral("/tmp")}), false},
        {"kind", server.copyWith({.kind = McpKind::http}), false},
        {"address", server.copyWith({.url = QStringLiteral("https://x")}), false},
        {"headers", server.copyWith({.headers = McpPairs{{QStringLiteral("A"), QStringLiteral("b")}}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server.sameConnection(c.other), c.same);
        // Asked both ways because a one-sided check of the variables could pass: with one variable
        // fewer, all that are left match the sample's.
        EXPECT_EQ(c.other.sameConnection(server), c.same);
    }
}

// Two statuses of the same phase differ, so a status left from an earlier run is not taken for
// that of a later one.
TEST(McpServerRecord, StatusSerialsTellRunsApart) {
    const McpStatus a = McpStatus::make(McpPhase::connecting);
    const McpStatus b = McpStatus::make(McpPhase::connecting);
    EXPECT_EQ(a.phase, b.phase);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, a);
}

// ---- the editor's routines ----

TEST(McpRoutines, SplitsAndJoinsCommandLines) {
    struct Case {
        const char* text;
        QStringList words;
    };
    // Quotes group and may open in the middle of a word, so pre"fix suf"fix is one word. A
    // backslash is an ordinary character: in say \"hi\" the quotes go and the backslashes stay. An
    // empty pair of quotes makes an empty word, and a quote that is never closed runs to the end.
    const Case cases[] = {
        {"  npx -y  @scope/server  ", words({"npx", "-y", "@scope/server"})},
        {"run \"My Files\" x", words({"run", "My Files", "x"})},
        {"a \"\" b", words({"a", "", "b"})},
        {"say \\\"hi\\\"", words({"say", "\\hi\\"})},
        {"pre\"fix suf\"fix", words({"prefix suffix"})},
        {"open \"never closed", words({"open", "never closed"})},
        {"tab\tand\nline", words({"tab", "and", "line"})},
        {"", {}},
        {"\"\"", words({""})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitCommandLine(QString::fromUtf8(c.text)), c.words);
    }
    // Only empty words and words with white space are put in quotes; a quote inside a word does
    // not cause it, so q"x is written as it is.
    EXPECT_EQ(joinCommandLine(words({"node", "", "My Files", "a\tb", "q\"x"})),
              QStringLiteral("node \"\" \"My Files\" \"a\tb\" q\"x"));
    // The empty word is the one a plain join with spaces would lose.
    const QStringList spaced = words({"node", "My Files", "", "x"});
    EXPECT_EQ(splitCommandLine(joinCommandLine(spaced)), spaced);
}

TEST(McpRoutines, ParsesAndFormatsPairs) {
    struct Case {
        const char* text;
        const char* separator;
        McpPairs pairs;
    };
    // The first two cases mix "\n", "\r\n" and a lone "\r". Only the first separator splits, so
    // C=x=y gives the value x=y. An empty value is kept but an empty key is not, and the second K
    // replaces the first.
    const Case cases[] = {
        {"A=1\nB = two words \r\nC=x=y", "=",
         McpPairs{{QStringLiteral("A"), QStringLiteral("1")},
                  {QStringLiteral("B"), QStringLiteral("two words")},
                  {QStringLiteral("C"), QStringLiteral("x=y")}}},
        {"Authorization: Bearer a:b:c\rX-Empty:", ":",
         McpPairs{{QStringLiteral("Authorization"), QStringLiteral("Bearer a:b:c")},
                  {QStringLiteral("X-Empty"), QString()}}},
        {"=skipped\nno separator\n  =also skipped\nK=1\nK=2", "=",
         McpPairs{{QStringLiteral("K"), QStringLiteral("2")}}},
        {"", "=", McpPairs{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePairs(QString::fromUtf8(c.text), QString::fromUtf8(c.separator)), c.pairs);
    }
    const McpPairs headers{{QStringLiteral("B"), QStringLiteral("2")}, {QStringLiteral("A"), QStringLiteral("1")}};
    // B stays ahead of A: pairs keep the order they were given in and are not sorted.
    EXPECT_EQ(formatPairs(headers, QStringLiteral(": ")), QStringLiteral("B: 2\nA: 1"));
    // Written with ": " and read with ":"; the space after the colon goes with the trimming, so
    // the pairs come back the same.
    EXPECT_EQ(parsePairs(formatPairs(headers, QStringLiteral(": ")), QStringLiteral(":")), headers);
}

TEST(McpRoutines, NewIdsAreSixteenHexDigits) {
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{16}$"));
    const QString a = newMcpId();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    // A second id has to differ, which rules out a fixed value of the right form.
    EXPECT_NE(a, newMcpId());
}

// ---- import ----

// The imported servers without their ids, which are new each time.
std::vector<std::string> imported(const char* text) {
    // Gives each server in its stored form, so that a case can compare kind, members and their
    // order as one text.
    std::vector<std::string> out;
    for (const McpServer& server : parseMcpJson(QString::fromUtf8(text))) {
        // Checked here because the id is erased next and the comparison would not notice a missing
        // one.
        EXPECT_EQ(server.id.size(), 16);
        Json stored = server.toJson();
        stored.erase("id");
        out.push_back(stored.dump());
    }
    return out;
}

TEST(McpImport, ReadsTheShapesOfOtherClients) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> servers;
    };
    // In the first case " npx " is trimmed, the argument 5 becomes "5" and "type" leaves no trace.
    // A single server object has no name of its own and is called "server". In the bare table "b"
    // is not an object and "c" has neither command nor address, so only "a" is imported.
    const Case cases[] = {
        {"mcpServers table, in order",
         R"({"mcpServers":{"zeta":{"command":" npx ","args":["-y",5],"env":{"K":"v"},"cwd":"/w","type":"stdio"},)"
         R"("alpha":{"url":"https://a/mcp","headers":{"Authorization":"Bearer x"},"disabled":true}}})",
         {R"({"name":"zeta","kind":"stdio","command":"npx","args":["-y","5"],"env":{"K":"v"},"cwd":"/w"})",
          R"({"name":"alpha","kind":"http","url":"https://a/mcp","headers":{"Authorization":"Bearer x"},"enabled":false})"}},
        {"servers table",
         R"({"servers":{"one":{"serverUrl":" https://b/mcp "}}})",
         {R"({"name":"one","kind":"http","url":"https://b/mcp"})"}},
        {"a single server object",
         R"({"command":"uvx","args":["tool"]})",
         {R"({"name":"server","kind":"stdio","command":"uvx","args":["tool"]})"}},
        {"a bare table",
         R"({"a":{"command":"x"},"b":"not an object","c":{"timeout":5}})",
         {R"({"name":"a","kind":"stdio","command":"x"})"}},
        {"an empty command and a serverUrl is http",
         R"({"mcpServers":{"s":{"command":"  ","serverUrl":"https://c"}}})",
         {R"({"name":"s","kind":"http","url":"https://c"})"}},
        {"url null falls back to serverUrl",
         R"({"mcpServers":{"s":{"url":null,"serverUrl":"https://d"}}})",
         {R"({"name":"s","kind":"http","url":"https://d"})"}},
        {"disabled only when exactly true",
         R"({"mcpServers":{"s":{"command":"x","disabled":"yes"}}})",
         {R"({"name":"s","kind":"stdio","command":"x"})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imported(c.text), c.servers);
    }
}

TEST(McpImport, FailsWithFormatErrors) {
    // An entry with an empty url is skipped like any other that cannot be reached, so the second
    // list ends up as empty as the first. An array and a plain text are valid JSON but not
    // objects, which gives the other message.
    const char* cases[][2] = {
        {R"({"mcpServers":{}})", "FormatException: No servers found"},
        {R"({"mcpServers":{"a":{"url":""}}})", "FormatException: No servers found"},
        {R"([{"command":"x"}])", "FormatException: Not a JSON object"},
        {R"("text")", "FormatException: Not a JSON object"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            parseMcpJson(QString::fromUtf8(text));
            // Reached only when the import did not throw; without it a case that wrongly succeeds
            // would pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const FormatError& error) {
            // parseMcpJson throws the bare message; the "FormatException: " in front comes from
            // FormatError's text().
            EXPECT_EQ(error.text(), QString::fromUtf8(message));
        }
    }
    // Only the type is checked, since the message for broken JSON is the JSON reader's own.
    EXPECT_THROW(parseMcpJson(QStringLiteral("{\"a\":")), FormatError);
}

// ---- what the model and the approval card see ----

TEST(McpRoutines, NamesToolsForTheModel) {
    // The first three clean to the same my_files__read_file, so the later two get "_2" and "_3".
    // "Ünïcode Server" becomes "_n_code_server" and loses its leading underscore. Dashes are not
    // collapsed, as "a--b" shows. Two Japanese characters give two underscores after the
    // separating two, and the emoji, a surrogate pair, gives one.
    struct Call {
        const char* server;
        const char* tool;
        const char* name;
    };
    // One request: the names given out accumulate.
    const Call calls[] = {
        {"My Files!", "read file", "my_files__read_file"},
        {"my files", "read_file", "my_files__read_file_2"},
        {"MY  FILES", "read.file", "my_files__read_file_3"},
        {"#$%", "echo", "mcp__echo"},
        {"__a--b__", "t", "a--b__t"},
        {"Ünïcode Server", "x", "n_code_server__x"},
        {"a-very-long-server-name-beyond-24", "t", "a-very-long-server-name-__t"},
        {"s", "日本", "s____"},
        {"s", "😀", "s___"},
    };
    // One set for all the calls, so the order of the table matters: moving a row changes which
    // name gets a number.
    QSet<QString> taken;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_EQ(mcpToolName(QString::fromUtf8(call.server), QString::fromUtf8(call.tool), taken),
                  QString::fromUtf8(call.name));
    }
    // As many names as calls means that no name was given out twice.
    EXPECT_EQ(taken.size(), static_cast<qsizetype>(std::size(calls)));

    // At 64 characters the suffix replaces the end.
    QSet<QString> full;
    // "s__" and 61 of the 70 x fill the 64 characters. The second name keeps 62 of them and ends
    // in "_2", so it is 64 long as well.
    const QString tool(70, u'x');
    const QString first = mcpToolName(QStringLiteral("s"), tool, full);
    EXPECT_EQ(first.size(), 64);
    const QString second = mcpToolName(QStringLiteral("s"), tool, full);
    EXPECT_EQ(second, first.left(62) + QStringLiteral("_2"));
}

TEST(McpRoutines, StepDetailIsTheFirstValueOnOneLine) {
    struct Case {
        const char* arguments;
        QString detail;
    };
    // "path" is taken although "other" comes first in the alphabet, so first means first as
    // written. A text appears without quotes and with its white space collapsed; a number or an
    // object appears as JSON on one line.
    const Case cases[] = {
        {R"({})", QString()},
        {R"({"path":"  a\n\tb  c ","other":1})", QStringLiteral("a b c")},
        {R"({"n":42})", QStringLiteral("42")},
        {R"({"q":{"deep":[1,2],"text":"x"}})", QStringLiteral(R"({"deep":[1,2],"text":"x"})")},
        {R"({"t":"x"})", QStringLiteral("x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(mcpStepDetail(Json::parse(c.arguments)), c.detail);
    }
    const Json nested{{"q", {{"text", std::string(100, 'y')}}}};
    const QString cut = mcpStepDetail(nested);
    // The value is an object, so the cut counts its JSON text, braces and quotes included, and the
    // ellipsis is the 81st character.
    EXPECT_EQ(cut, QString::fromStdString(nested["q"].dump()).left(80) + QStringLiteral("…"));

    // 79 characters and then a pair: cutting at 80 leaves the whole pair out.
    const Json emoji{{"t", std::string(79, 'a') + "😀b"}};
    EXPECT_EQ(mcpStepDetail(emoji), QString(79, u'a') + QStringLiteral("…"));
}

TEST(McpRoutines, PreviewIsIndentedJsonInItsOrder) {
    EXPECT_EQ(mcpArgumentsPreview(Json::object()), QString());
    // "z" stays ahead of "a", so the preview shows the arguments in the order they were sent.
    EXPECT_EQ(mcpArgumentsPreview(Json::parse(R"({"z":1,"a":{"b":[true]}})")),
              QStringLiteral("{\n  \"z\": 1,\n  \"a\": {\n    \"b\": [\n      true\n    ]\n  }\n}"));
    const Json long_{{"t", std::string(3000, 'x')}};
    const QString preview = mcpArgumentsPreview(long_);
    // 2000 characters of the JSON and the ellipsis. The closing quote and brace are cut away, so a
    // long preview is no longer valid JSON.
    EXPECT_EQ(preview.size(), 2001);
    EXPECT_TRUE(preview.startsWith(QStringLiteral("{\n  \"t\": \"xxx")));
    EXPECT_TRUE(preview.endsWith(QStringLiteral("x…")));
}

// ---- the hub over scripted transports ----

using Script = ScriptedTransport::Script;

// An opener that counts its calls and gives a scripted transport whose server answers the
// handshake, or none when `handshake` is false.
struct Opener {
    // One script for each opening, so the size counts the calls. They are shared with the
    // transports, which lets a test read what was sent and closed after the hub has let a
    // transport go.
    std::vector<std::shared_ptr<Script>> scripts;
    // Read at each opening: a change affects only the transports opened later.
    bool handshake = true;
    std::optional<Completer<void>> gate;  // opening waits for it when set

    // The function holds a pointer to this object, so the opener must outlive the hub; the tests
    // declare it first.
    McpTransportOpener function() {
        return [this](McpServer) -> QCoro::Task<std::unique_ptr<McpTransport>> {
            auto script = std::make_shared<Script>();
            // Recorded before the gate, so an opening that is held back is counted too.
            scripts.push_back(script);
            if (handshake) {
                // The script owns this function, so it captures a raw pointer; a shared one would
                // make the script keep itself alive.
                script->answer = [raw = script.get()](const Json& message) {
                    // Only the handshake request gets an answer, under its own id, by which
                    // JSON-RPC matches a reply to its request. Whatever else the client sends is
                    // left unanswered.
                    if (message.value("method", "") == "initialize") {
                        raw->receive(Json{{"jsonrpc", "2.0"},
                                          {"id", message["id"]},
                                          {"result", {{"protocolVersion", "2025-06-18"}}}});
                    }
                };
            }
            if (gate) {
                auto waiting = gate->future();
                co_await std::move(waiting);
            }
            co_return std::make_unique<ScriptedTransport>(script);
        };
    }
};

// Every call builds a new record, so two connects share an attempt because their ids are equal and
// not because they pass the same object.
McpServer named(const char* id) {
    McpServer server;
    server.id = QString::fromUtf8(id);
    server.name = server.id;
    server.command = QStringLiteral("x");
    return server;
}

TEST(McpHubScripted, ConnectsShareOneAttemptAndThenTheClient) {
    Opener opener;
    // Holds the first attempt in its opening until the second connect has joined it.
    opener.gate.emplace();
    McpHub hub(QStringLiteral("1"), opener.function());
    auto first = test::startInFlight(hub.connect(named("a")));
    auto second = test::startInFlight(hub.connect(named("a")));
    EXPECT_FALSE(hub.isConnected(QStringLiteral("a")));
    opener.gate->complete();
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done; }));
    ASSERT_TRUE(first->value && second->value);
    const auto one = *first->value;
    EXPECT_EQ(one, *second->value);
    EXPECT_EQ(opener.scripts.size(), 1u);
    EXPECT_TRUE(hub.isConnected(QStringLiteral("a")));
    // The attempt is over by now, so this takes the other way through connect(): the client comes
    // from the map and no transport is opened.
    EXPECT_EQ(runTask(hub.connect(named("a"))), one);
    EXPECT_EQ(opener.scripts.size(), 1u);
    // The hub still holds the client it handed out again.
    EXPECT_TRUE(hub.isConnected(QStringLiteral("a")));
    // A third connect would get an empty pointer if the second had moved the client out of the
    // map.
    EXPECT_EQ(runTask(hub.connect(named("a"))), one);
}

TEST(McpHubScripted, DisconnectWhileOpeningClosesWhatTheAttemptMade) {
    Opener opener;
    opener.gate.emplace();
    McpHub hub(QStringLiteral("1"), opener.function());
    auto connecting = test::startInFlight(hub.connect(named("a")));
    // Finishes while the gate is still shut: there is no client to close yet, only an attempt to
    // drop.
    runTask(hub.disconnect(QStringLiteral("a")));
    opener.gate->complete();
    ASSERT_TRUE(spinUntil([&] { return connecting->done; }));
    EXPECT_EQ(failureText(connecting->error), "Disconnected");
    ASSERT_EQ(opener.scripts.size(), 1u);
    EXPECT_TRUE(opener.scripts[0]->closed);
    // The attempt looks itself up right after the opening, before it makes a client, so the
    // handshake request is never sent.
    EXPECT_TRUE(opener.scripts[0]->sent.empty());
    EXPECT_FALSE(hub.isConnected(QStringLiteral("a")));
}

TEST(McpHubScripted, AnOpenerFailurePassesUnchangedAndNothingStays) {
    McpHub hub(QStringLiteral("1"), [](McpServer server) -> QCoro::Task<std::unique_ptr<McpTransport>> {
        throw McpError(QStringLiteral("Command not found: ") + server.command);
        // Never reached, but a co_return makes the lambda a coroutine. The exception then ends up
        // in the task, as with a real opener, and is not thrown out of the call itself.
        co_return std::unique_ptr<McpTransport>();
    });
    // No client exists when opening fails, so no server lines are added and the message arrives as
    // it was thrown.
    EXPECT_EQ(failureText(hub.connect(named("a"))), "Command not found: x");
    EXPECT_FALSE(hub.isConnected(QStringLiteral("a")));
    // The failed attempt is gone: the next connect tries again.
    EXPECT_EQ(failureText(hub.connect(named("a"))), "Command not found: x");
}

TEST(McpHubScripted, CloseAllEndsEveryClientAndAttempt) {
    Opener opener;
    McpHub hub(QStringLiteral("1"), opener.function());
    const auto a = runTask(hub.connect(named("a")));
    opener.handshake = false;  // b's handshake never ends
    auto b = test::startInFlight(hub.connect(named("b")));
    // Once something has been sent, b is in its handshake with its client in the map. This covers
    // the case the gated test does not, where the opening is already over.
    ASSERT_TRUE(spinUntil([&] { return opener.scripts.size() == 2 && !opener.scripts[1]->sent.empty(); }));
    runTask(hub.closeAll());
    // The test's own pointer keeps the object alive after the hub has dropped it, so its state can
    // still be asked.
    EXPECT_TRUE(a->closed());
    ASSERT_TRUE(spinUntil([&] { return b->done; }));
    // Closing b's client ends its handshake; the attempt then finds its entry gone and reports
    // that in place of the handshake's error.
    EXPECT_EQ(failureText(b->error), "Disconnected");
    EXPECT_TRUE(opener.scripts[0]->closed);
    EXPECT_TRUE(opener.scripts[1]->closed);
    EXPECT_FALSE(hub.isConnected(QStringLiteral("a")));
}

}  // namespace
}  // namespace vorblen
