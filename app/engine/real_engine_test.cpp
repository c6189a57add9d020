// The process owner against the real llama-server that scripts/engine builds, with the tiny
// random-weight models. One thread per engine: CI has two cores.
#include "tests/support/real_engine.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/api_endpoint.h"
#include "app/engine/engine_speed.h"
#include "app/engine/gpu_device.h"
#include "app/engine/llama_server_process.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/peers.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::runTask;

const QString kAlias = QStringLiteral("m-0123456789abcdef");

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// With exceptions off, malformed text gives a discarded value instead of a throw, and
// `is_object()` is false for it. Callers check that first and print the raw body when it fails.
Json parsed(const QByteArray& body) {
    return Json::parse(body.toStdString(), nullptr, false);
}

// Sends one chat through a separate client program, so the engine is also judged by a peer that
// shares none of our HTTP code. The request goes over as JSON and the answer is read from the
// peer's output; output that is not JSON becomes a discarded value, on which the callers'
// expectations fail.
Json openaiChat(const EngineSession& session, bool stream) {
    const Json request{{"baseUrl", session.baseUrl().toStdString()},
                       {"apiKey", session.token.toStdString()},
                       {"model", session.model.toStdString()},
                       {"stream", stream},
                       {"maxTokens", 8}};
    const auto result = test::run_peer("openai_chat_peer.mjs", {}, request.dump());
    return Json::parse(result.out, nullptr, false);
}

// One engine serves all the steps here, since starting it is the slow part. The order matters at
// two points: the first chat fills slot 1 before that slot is erased, and the command line is read
// before `stop` ends the process.
TEST(RealEngine, ServesChatsOnTheSessionAndRefusesAWrongKey) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    LlamaServerProcess process;
    const EngineSession session =
        runTask(process.start(2048, qs(engine.server), kAlias, qs(engine.model), test::oneThread()), 120s);
    HttpClient client;

    // `id_slot` pins the request to one slot. Slots run from 0 to 5 in this mode, so 1 and 2 are
    // both valid, and 1 is the one erased further down.
    const QByteArray chat = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4,"id_slot":1})";
    const HttpReply answer = runTask(
        client.fetch(test::engineRequest(session, QStringLiteral("/chat/completions"), chat), test::kReplyLimit));
    EXPECT_EQ(answer.head.status, 200);
    const Json body = parsed(answer.body);
    ASSERT_TRUE(body.is_object()) << answer.body.toStdString();
    EXPECT_EQ(body["model"], kAlias.toStdString());
    EXPECT_TRUE(body["choices"][0]["message"]["content"].is_string());

    const QByteArray streamed =
        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":6,"stream":true,"id_slot":2})";
    const auto read =
        runTask(test::readStream(&client, test::engineRequest(session, QStringLiteral("/chat/completions"), streamed)));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.error, nullptr);
    // The pattern wants a brace after "data: ", so the closing "[DONE]" line cannot pass for a
    // content chunk.
    EXPECT_FALSE(read.lines.filter(QRegularExpression(QStringLiteral("^data: \\{"))).isEmpty());
    EXPECT_TRUE(read.lines.contains(QStringLiteral("data: [DONE]")));

    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "openai streamed" : "openai");
        const Json peer = openaiChat(session, stream);
        EXPECT_FALSE(peer.contains("error")) << peer.dump();
        EXPECT_TRUE(peer["content"].is_string());
        // The peer asks for at most 8 tokens, so "length" shows that the limit reached the engine
        // and was what ended the reply.
        EXPECT_EQ(peer["finish"], "length");
    }

    EngineSession wrong = session;
    // A prefix makes the key differ from the real one whatever that one is, while address and port
    // stay right. The 401 can then only come from the key check.
    wrong.token = QStringLiteral("invalid-") + session.token;
    const HttpReply refused =
        runTask(client.fetch(test::engineRequest(wrong, QStringLiteral("/models"), {}, "GET"), test::kReplyLimit));
    EXPECT_EQ(refused.head.status, 401);
    const Json peer = openaiChat(wrong, false);
    EXPECT_EQ(peer["status"], 401);

    // A removed device's slot is erased without a body; the engine needs its slot folder for that.
    HttpRequest erase;
    erase.method = "POST";
    erase.url = QUrl(QStringLiteral("http://127.0.0.1:%1/slots/1?action=erase").arg(session.port));
    erase.headers.append({"authorization", "Bearer " + session.token.toUtf8()});
    const HttpReply erased = runTask(client.fetch(erase, test::kReplyLimit));
    EXPECT_EQ(erased.head.status, 200) << erased.body.toStdString();

    // Other local processes can read a command line through /proc, so the key must not appear
    // there. This has to run while the process is alive, as its pid is needed.
    EXPECT_FALSE(test::commandLineOf(process.processIdForTesting()).contains(session.token.toUtf8()));
    runTask(process.stop());
    EXPECT_FALSE(process.hasProcess());
}

// With `embeddings` set, `serverArguments` asks for a single slot and makes both batch sizes equal
// to the context, here 2048. The sampling options are left out in this mode.
TEST(RealEngine, EmbeddingsInstanceAnswersEmbeddings) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    LlamaServerProcess process;
    RuntimeTuning tuning;
    tuning.embeddings = true;
    tuning.threads = 1;
    const EngineSession session =
        runTask(process.start(2048, qs(engine.server), kAlias, qs(engine.embeddingModel), tuning), 120s);
    HttpClient client;
    const HttpReply answer = runTask(client.fetch(
        test::engineRequest(session, QStringLiteral("/embeddings"), R"({"input":["a b","c"]})"), test::kReplyLimit));
    EXPECT_EQ(answer.head.status, 200);
    const Json body = parsed(answer.body);
    ASSERT_TRUE(body.is_object()) << answer.body.toStdString();
    // Two inputs must give two entries. This one is an assertion because the next line indexes
    // into the array.
    ASSERT_EQ(body["data"].size(), 2u);
    EXPECT_FALSE(body["data"][0]["embedding"].empty());
    runTask(process.stop());
}

TEST(RealEngine, ModelThatCannotLoadEndsTheStart) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    QTemporaryDir dir;
    const QString notGguf = dir.filePath(QStringLiteral("notes.gguf"));
    QFile file(notGguf);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a model\n");
    file.close();
    // Two ways to fail: a path with no file behind it, and a file that exists under the right
    // suffix but holds plain text. Both must end the start in the same way.
    for (const QString& model : {dir.filePath(QStringLiteral("missing.gguf")), notGguf}) {
        SCOPED_TRACE(model.toStdString());
        LlamaServerProcess process;
        // The task is kept instead of awaited at once. A QCoro task runs up to its first
        // suspension when called, so the process already exists on the next line and its exit can
        // be picked up.
        auto start = process.start(2048, qs(engine.server), kAlias, model, test::oneThread());
        ASSERT_NE(process.exited(), nullptr);
        // Taken before the wait, so the exit can still be read after the failed start has let go
        // of the process.
        const auto exit = process.exited();
        try {
            runTask(std::move(start), 10s);
            // Reached only when the start succeeds; a different exception type would leave the
            // test through gtest's own handling.
            ADD_FAILURE() << "started";
        } catch (const StateError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Engine exited before ready"));
        }
        ASSERT_TRUE(exit->hasEnded());
        EXPECT_EQ(exit->code(), 1);
        EXPECT_FALSE(process.hasProcess());
    }
}

// Every option serverArguments can write, with the values the engine's --help would accept.
RuntimeTuning everyOption() {
    // The values must also pass `valid()`, which ties some of them together: `batchSize` 512 may
    // not be below `ubatchSize` 256, and `expertsUsed` needs `architecture`. Others are chosen so
    // that their option is written at all: the budget message needs a budget above 0, and
    // `draftTokens` needs a speculative mode. Key and value caches differ, so `-ctv` comes from
    // `vCacheType` itself.
    RuntimeTuning t;
    t.vCacheType = KvCacheType::Q4_0;
    t.lazyMode = LazyMode::Off;
    t.shards = {QStringLiteral("b.gguf")};
    t.temperature = 0.7, t.topK = 40, t.topP = 0.9, t.minP = 0.05, t.repeatPenalty = 1.1, t.presencePenalty = 0.1;
    t.seed = 1, t.reasoning = ReasoningMode::Off, t.reasoningBudget = 16;
    t.reasoningBudgetMessage = QStringLiteral("done"), t.ctxCheckpoints = 2;
    t.chatTemplateFile = QStringLiteral("t.jinja"), t.threads = 1, t.batchThreads = 1;
    t.kvCacheType = KvCacheType::Q8_0, t.device = QStringLiteral("CPU"), t.gpuLayers = 0;
    t.batchSize = 512, t.ubatchSize = 256, t.loadMode = LoadMode::Mmap, t.fitMemory = false, t.kvOffload = false;
    t.cpuMoeLayers = 2, t.moeCacheMib = 64, t.expertsUsed = 2, t.architecture = QStringLiteral("llama");
    t.ropeFreqBase = 10000.0, t.ropeFreqScale = 1.0, t.speculative = SpeculativeMode::Mtp, t.draftTokens = 4;
    return t;
}

// Guards against an engine build that renames or drops an option: the names come from
// `serverArguments` itself, so an option added there is checked here as soon as one of the tunings
// sets it.
TEST(RealEngine, HelpListsEveryOptionWeWrite) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    QProcess help;
    help.start(qs(engine.server), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(30'000));
    // Both outputs are joined, so it does not matter which one the help goes to.
    const QString text = QString::fromUtf8(help.readAllStandardOutput() + help.readAllStandardError());
    // These are not written by `serverArguments`, so the loop below cannot collect them and they
    // are listed by hand.
    QStringList options{QStringLiteral("-m"),
                        QStringLiteral("--mmproj"),
                        QStringLiteral("--host"),
                        QStringLiteral("--port"),
                        QStringLiteral("--alias"),
                        QStringLiteral("--api-key-file"),
                        QStringLiteral("--log-disable"),
                        QStringLiteral("--no-webui"),
                        QStringLiteral("--no-warmup"),
                        QStringLiteral("--jinja"),
                        QStringLiteral("--slot-save-path"),
                        QStringLiteral("--list-devices")};
    // Some options exclude each other, so one tuning cannot show them all. Device "none" forces
    // `-ngl 0`, a `cpuMoeLayers` of -1 turns `-ncmoe` into `-cmoe`, draft mode writes `-md` in
    // place of `--spec-type`, and only the embeddings tuning writes `--embeddings`.
    RuntimeTuning cpuOnly = everyOption();
    cpuOnly.device = QStringLiteral("none");
    RuntimeTuning allOnCpu = everyOption();
    allOnCpu.cpuMoeLayers = -1;
    RuntimeTuning draft = everyOption();
    draft.speculative = SpeculativeMode::Draft, draft.draftModelPath = QStringLiteral("d.gguf");
    RuntimeTuning embeddings;
    embeddings.embeddings = true;
    for (const RuntimeTuning& tuning : {everyOption(), cpuOnly, allOnCpu, draft, embeddings}) {
        ASSERT_TRUE(tuning.valid());
        for (const QString& argument : tuning.serverArguments(4096)) {
            // Keeps the option names and skips their values: "512" has no dash, and a dash
            // followed by a digit, such as "-1", is a number.
            if (argument.startsWith(u'-') && !argument.contains(QRegularExpression(QStringLiteral("^-\\d")))) {
                options << argument;
            }
        }
    }
    options.removeDuplicates();
    // The pinned engine has no "--shard": a split model's further files are found by its name.
    const QStringList lacking{QStringLiteral("--shard")};
    for (const QString& option : options) {
        SCOPED_TRACE(option.toStdString());
        // The option must stand alone, between line ends, blanks, commas or an equals sign.
        // Otherwise "-c" would be found inside "-cmoe" and a missing option would pass. The
        // multiline flag lets `^` and `$` match at every line of the help.
        const QRegularExpression listed(
            QStringLiteral("(^|[\\s,])%1([\\s,=]|$)").arg(QRegularExpression::escape(option)),
            QRegularExpression::MultilineOption);
        // The comparison works both ways: a missing option fails, and so does a listed "--shard",
        // which then no longer belongs in `lacking`.
        EXPECT_EQ(text.contains(listed), !lacking.contains(option));
    }
}

// The help test only proves that the names exist. Here the engine has to accept the values and
// combinations as well, load the model and answer a chat.
TEST(RealEngine, RichTuningsStartToReady) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    QTemporaryDir dir;
    const QString chatTemplate = dir.filePath(QStringLiteral("template.jinja"));
    QFile file(chatTemplate);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}\n{% endfor %}"
        "{% if add_generation_prompt %}<|assistant|>{% endif %}");
    file.close();

    // `quantized` sets a quantized cache, so flash attention is switched on with it.
    RuntimeTuning quantized = test::oneThread();
    quantized.kvCacheType = KvCacheType::Q8_0, quantized.batchSize = 512, quantized.ubatchSize = 256;
    quantized.loadMode = LoadMode::Mmap, quantized.reasoning = ReasoningMode::Off, quantized.temperature = 0.2;
    quantized.topK = 20, quantized.topP = 0.9, quantized.minP = 0.05, quantized.seed = 7;

    // `gpuLayers` 99 contradicts device "none" on purpose: `serverArguments` lets the device win
    // and writes `-ngl 0`.
    RuntimeTuning processorOnly = test::oneThread();
    processorOnly.device = QStringLiteral("none"), processorOnly.gpuLayers = 99, processorOnly.fitMemory = false;
    processorOnly.kvOffload = false, processorOnly.lazyMode = LazyMode::Off, processorOnly.ctxCheckpoints = 2;
    processorOnly.ropeFreqBase = 10000.0, processorOnly.ropeFreqScale = 1.0;
    processorOnly.flashAttention = FlashAttentionMode::Off;

    RuntimeTuning sampling = test::oneThread();
    sampling.batchThreads = 1, sampling.vCacheType = KvCacheType::Q4_0, sampling.repeatPenalty = 1.1;
    sampling.presencePenalty = 0.5, sampling.reasoningBudget = 32,
    sampling.reasoningBudgetMessage = QStringLiteral("ok");
    sampling.chatTemplateFile = chatTemplate;
    // `--host` is a blocked option, so it goes together with its value 0.0.0.0. What reaches the
    // engine is `--temp 0.3 -n 16`.
    sampling.extraArgs = sanitizeExtraArgs(parseExtraArgs(QStringLiteral("--temp 0.3 --host 0.0.0.0 -n 16"))).kept;
    sampling.systemPrompt = QStringLiteral("Be brief.");

    struct Case {
        const char* name;
        RuntimeTuning tuning;
    };
    for (const auto& c : {Case{"quantized cache", quantized}, Case{"processor only", processorOnly},
                          Case{"sampling and template", sampling}}) {
        SCOPED_TRACE(c.name);
        LlamaServerProcess process;
        const EngineSession session =
            runTask(process.start(4096, qs(engine.server), kAlias, qs(engine.model), c.tuning), 120s);
        // `serverArguments` writes nothing for the system prompt; the session carries it, so it is
        // compared there.
        EXPECT_EQ(session.systemPrompt, c.tuning.systemPrompt);
        HttpClient client;
        const HttpReply answer =
            runTask(client.fetch(test::engineRequest(session, QStringLiteral("/chat/completions"),
                                                     R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})"),
                                 test::kReplyLimit));
        // Only the status is judged, as random weights give no meaningful text.
        EXPECT_EQ(answer.head.status, 200) << answer.body.toStdString();
        runTask(process.stop());
    }
}

// The CPU build lists "Available devices:" and "  (none)".
TEST(RealEngine, CpuBuildListsNoDevices) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    // Counts the calls of the adapter reader: with no device listed there is nothing to match
    // against adapters, so it must stay at 0.
    int adapterReads = 0;
    GpuAdapterReader adapters = [&adapterReads] {
        ++adapterReads;
        return QList<DxgiAdapter>();
    };
    // The listing's own limit of 20 s lies below the 30 s of the wait, so a hung engine ends
    // through the listing's handling first.
    EXPECT_TRUE(runTask(listLlamaDevices(qs(engine.server), 20s, adapters), 30s).isEmpty());
    EXPECT_EQ(adapterReads, 0);
}

TEST(RealEngine, MeasuredAndProbedLikeAnOutsideServer) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    LlamaServerProcess process;
    const EngineSession session =
        runTask(process.start(2048, qs(engine.server), kAlias, qs(engine.model), test::oneThread()), 120s);

    // Both bodies, "chat_template_kwargs" included, are accepted, and the reply carries timings.
    const auto sample = runTask(measureEngine(session), 200s);
    // Stops the test on an empty sample, which the next lines would otherwise dereference.
    ASSERT_TRUE(sample.has_value());
    EXPECT_GT(sample->tokensPerSecond, 0.0);
    EXPECT_FALSE(sample->text.isEmpty());

    // The real system lookup is used, wrapped because the probe takes it as a function.
    const ApiLookup lookup = [](QString host) { return systemApiLookup(std::move(host)); };
    EXPECT_EQ(runTask(probeApiEndpoint(session.baseUrl(), session.token, lookup)),
              (ApiProbeResult{{kAlias}, std::nullopt}));
    // Same address with another key: the server is reached but no models come back, and the
    // problem reads as unauthorized, not as a failed connection.
    EXPECT_EQ(runTask(probeApiEndpoint(session.baseUrl(), QStringLiteral("wrong-key"), lookup)),
              (ApiProbeResult{{}, ApiProblem::unauthorized}));
    runTask(process.stop());
}

}  // namespace
}  // namespace vorblen
