// The Ollama-style routes over the loopback core: curl for the exact bytes of the answers, the
// fake engine for faults and for the bodies it received, and a scripted backend.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/http_client.h"
#include "app/engine/llama_server_process.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/host/generation_gate.h"
#include "tests/support/async_process.h"
#include "tests/support/chosen_session_host.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_api_backend.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;
using json = nlohmann::json;

// The caller's key and the engine's token differ, so each can be searched for by itself in what
// was logged.
const QString kOllamaKey = QStringLiteral("vb-ollama-test-key");
const QString kOllamaEngineToken = QStringLiteral("engine-token-77a0");

// The fake engine as the host would serve "alpha", with the token the sessions carry.
struct OllamaFakeEngine : test::FakeEngineProcess {
    // `faults` sets how the fake misbehaves from its start; fake.setFaults changes that later. The
    // session it offers carries the same token that the fake is started with.
    explicit OllamaFakeEngine(const json& faults = json::object(), bool embeddings = false)
        : FakeEngineProcess(faults, {.alias = QStringLiteral("m-a"),
                                     .modelFile = QStringLiteral("a.gguf"),
                                     .token = kOllamaEngineToken,
                                     .embeddings = embeddings}) {}
};

// One answer as curl received it.
struct Seen {
    // Stays 0 when no status line could be read, so such an answer fails any check for a real
    // status.
    int status = 0;
    QByteArray type;
    QByteArray body;
};

class OllamaRoutes : public test::ScriptedLocalApiTest {
protected:
    // Builds and starts a server; a test may call it again once the former server is stopped.
    // Where serveAlpha is used it comes after this call.
    void make(bool withBackend = true, bool withoutKey = false) {
        LocalApiConfig config;
        config.apiKey = kOllamaKey;
        config.maxReplyTokens = [] { return 4; };  // the fake answers as many pieces as allowed
        config.ollamaWithoutKey = [withoutKey] { return withoutKey; };
        // Called with the engine's id of the model, "m-a", not with the name "alpha". The vector
        // also shows when no timing was reported, by not growing.
        config.onTiming = [this](const QString& alias, const ReplyTiming&) { timings.push_back(alias); };
        startServer(std::move(config), withBackend);
    }

    Seen curl(const QByteArray& method, const QString& path, const QByteArray& body = {}, bool withKey = true) {
        QStringList args{QStringLiteral("-sS"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                         QStringLiteral("60")};
        // -I and not "-X HEAD": the latter changes just the word sent, and curl would go on
        // waiting for a body that a HEAD answer does not have.
        if (method == "HEAD") {
            args << QStringLiteral("-I");
        } else {
            args << QStringLiteral("-X") << QString::fromLatin1(method);
        }
        if (withKey) args << QStringLiteral("-H") << QStringLiteral("Authorization: Bearer ") + kOllamaKey;
        if (method == "POST") {
            // The body goes through a file because 33 MiB would not fit on a command line, and
            // --data-binary sends it unchanged, newlines included. Each call overwrites the same
            // file, so calls must not overlap.
            const QString file = folder.filePath(QStringLiteral("body"));
            QFile out(file);
            EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(body);
            // Closed before curl starts, or the last bytes could still be in the buffer.
            out.close();
            args << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                 << QStringLiteral("--data-binary") << QLatin1Char('@') + file;
        }
        args << QStringLiteral("http://127.0.0.1:%1%2").arg(server->boundPort()).arg(path);
        // The server lives in this process, so its event loop has to keep running while curl waits
        // for the answer.
        const auto result = test::runWhileServing(QStringLiteral("curl"), args);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        Seen seen;
        QByteArray rest = result.out;
        QByteArray head;
        // For the output "HTTP/1.1 100 Continue", blank line, "HTTP/1.1 413 ...", blank line,
        // body, the first round takes the 100 head, which starts with "HTTP/1.1 1", and goes on;
        // the second takes the 413 head and leaves the body in `rest`. Without a blank line `rest`
        // becomes empty, so the loop ends.
        do {  // past interim heads ("100 Continue" for a large body)
            const qsizetype split = rest.indexOf("\r\n\r\n");
            head = rest.left(split);
            rest = split < 0 ? QByteArray() : rest.mid(split + 4);
        } while (head.startsWith("HTTP/1.1 1"));
        seen.body = rest;
        const QList<QByteArray> lines = head.split('\n');
        // "HTTP/1.1 404 Not Found" split at spaces has "404" at index 1. value() gives an empty
        // array when there is no such part, which toInt() turns into 0.
        if (!lines.isEmpty()) seen.status = lines[0].split(' ').value(1).toInt();
        for (const QByteArray& line : lines) {
            // The name is compared in lower case, but the value is cut from the line as received:
            // 13 is the length of "content-type:". trimmed() drops the space before the value and
            // the "\r" that splitting at "\n" leaves behind.
            if (line.toLower().startsWith("content-type:")) seen.type = line.mid(13).trimmed();
        }
        return seen;
    }
    // Empty parts are skipped because a body that ends in "\n" splits into one more, empty, part.
    // A line that is not JSON is kept as a discarded value, so it still counts in the size the
    // tests check.
    static std::vector<json> linesOf(const QByteArray& body) {
        std::vector<json> lines;
        for (const QByteArray& line : body.split('\n')) {
            if (!line.isEmpty()) lines.push_back(json::parse(line.toStdString(), nullptr, false));
        }
        return lines;
    }
    // One model of each kind and a second text model. Names and ids differ on purpose of the
    // checks: callers say "alpha", the engine must be sent "m-a".
    void serveAlpha() {
        backend->list = {test::apiModel("m-a", "alpha", ApiModelKind::text, true), test::apiModel("m-b", "beta"),
                         test::apiModel("m-e", "embedder", ApiModelKind::embedding),
                         test::apiModel("m-i", "pic", ApiModelKind::image)};
    }

    // One entry for each reply whose timings were reported.
    std::vector<QString> timings;
    QTemporaryDir folder;
};

const QByteArray kPlainJson = "application/json; charset=utf-8";

// A table of requests that must be answered without the engine. The session is live throughout, so
// a request that slipped past its check would show up in the counts after the loop.
TEST_F(OllamaRoutes, AnswersEdgeCasesBeforeAnyEngineWork) {
    OllamaFakeEngine engine;
    make();
    serveAlpha();
    session = engine.session();
    json many = json::array();
    // One list too long for the route, though each element is valid: it is refused with the same
    // "invalid input" as a list that holds a number.
    for (int i = 0; i < 2049; ++i) many.push_back("x");
    const QByteArray tooMany = QByteArray::fromStdString(json{{"input", many}}.dump());
    // 33 MiB of spaces is not JSON either, yet the expected answer is 413 and not "Invalid JSON":
    // the size is judged before the body is parsed.
    const QByteArray huge(33 * 1024 * 1024, ' ');
    struct Case {
        const char* name;
        QByteArray method;
        QString path;
        QByteArray body;
        int status;
        QByteArray type;
        QByteArray answer;  // exact bytes; empty: none
    };
    // Two error shapes tell who refused: a nested object comes from the server's common checks, a
    // plain string from the Ollama routes. The rows also fix the order of checks. "/api/pull" with
    // "{" is a 400 but with "{}" a 404, so parsing comes before the path; the embedding model with
    // no messages is refused, so the kind is checked before the request counts as a load. "PIC"
    // finds "pic", and the error keeps the caller's spelling.
    const Case cases[] = {
        {"banner", "GET", "/", {}, 200, "text/plain; charset=utf-8", "Vorblen is running (Ollama-compatible API)"},
        {"head of the banner", "HEAD", "/", {}, 200, "text/plain; charset=utf-8", ""},
        {"post to the root", "POST", "/", "{}", 404, kPlainJson, R"({"error":"not supported by Vorblen"})"},
        {"unknown post", "POST", "/api/pull", "{}", 404, kPlainJson, R"({"error":"not supported by Vorblen"})"},
        {"unknown get", "GET", "/api/nope", {}, 404, kPlainJson, R"({"error":"not found"})"},
        {"get of chat", "GET", "/api/chat", {}, 404, kPlainJson, R"({"error":"not found"})"},
        {"version", "GET", "/api/version", {}, 200, kPlainJson, R"({"version":"0.12.0"})"},
        {"not json before the path", "POST", "/api/pull", "{", 400, kPlainJson,
         R"({"error":{"message":"Invalid JSON","type":"vorblen_error"}})"},
        {"not an object", "POST", "/api/chat", "[]", 400, kPlainJson,
         R"({"error":{"message":"Invalid JSON","type":"vorblen_error"}})"},
        {"too large", "POST", "/api/generate", huge, 413, kPlainJson,
         R"({"error":{"message":"Request too large","type":"vorblen_error"}})"},
        {"messages not a list", "POST", "/api/chat", R"({"model":"alpha","messages":"hi"})", 400, kPlainJson,
         R"({"error":"invalid request"})"},
        {"chat with the embedding model", "POST", "/api/chat", R"({"model":"embedder","messages":[]})", 400, kPlainJson,
         R"({"error":"\"embedder\" does not support chat"})"},
        {"generate with an image model", "POST", "/api/generate", R"({"model":"PIC","prompt":"p"})", 400, kPlainJson,
         R"({"error":"\"PIC\" does not support generate"})"},
        {"generate with nobody", "POST", "/api/generate", R"({"model":"nobody","prompt":"p"})", 404, kPlainJson,
         R"({"error":"model \"nobody\" not found"})"},
        {"show without a name", "POST", "/api/show", "{}", 404, kPlainJson, R"({"error":"model \"null\" not found"})"},
        {"show of an image model", "POST", "/api/show", R"({"name":"pic"})", 404, kPlainJson,
         R"({"error":"model \"pic\" not found"})"},
        {"embed with a text model", "POST", "/api/embed", R"({"model":"alpha","input":"a"})", 400, kPlainJson,
         R"({"error":"\"alpha\" does not support embeddings"})"},
        {"embed with nobody", "POST", "/api/embed", R"({"model":"nobody","input":"a"})", 404, kPlainJson,
         R"({"error":"model \"nobody\" not found"})"},
        {"input holds a number", "POST", "/api/embed", R"({"input":["a",1]})", 400, kPlainJson,
         R"({"error":"invalid input"})"},
        {"too many inputs", "POST", "/api/embed", tooMany, 400, kPlainJson, R"({"error":"invalid input"})"},
        {"legacy needs a prompt", "POST", "/api/embeddings", R"({"input":"a"})", 400, kPlainJson,
         R"({"error":"invalid input"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen seen = curl(c.method, c.path, c.body);
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(seen.type, c.type);
        EXPECT_EQ(seen.body, c.answer);
    }
    // Checked once, after the loop, because the counts add up over all the cases.
    EXPECT_TRUE(engine.chats().empty());
    EXPECT_TRUE(backend->switched.empty());
    EXPECT_EQ(backend->embeddingModel, QString());
}

// Without a backend the banner and the version still answer, while the model routes do not exist.
// The unfinished body "{" then gets "not found" instead of "Invalid JSON": here the missing route
// is noticed first.
TEST_F(OllamaRoutes, KeysAndTheHostWithoutBackend) {
    make(false, true);
    EXPECT_EQ(curl("GET", QStringLiteral("/"), {}, false).status, 200);
    const Seen version = curl("GET", QStringLiteral("/api/version"), {}, false);
    EXPECT_EQ(version.body, R"({"version":"0.12.0"})");
    const Seen tags = curl("GET", QStringLiteral("/api/tags"), {}, false);
    EXPECT_EQ(tags.status, 404);
    EXPECT_EQ(tags.body, R"({"error":"not found"})");
    EXPECT_EQ(curl("POST", QStringLiteral("/api/chat"), "{", false).body, R"({"error":"not found"})");
    // The keyless setting covers the Ollama routes alone; the OpenAI-style listing on the same
    // server still wants the key.
    EXPECT_EQ(curl("GET", QStringLiteral("/v1/models"), {}, false).status, 401);
    // The first server is stopped before make() starts the second, this time with a backend and
    // with the key required.
    runTask(server->stop());
    make(true, false);
    // With the setting off even the banner needs the key, and the refusal has the nested shape
    // since it is made before the routes.
    const Seen keyless = curl("GET", QStringLiteral("/"), {}, false);
    EXPECT_EQ(keyless.status, 401);
    EXPECT_EQ(keyless.body, R"({"error":{"message":"Invalid API key","type":"vorblen_error"}})");
    EXPECT_EQ(curl("GET", QStringLiteral("/api/version"), {}, false).status, 401);
}

// No session is set in this test, so an answer that needed the engine would fail. A load request
// does the switch, if one is needed, and then reports "load".
TEST_F(OllamaRoutes, LoadRequestsAnswerAtOnceAfterTheSwitch) {
    make();
    serveAlpha();
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        json expected;  // without "created_at"
        // The total after this case, not its own share: alpha is loaded already (0), beta needs a
        // switch (1), and a request without a model adds none (still 1) and is answered as alpha.
        size_t switches;
    };
    const Case cases[] = {
        {"chat without messages", "/api/chat", R"({"model":"alpha","messages":[]})",
         json::parse(
             R"({"model":"alpha:latest","message":{"role":"assistant","content":""},"done":true,"done_reason":"load"})"),
         0},
        {"generate with an empty prompt", "/api/generate", R"({"model":"beta","prompt":""})",
         json::parse(R"({"model":"beta:latest","response":"","done":true,"done_reason":"load"})"), 1},
        {"no model named", "/api/generate", R"({"prompt":""})",
         json::parse(R"({"model":"alpha:latest","response":"","done":true,"done_reason":"load"})"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen seen = curl("POST", c.path, c.body);
        EXPECT_EQ(seen.status, 200);
        json got = json::parse(seen.body.toStdString(), nullptr, false);
        ASSERT_TRUE(got.is_object()) << seen.body.toStdString();
        // The time differs from run to run, so its type is checked and the field is then removed
        // before the exact comparison.
        EXPECT_TRUE(got["created_at"].is_string());
        got.erase("created_at");
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(backend->switched.size(), c.switches);
    }
    // Nothing ran: no session was ever needed.
    EXPECT_EQ(gate->activeCount(), 0);
    // A switch that fails hands over its status and its nested error body; the route keeps the 409
    // but takes out the text, so the Ollama caller reads a plain "Busy".
    backend->switchResult = SwitchResult{409, errorBody(QStringLiteral("Busy"), QStringLiteral("busy"))};
    const Seen busy = curl("POST", QStringLiteral("/api/chat"), R"({"model":"beta","messages":[]})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, R"({"error":"Busy"})");
}

// Checks both directions of the conversion: the engine's events become one JSON object per line,
// and the Ollama body becomes an OpenAI-style one.
TEST_F(OllamaRoutes, StreamsPiecesAsNdjsonAndPassesTheConvertedBody) {
    OllamaFakeEngine engine;
    make();
    serveAlpha();
    session = engine.session();
    const QByteArray body = R"({"model":"alpha","messages":[{"role":"user","content":"hi"}],)"
                            R"("options":{"num_predict":3,"temperature":0.5,"top_k":7},"format":"json","think":true})";
    // The body has no "stream", and the answer is streamed: that is the default of these routes,
    // so tests that want one object must say "stream": false.
    const Seen seen = curl("POST", QStringLiteral("/api/chat"), body);
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.type, "application/x-ndjson");
    EXPECT_TRUE(seen.body.endsWith("}\n"));
    const auto lines = linesOf(seen.body);
    // num_predict 3 gives three pieces, and the closing object makes the fourth line.
    ASSERT_EQ(lines.size(), 4u) << seen.body.toStdString();
    std::string text;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["model"], "alpha:latest");
        EXPECT_EQ(lines[i]["done"], false);
        text += lines[i]["message"]["content"].get<std::string>();
    }
    EXPECT_EQ(text, " också grabrive");
    const json& last = lines.back();
    EXPECT_EQ(last["done"], true);
    // The reply stopped because it reached num_predict, not because the model had finished.
    EXPECT_EQ(last["done_reason"], "length");
    EXPECT_EQ(last["message"]["content"], "");  // the text went out in the pieces
    EXPECT_EQ(last["eval_count"], 3);
    EXPECT_GT(last["total_duration"].get<int64_t>(), 0);

    const auto sent = engine.chats();
    ASSERT_EQ(sent.size(), 1u);
    // The conversion field by field: the name becomes the id, num_predict becomes max_tokens,
    // "format":"json" becomes a response_format, and "think" becomes enable_thinking in
    // chat_template_kwargs. Temperature and top_k keep their names but leave the "options" object.
    EXPECT_EQ(sent[0]["model"], "m-a");
    // The slot is named in the request itself; the gate is what keeps two requests from using it
    // together.
    EXPECT_EQ(sent[0]["id_slot"], 0);
    EXPECT_EQ(sent[0]["stream"], true);
    EXPECT_EQ(sent[0]["max_tokens"], 3);
    EXPECT_EQ(sent[0]["temperature"], 0.5);
    EXPECT_EQ(sent[0]["top_k"], 7);
    EXPECT_EQ(sent[0]["response_format"], json::parse(R"({"type":"json_object"})"));
    EXPECT_EQ(sent[0]["chat_template_kwargs"], json::parse(R"({"enable_thinking":true})"));
    EXPECT_EQ(sent[0]["messages"], json::parse(R"([{"role":"user","content":"hi"}])"));
    EXPECT_EQ(timings, std::vector<QString>{QStringLiteral("m-a")});

    // Without a model the served one answers, and "system" becomes the first message of the chat.
    // No num_predict is given, so maxReplyTokens applies: four pieces, one more than the three
    // above, which is why the text ends in " fran".
    const Seen whole =
        curl("POST", QStringLiteral("/api/generate"), R"({"prompt":"hi","stream":false,"system":"be brief"})");
    EXPECT_EQ(whole.type, kPlainJson);
    const json answer = json::parse(whole.body.toStdString(), nullptr, false);
    EXPECT_EQ(answer["model"], "alpha:latest");
    EXPECT_EQ(answer["response"], " också grabrive fran");
    EXPECT_EQ(answer["done"], true);
    EXPECT_EQ(engine.chats().back()["messages"][0], json::parse(R"({"role":"system","content":"be brief"})"));
    EXPECT_EQ(timings.size(), 2u);
    // An answer without timings is still a good answer. It just reports none, so the count stays
    // at 2.
    engine.fake.setFaults(json{{"timings", nullptr}});
    EXPECT_EQ(curl("POST", QStringLiteral("/api/generate"), R"({"prompt":"hi","stream":false})").status, 200);
    EXPECT_EQ(timings.size(), 2u);
}

// One server-sent event: the blank line at the end is what closes it, without which the reader
// would go on waiting for more of the same event.
QByteArray sse(const json& event) {
    return QByteArray("data: ") + QByteArray::fromStdString(event.dump()) + "\n\n";
}

// A streamed piece in the engine's own format. The null finish_reason says that the reply goes on.
json deltaChunk(const json& fields) {
    return json{{"choices", json::array({json{{"index", 0}, {"delta", fields}, {"finish_reason", nullptr}}})}};
}

// Two deltas and the end mark give three lines: the thinking, the text and the closing object.
TEST_F(OllamaRoutes, ReasoningDeltasArriveAsThinking) {
    OllamaFakeEngine engine;
    make();
    serveAlpha();
    session = engine.session();
    json chunks = json::array();
    for (const QByteArray& event : {sse(deltaChunk(json{{"reasoning_content", "hmm"}})),
                                    sse(deltaChunk(json{{"content", "yes"}})), QByteArray("data: [DONE]\n\n")}) {
        // The script travels inside JSON, so each chunk is sent as base64. That also lets a chunk
        // hold bytes that a JSON string could not.
        chunks.push_back(event.toBase64().toStdString());
    }
    engine.fake.setFaults(json{{"chatScript", json{{"chunks", chunks}, {"delayMs", 5}}}});
    const Seen seen = curl("POST", QStringLiteral("/api/generate"), R"({"model":"alpha","prompt":"hi"})");
    const auto lines = linesOf(seen.body);
    ASSERT_EQ(lines.size(), 3u) << seen.body.toStdString();
    // "response" is present in a thinking piece too, as an empty string, so a client can append it
    // blindly. "thinking" is left out of a piece that has none.
    EXPECT_EQ(lines[0]["thinking"], "hmm");
    EXPECT_EQ(lines[0]["response"], "");
    EXPECT_EQ(lines[1]["response"], "yes");
    EXPECT_FALSE(lines[1].contains("thinking"));
    EXPECT_EQ(lines[2]["done"], true);
    EXPECT_TRUE(timings.empty());  // the script sent no timings
}

// With tools in the request the engine is asked for a whole answer even when the caller wants a
// stream, so a tool call never arrives in fragments. The caller's wish then decides just the
// wrapping: one NDJSON line or one JSON object.
TEST_F(OllamaRoutes, ToolCallsComeWholeInOneObjectOrLine) {
    OllamaFakeEngine engine;
    make();
    serveAlpha();
    session = engine.session();
    // "arguments" is a string that holds JSON here, as the OpenAI format has it; the Ollama
    // message expected below has it as an object. The call's id and type are dropped.
    const json whole = json::parse(R"({"id":"c1","object":"chat.completion","model":"m-a","choices":[{"index":0,
        "message":{"role":"assistant","content":"let me see","reasoning_content":"a tool",
        "tool_calls":[{"id":"t0","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}}]},
        "finish_reason":"tool_calls"}]})");
    const QByteArray bytes = QByteArray::fromStdString(whole.dump());
    engine.fake.setFaults(json{{"chatScript", json{{"contentType", "application/json"},
                                                   {"chunks", json::array({bytes.toBase64().toStdString()})}}}});
    // A fragment, not a whole object: the requests below put it last and add the closing brace.
    const QByteArray tools =
        R"("tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object"}}}])";
    const json expectedMessage = json::parse(R"({"role":"assistant","content":"let me see","thinking":"a tool",
        "tool_calls":[{"function":{"name":"weather","arguments":{"city":"Oslo"}}}]})");

    const Seen streamed = curl("POST", QStringLiteral("/api/chat"),
                               R"({"model":"alpha","messages":[{"role":"user","content":"hi"}],)" + tools + "}");
    EXPECT_EQ(streamed.type, "application/x-ndjson");
    const auto lines = linesOf(streamed.body);
    // The single line is both the message and the end of the stream, so it carries the content
    // together with "done". The engine's "tool_calls" as a finish reason reaches the caller as
    // "stop".
    ASSERT_EQ(lines.size(), 1u) << streamed.body.toStdString();
    EXPECT_EQ(lines[0]["message"], expectedMessage);
    EXPECT_EQ(lines[0]["done"], true);
    EXPECT_EQ(lines[0]["done_reason"], "stop");

    const Seen single =
        curl("POST", QStringLiteral("/api/chat"),
             R"({"model":"alpha","stream":false,"messages":[{"role":"user","content":"hi"}],)" + tools + "}");
    EXPECT_EQ(single.type, kPlainJson);
    const json object = json::parse(single.body.toStdString(), nullptr, false);
    EXPECT_EQ(object["message"], expectedMessage);

    const auto sent = engine.chats();
    ASSERT_EQ(sent.size(), 2u);
    // Both requests asked the engine not to stream, although the first caller was streaming.
    for (const json& body : sent) {
        EXPECT_EQ(body["stream"], false);
        EXPECT_EQ(body["tools"][0]["function"]["name"], "weather");
    }
}

// The engine dies after three chunks of a longer reply. The 200 has gone out with the first piece
// and cannot be taken back, so the failure can only be told in a last line of its own.
TEST_F(OllamaRoutes, FailuresAfterPiecesEndTheStreamWithAnErrorLine) {
    OllamaFakeEngine engine(json{{"crashAfterChunks", 3}});
    make();
    serveAlpha();
    session = engine.session();
    const Seen seen =
        curl("POST", QStringLiteral("/api/chat"),
             R"({"model":"alpha","messages":[{"role":"user","content":"hi"}],"options":{"num_predict":8}})");
    EXPECT_EQ(seen.status, 200);
    const auto lines = linesOf(seen.body);
    // At least one piece and the error line. The exact number is left open, since how many pieces
    // get through before the crash is a matter of timing.
    ASSERT_GE(lines.size(), 2u) << seen.body.toStdString();
    EXPECT_EQ(lines.front()["done"], false);
    // The error line has no "done": a client that waits for "done" must also look for "error".
    EXPECT_EQ(lines.back(), json::parse(R"({"error":"The local engine did not answer"})"));
    EXPECT_TRUE(seen.body.endsWith("\n"));
    // Before any piece the same failure is an Ollama error with its status.
    const Seen before = curl("POST", QStringLiteral("/api/chat"), R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(before.status, 502);
    EXPECT_EQ(before.body, R"({"error":"The local engine did not answer"})");
    // A session whose engine is dead gives 502; no session at all gives 503. After each of the
    // failures in this test the gate must be free again, which the last check shows.
    session.reset();
    const Seen idle = curl("POST", QStringLiteral("/api/chat"), R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(idle.status, 503);
    EXPECT_EQ(idle.body, R"({"error":"no model is running"})");
    EXPECT_EQ(gate->activeCount(), 0);
}

// An engine's refusal keeps its status and its message, here 500, even for a request that wanted a
// stream, because nothing had been sent yet.
TEST_F(OllamaRoutes, EngineRefusalsAndBadAnswers) {
    OllamaFakeEngine engine(json{{"chatStatus", 500}});
    make();
    serveAlpha();
    session = engine.session();
    const Seen refused = curl("POST", QStringLiteral("/api/chat"), R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"error":"Chat refused"})");
    // These faults take the place of the first ones, so the engine now answers with a success
    // whose body is not JSON. There is no engine error to pass on, and the route makes its own
    // 502.
    engine.fake.setFaults(json{{"chatRawBody", "not json"}});
    const Seen bad =
        curl("POST", QStringLiteral("/api/chat"), R"({"stream":false,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(bad.status, 502);
    EXPECT_EQ(bad.body, R"({"error":"invalid answer from the engine"})");
}

// With switching off, a request for beta is not refused: alpha runs it. The answer carries the
// requested name, "beta:latest", while the engine was sent "m-a".
TEST_F(OllamaRoutes, SwitchingOffAnswersWithTheServedModelUnderTheRequestedName) {
    OllamaFakeEngine engine;
    make();
    serveAlpha();
    session = engine.session();
    backend->allowSwitch = false;
    const Seen seen = curl("POST", QStringLiteral("/api/chat"),
                           R"({"model":"beta","stream":false,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(json::parse(seen.body.toStdString())["model"], "beta:latest");
    EXPECT_TRUE(backend->switched.empty());
    ASSERT_EQ(engine.chats().size(), 1u);
    EXPECT_EQ(engine.chats()[0]["model"], "m-a");

    // The session still says "m-a" after each switch to beta, so the route tries again and gives
    // up with a 409 after the third. The engine's count stays at 1: a chat meant for beta is not
    // run on alpha when switching is allowed.
    backend->allowSwitch = true;  // the switch "succeeds" but the session keeps serving alpha
    const Seen lost =
        curl("POST", QStringLiteral("/api/chat"), R"({"model":"beta","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(lost.status, 409);
    EXPECT_EQ(lost.body, R"({"error":"the model was switched by another request; try again"})");
    EXPECT_EQ(backend->switched.size(), 3u);
    EXPECT_EQ(engine.chats().size(), 1u);
    EXPECT_EQ(gate->activeCount(), 0);
}

// The newer route takes a list and answers with "embeddings"; the older one takes a "prompt" and
// answers with one "embedding" and nothing else.
TEST_F(OllamaRoutes, EmbeddingsInBothShapes) {
    OllamaFakeEngine engine(json::object(), true);
    make();
    serveAlpha();
    // Embeddings have a session of their own. The chat session is left unset, so these requests
    // must work without it.
    backend->embeddingSession = engine.session();
    const Seen list = curl("POST", QStringLiteral("/api/embed"), R"({"model":"embedder","input":["a","b"]})");
    EXPECT_EQ(list.status, 200);
    const json answer = json::parse(list.body.toStdString(), nullptr, false);
    EXPECT_EQ(answer["model"], "embedder:latest");
    ASSERT_EQ(answer["embeddings"].size(), 2u);
    EXPECT_EQ(answer["embeddings"][1].size(), 64u);
    EXPECT_EQ(answer["prompt_eval_count"], 5);
    EXPECT_EQ(answer["load_duration"], 0);
    // The backend is given the id that belongs to the requested name.
    EXPECT_EQ(backend->embeddingModel, QStringLiteral("m-e"));

    const Seen legacy = curl("POST", QStringLiteral("/api/embeddings"), R"({"prompt":"a"})");
    const json single = json::parse(legacy.body.toStdString(), nullptr, false);
    ASSERT_TRUE(single.is_object()) << legacy.body.toStdString();
    EXPECT_EQ(single.size(), 1u);
    EXPECT_EQ(single["embedding"].size(), 64u);
    // A request that names no model leaves the choice to the backend, which the scripted one
    // records as "<default>".
    EXPECT_EQ(backend->embeddingModel, QStringLiteral("<default>"));

    // A failure thrown up by the backend keeps its status and its text, and its code is left out
    // of the Ollama shape.
    backend->embeddingFailure = ApiFailure(404, QStringLiteral("No embedding model is imported on this host"),
                                           QStringLiteral("no_embedding_model"));
    const Seen none = curl("POST", QStringLiteral("/api/embed"), R"({"input":"a"})");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"error":"No embedding model is imported on this host"})");
    // Cleared first, or the 404 would be answered again and the dead port below would never be
    // tried.
    backend->embeddingFailure.reset();
    // A port on which nothing listens, so the connection itself fails. The caller gets the same
    // 502 as for an engine that dies.
    backend->embeddingSession.port = pickFreeLoopbackPort();
    const Seen gone = curl("POST", QStringLiteral("/api/embed"), R"({"input":"a"})");
    EXPECT_EQ(gone.status, 502);
    EXPECT_EQ(gone.body, R"({"error":"The local engine did not answer"})");
}

// HttpClient instead of curl, because the test has to leave in the middle of an answer. The delay
// between the pieces keeps the stream open until then.
TEST_F(OllamaRoutes, ACallerLeavingAStreamEndsTheEngineRequestAndFreesTheSlot) {
    OllamaFakeEngine engine(json{{"chunkDelayMs", 300}});
    make();
    serveAlpha();
    session = engine.session();
    HttpClient client;
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/api/chat").arg(server->boundPort()));
    request.headers.append(HttpHeaders::value_type("Authorization", "Bearer " + kOllamaKey.toUtf8()));
    request.body = R"({"messages":[{"role":"user","content":"hi"}],"options":{"num_predict":64}})";
    const auto exchange = client.start(request);
    // Once the head is here the reply is under way, so the abort below hits a running stream and
    // not a request still waiting for its turn.
    EXPECT_EQ(runTask(exchange->head()).status, 200);
    // Other connections to the fake may have closed already, so the abort is judged by a growing
    // count and not by the presence of one event.
    const size_t before = engine.fake.events("disconnect").size();
    exchange->abort();
    // The departure has to travel through the server to the engine, hence the waiting. The gate
    // must come free without the reply being finished, and an unfinished reply reports no timing.
    EXPECT_TRUE(spinUntil([&] { return engine.fake.events("disconnect").size() > before; }, 10s));
    EXPECT_TRUE(spinUntil([&] { return gate->activeCount() == 0; }, 10s));
    EXPECT_TRUE(timings.empty());
    // The same request without the delay: a full answer proves that the slot can really be used
    // again, not just that the count went back to 0.
    engine.fake.setFaults(json::object());
    request.body = R"({"stream":false,"messages":[{"role":"user","content":"hi"}]})";
    EXPECT_EQ(runTask(client.fetch(request, 1 << 20)).head.status, 200);
}

// Both kinds of route share one gate, so the second chat must wait until the first is over,
// although it arrives while the first is still streaming.
TEST_F(OllamaRoutes, AnOllamaChatAndAnOpenAiChatTakeSlotZeroInTurn) {
    OllamaFakeEngine engine(json{{"chunkDelayMs", 200}});
    make();
    serveAlpha();
    session = engine.session();
    HttpClient client;
    // Returns as soon as the request is started, which is what lets the two overlap; the answers
    // are read later.
    const auto post = [&](const char* path, const QByteArray& body) {
        HttpRequest request;
        request.method = "POST";
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server->boundPort()).arg(QLatin1String(path)));
        request.headers.append(HttpHeaders::value_type("Authorization", "Bearer " + kOllamaKey.toUtf8()));
        request.body = body;
        return client.start(std::move(request));
    };
    const auto ollama = post("/api/chat", R"({"messages":[{"role":"user","content":"hi"}]})");
    // The first chat must be with the engine before the second is sent, or either of them could be
    // the first in the journal.
    ASSERT_TRUE(spinUntil([&] { return engine.chats().size() == 1; }, 10s));
    const auto openAi = post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})");
    const QByteArray first = runTask(ollama->readAll(1 << 20));
    const QByteArray second = runTask(openAi->readAll(1 << 20));
    EXPECT_TRUE(first.endsWith("}\n"));
    EXPECT_EQ(runTask(openAi->head()).status, 200);
    EXPECT_FALSE(second.isEmpty());
    // The second request reached the engine only after the first one's connection closed.
    std::vector<std::string> order;
    // A disconnect counts only while exactly one chat has been seen, so closings from before the
    // first chat and after the second are passed over. In turn, this gives request, disconnect,
    // request. Had the two overlapped, the list would be request, request, and the later
    // disconnects would not be added.
    for (const json& entry : engine.fake.journal()) {
        if (entry["event"] == "request" && entry["path"] == "/v1/chat/completions") order.push_back("request");
        if (entry["event"] == "disconnect" && order.size() == 1) order.push_back("disconnect");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"request", "disconnect", "request"}));
}

// A Qt message handler is a plain function and cannot capture anything, so the list it writes to
// is reached through this pointer. While it is null, messages are dropped.
QStringList* g_ollamaLogged = nullptr;

void keepOllamaMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (g_ollamaLogged) g_ollamaLogged->append(message);
}

// Invalid UTF-8 from the engine is no answer: the forward throws, and the catch-all answers.
TEST_F(OllamaRoutes, AFailureEscapingTheRoutesIs500OrACutStreamAndLogsNoSecret) {
    // The list has to be in place before the handler is installed, so that the messages of the
    // server's start are kept too.
    QStringList logged;
    g_ollamaLogged = &logged;
    const QtMessageHandler previous = qInstallMessageHandler(keepOllamaMessage);
    OllamaFakeEngine engine;
    make();
    serveAlpha();
    session = engine.session();
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The body is otherwise well-formed JSON
    // with the expected fields, so the encoding is the one thing wrong with it.
    const QByteArray broken = QByteArray("{\"choices\":[{\"message\":{\"content\":\"\xff\xfe\"}}]}");
    engine.fake.setFaults(json{{"chatScript", json{{"contentType", "application/json"},
                                                   {"chunks", json::array({broken.toBase64().toStdString()})}}}});
    const Seen whole =
        curl("POST", QStringLiteral("/api/chat"), R"({"stream":false,"messages":[{"role":"user","content":"hi"}]})");
    // The nested shape shows that the answer came from the catch-all and not from a route. Nothing
    // had been sent, so a full 500 is still possible, with a text that gives no details.
    EXPECT_EQ(whole.status, 500);
    EXPECT_EQ(whole.body, R"({"error":{"message":"Internal error","type":"vorblen_error"}})");

    const QByteArray first = sse(deltaChunk(json{{"content", "fine"}}));
    const QByteArray bad = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xff\"}}]}\n\n";
    // A good piece and then a broken one, 50 ms apart, so that the first has reached the caller
    // when the second makes the forward throw.
    engine.fake.setFaults(json{
        {"chatScript", json{{"chunks", json::array({first.toBase64().toStdString(), bad.toBase64().toStdString()})},
                            {"delayMs", 50}}}});
    // curl is run directly here, because the curl() helper expects exit code 0 and this transfer
    // must fail.
    QStringList args{QStringLiteral("-sS"),
                     QStringLiteral("-X"),
                     QStringLiteral("POST"),
                     QStringLiteral("-H"),
                     QStringLiteral("Authorization: Bearer ") + kOllamaKey,
                     QStringLiteral("-d"),
                     QStringLiteral(R"({"messages":[{"role":"user","content":"hi"}]})"),
                     QStringLiteral("http://127.0.0.1:%1/api/chat").arg(server->boundPort())};
    const auto cut = test::runWhileServing(QStringLiteral("curl"), args);
    // 18 is curl's code for a partial transfer: the connection closes without the end of the body
    // having been marked. No error line follows the one good piece, unlike when the engine stops
    // answering.
    EXPECT_EQ(cut.exitCode, 18) << cut.err.toStdString();  // the body ended short
    const auto lines = linesOf(cut.out);
    ASSERT_EQ(lines.size(), 1u) << cut.out.toStdString();
    EXPECT_EQ(lines[0]["message"]["content"], "fine");

    // A refused key is one more occasion on which something could be logged, so it comes before
    // the handler is taken out.
    const Seen wrong = curl("GET", QStringLiteral("/api/tags"), {}, false);
    EXPECT_EQ(wrong.status, 401);
    // The former handler goes back first and the pointer is cleared after it, so no message can
    // reach a list that is about to go away.
    qInstallMessageHandler(previous);
    g_ollamaLogged = nullptr;
    // Both ends of the chain are looked for: the key that callers send and the token that the
    // server sends to the engine.
    for (const QByteArray& secret : {kOllamaKey.toUtf8(), kOllamaEngineToken.toUtf8()}) {
        for (const QString& line : logged) EXPECT_FALSE(line.toUtf8().contains(secret)) << line.toStdString();
    }
}

// The text is taken from error.message or from error when that is a string. Anything else comes
// back unchanged: a message that is the number 3, an object without a message, an array, or text
// that is not JSON. The caller thus sees what the engine said, even in an unknown form.
TEST(OllamaMessage, TakesTheErrorTextOutOfAnAnswer) {
    struct Case {
        const char* answer;
        const char* message;
    };
    const Case cases[] = {
        {R"({"error":{"message":"Busy","type":"busy"}})", "Busy"},
        {R"({"error":"plain"})", "plain"},
        {R"({"error":{"message":3}})", R"({"error":{"message":3}})"},
        {R"({"error":{"code":500}})", R"({"error":{"code":500}})"},
        {"[1]", "[1]"},
        {"not json", "not json"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(LocalApiServerImpl::message(QString::fromUtf8(c.answer)), QString::fromUtf8(c.message));
    }
}

}  // namespace
}  // namespace vorblen
