// Streaming from the real engine through our client (libcurl multi on the Qt loop, then the line
// reader) against a blocking libcurl easy client in the same process: tokens per second and time
// to the first byte of one 512-token answer, alternated, 10 runs each, medians. Prints figures only.
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/engine/llama_server_process.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// An even count gives each order of the pair five runs, and makes median() average the two middle
// values.
constexpr int kRuns = 10;
// Both clients send these same bytes. ignore_eos with max_tokens 512 makes the answer run to its
// full length, which the test checks on each run; include_usage asks for the chunk that tokensIn()
// reads; id_slot 0 sends both clients to the same engine slot.
const QByteArray kBody =
    R"({"messages":[{"role":"user","content":"Tell a long story."}],"max_tokens":512,"ignore_eos":true,)"
    R"("temperature":0,"stream":true,"stream_options":{"include_usage":true},"id_slot":0})";

struct StreamRun {
    double firstByteMs = 0;
    double totalMs = 0;
    int tokens = 0;
    // The time covers the whole request, the wait for the first byte included: 512 tokens in 2000
    // ms give 256 tokens/s. totalMs must be set first, as a default StreamRun would divide by
    // zero.
    double tokensPerSecond() const { return tokens / (totalMs / 1000.0); }
};

// The answer's token count, from the usage chunk.
int tokensIn(const QString& line) {
    // Cheap for the token lines: only the usage chunk is parsed.
    if (!line.startsWith(QStringLiteral("data: {")) || !line.contains(QStringLiteral("\"usage\""))) return 0;
    // mid(6) drops "data: " and keeps the brace. With exceptions turned off, broken JSON gives a
    // discarded value, which fails the is_object() test below and counts as 0 tokens.
    const auto chunk = nlohmann::json::parse(line.mid(6).toStdString(), nullptr, false);
    if (!chunk.is_object() || !chunk.contains("usage") || !chunk["usage"].is_object()) return 0;
    return chunk["usage"].value("completion_tokens", 0);
}

// The session is taken by value, so the coroutine frame holds its own copy across the suspensions;
// the client is borrowed and must outlive the task. The body sink captures the locals by
// reference, which holds because they stay in the frame until finished() has been awaited. Lines
// are parsed as they arrive, so that work is inside totalMs.
QCoro::Task<StreamRun> streamOurs(HttpClient* client, EngineSession session) {
    StreamRun run;
    StreamLineReader reader;
    QElapsedTimer clock;
    clock.start();
    auto exchange = client->start(test::engineRequest(session, QStringLiteral("/chat/completions"), kBody));
    co_await exchange->head();
    bool first = true;
    exchange->setBodySink([&](QByteArray chunk) {
        if (first) run.firstByteMs = clock.nsecsElapsed() / 1e6, first = false;
        for (const QString& line : reader.push(chunk)) run.tokens += tokensIn(line);
    });
    co_await exchange->finished();
    run.totalMs = clock.nsecsElapsed() / 1e6;
    co_return run;
}

// Borrows the clock and the run from streamDirect()'s stack, which stays in place while
// curl_easy_perform() blocks.
struct DirectState {
    QElapsedTimer* clock;
    StreamRun* run;
    std::string buffer;
};

// Only stamps the first chunk and stores the bytes; streamDirect() counts the tokens once the
// clock has been read. Returning less than size * count would make libcurl abort the transfer with
// a write error.
size_t directWrite(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<DirectState*>(user);
    if (state->buffer.empty() && state->run->firstByteMs == 0)
        state->run->firstByteMs = state->clock->nsecsElapsed() / 1e6;
    state->buffer.append(data, size * count);
    return size * count;
}

// Each call makes a new easy handle, so no connection is carried over from an earlier run and
// connecting is part of the measured time. Setting up the handle is not, as the clock starts just
// before the transfer.
StreamRun streamDirect(const EngineSession& session) {
    StreamRun run;
    QElapsedTimer clock;
    DirectState state{&clock, &run, {}};
    CURL* curl = curl_easy_init();
    const std::string url = (session.baseUrl() + QStringLiteral("/chat/completions")).toStdString();
    const std::string authorization = "authorization: Bearer " + session.token.toStdString();
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    headers = curl_slist_append(headers, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data; kBody is a namespace constant, so it
    // outlives the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kBody.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, directWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    clock.start();
    const CURLcode result = curl_easy_perform(curl);
    run.totalMs = clock.nsecsElapsed() / 1e6;
    // libcurl does not copy the header list, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(result, CURLE_OK);
    for (const QString& line : QString::fromStdString(state.buffer).split(u'\n')) run.tokens += tokensIn(line);
    return run;
}

// Takes a copy, so sorting leaves the caller's run order alone. The list must not be empty. For
// {9, 1, 4, 2} the middle values are 2 and 4, and the result is 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.size() % 2 ? values[values.size() / 2]
                             : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

TEST(EngineStreamBench, OurClientAgainstABlockingOne) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    LlamaServerProcess process;
    const EngineSession session =
        test::runTask(process.start(2048, QString::fromStdString(engine.server), QStringLiteral("tiny"),
                                    QString::fromStdString(engine.model), test::oneThread()),
                      120s);
    HttpClient client;
    test::runTask(streamOurs(&client, session), 120s);  // warm both paths once
    streamDirect(session);
    std::vector<double> oursRate, directRate, oursFirst, directFirst;
    for (int i = 0; i < kRuns; ++i) {
        const bool oursFirstInPair = i % 2 == 0;  // alternate the order, so neither always runs second
        StreamRun ours;
        StreamRun direct;
        if (oursFirstInPair) ours = test::runTask(streamOurs(&client, session), 120s);
        direct = streamDirect(session);
        if (!oursFirstInPair) ours = test::runTask(streamOurs(&client, session), 120s);
        EXPECT_EQ(ours.tokens, 512);
        EXPECT_EQ(direct.tokens, 512);
        std::printf("run %2d  ours %7.1f tok/s first byte %6.2f ms   direct %7.1f tok/s first byte %6.2f ms\n", i + 1,
                    ours.tokensPerSecond(), ours.firstByteMs, direct.tokensPerSecond(), direct.firstByteMs);
        oursRate.push_back(ours.tokensPerSecond());
        directRate.push_back(direct.tokensPerSecond());
        oursFirst.push_back(ours.firstByteMs);
        directFirst.push_back(direct.firstByteMs);
    }
    const double rate = median(oursRate) / median(directRate);
    // Turned round against the rate ratio, so that above 1 favours our client in both: 5 ms direct
    // against 4 ms ours gives 1.25.
    const double first = median(directFirst) / median(oursFirst);
    std::printf("median  ours %7.1f tok/s first byte %6.2f ms   direct %7.1f tok/s first byte %6.2f ms\n",
                median(oursRate), median(oursFirst), median(directRate), median(directFirst));
    std::printf("engine-stream tokens/s ratio %.3f first-byte ratio %.3f\n", rate, first);
    std::fflush(stdout);
    test::runTask(process.stop());
}

}  // namespace
}  // namespace vorblen
