// A long streamed chat of the host's own chat (LocalChatController over its local channel, the
// LAN controller's ledger and gate, the forward) against forwardDeviceChatStreaming alone to the
// same real engine, alternated in one run: time to the first text the user sees (the live reply)
// against the first content delta, and characters per second of the saved reply against the
// forward's. Ratios of medians. Prints figures only.
#include <QDir>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/content_folders.h"
#include "app/host/device_chat_forward.h"
#include "app/host/engine_controller.h"
#include "app/host/images/image_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/local_chat_controller.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "tests/support/fake_image_host.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/real_native_lib.h"
#include "tests/support/served_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// An even count, so that each order of the pair comes up three times: the host chat goes first in
// runs 0, 2 and 4, the forward in 1, 3 and 5.
constexpr int kChatRuns = 6;
constexpr int kChatReplyTokens = 512;
const char* const kChatQuestion = "Tell a long story about a lighthouse keeper.";

struct ChatRun {
    // Zero also means that no text has been seen yet; both measuring functions set it only while
    // it is zero.
    double firstTextMs = 0;
    double totalMs = 0;
    qsizetype chars = 0;
    // The rate covers the whole run, the wait for the first text included: 2000 characters in 4000
    // ms give 500 per second.
    double charsPerSecond() const { return chars / (totalMs / 1000.0); }
};

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value. 3, 1, 2 give
// 2; 4, 1, 3, 2 give 2.5, the mean of the two in the middle.
double middleOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printFigure(const char* name, double value) {
    std::printf("figure %s %.3f\n", name, value);
}

QCoro::Task<ChatRun> forwardAlone(EngineSession session) {
    // Run and clock are shared with the delta sink, so they live as long as whichever of the two,
    // coroutine or sink, lasts longer.
    auto run = std::make_shared<ChatRun>();
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    // The question, token limit and temperature match those of hostChat(), otherwise the ratios
    // would compare different work.
    const QString body = QString::fromStdString(Json{
        {"messages", {{{"role", "user"}, {"content", kChatQuestion}}}},
        {"max_tokens", kChatReplyTokens},
        {"temperature", 0}}.dump());
    ChatDeltaSink onDelta = [run, clock](const QString& content, const QString&) {
        // Deltas with empty content do not count as first text, and later ones leave the time as
        // it is.
        if (run->firstTextMs == 0 && !content.isEmpty()) run->firstTextMs = clock->nsecsElapsed() / 1e6;
    };
    auto forwarding = forwardDeviceChatStreaming(session, body, std::move(onDelta), 0);
    const HostAnswer answer = co_await std::move(forwarding);
    run->totalMs = clock->nsecsElapsed() / 1e6;
    // Parsing without exceptions turns a broken body into a value that is no object; chars then
    // stays 0 and the test's check reports it.
    const Json reply = Json::parse(answer.body.toStdString(), nullptr, false);
    if (answer.status == 200 && reply.is_object()) {
        const Json& content = reply["choices"][0]["message"]["content"];
        // Counted in UTF-16 units, as the saved reply is in hostChat(), so the two rates share one
        // measure.
        if (content.is_string()) run->chars = QString::fromStdString(content.get<std::string>()).size();
    }
    const ChatRun copy = *run;
    co_return copy;
}

// Measures one question in a conversation of its own, so that no earlier exchange lengthens the
// prompt from run to run. Making the conversation and its settings happens before the clock
// starts.
ChatRun hostChat(LocalChatController& chat) {
    const QString id = test::runTask(chat.newConversation());
    test::runTask(chat.setSettings(id, {.temperature = 0.0, .maxTokens = kChatReplyTokens, .thinking = {}}));
    ChatRun run;
    QElapsedTimer clock;
    clock.start();
    // The signal tells of any state change, so the handler looks up this conversation's live reply
    // and takes the time at the first one with text in it.
    const auto watch = QObject::connect(&chat, &NotifierBase::changed, &chat, [&] {
        const auto live = chat.state().live.find(id);
        if (run.firstTextMs == 0 && live != chat.state().live.end() && !live->second.text.isEmpty())
            run.firstTextMs = clock.nsecsElapsed() / 1e6;
    });
    test::runTask(chat.send(id, QString::fromUtf8(kChatQuestion)), 180s);
    run.totalMs = clock.nsecsElapsed() / 1e6;
    // The handler refers to locals of this call, so it must be gone before the function returns.
    QObject::disconnect(watch);
    const Conversation* conversation = chat.state().conversation(id);
    // Question and reply make two messages. With any other count chars stays 0, which fails the
    // check in the test.
    if (conversation && conversation->messages.size() == 2) run.chars = conversation->messages[1].text.size();
    return run;
}

// Both paths use one engine with the same load options and run one after the other, so they never
// compete for it and their ratio shows what the host chat adds.
TEST(LocalChatBench, AStreamedHostChatAgainstTheForwardAlone) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    test::initRealNativeLib();
    test::ServedEngine served(engine);
    AppScope& scope = served.scope();
    const QDir dir(served.harness.dir.path());
    auto secrets = std::make_shared<test::MemorySecretStore>();
    // No display adapter is asked: the engine runs on the processor here.
    scope.overrideWithValue(gpuVendorsProvider, std::make_shared<GpuVendors>());
    scope.overrideWithValue(imageHostProvider,
                            std::static_pointer_cast<ImageHost>(std::make_shared<test::FakeImageHost>()));
    scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>());
    scope.overrideWithValue(localChatDirectoryProvider, std::make_shared<QString>(dir.filePath("host-chat")));
    scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(dir.filePath("device")));
    // The vault gets a secret store in memory, a folder inside the test's own directory and very
    // few password iterations, so it leaves the user's secrets alone and costs little time.
    scope.overrideWith(keyVaultProvider, [secrets, dir](AppScope&) {
        KeyVault::Services services;
        services.secrets = secrets;
        services.directory = dir.filePath(QStringLiteral("security"));
        services.passwordIterations = 2;
        services.content = std::make_shared<ContentStore>(inertContentStore());
        services.methods = std::make_shared<UnlockMethods>();
        return std::make_shared<KeyVault>(std::move(services));
    });
    served.serve({.load = [](LoadOptions& load) {
        load.threads = 1;
        load.batchThreads = 1;
    }});
    ASSERT_TRUE(served.failure.isEmpty()) << served.failure.toStdString();
    const EngineSession session = *served.host().session();
    LocalChatController& chat = scope.read(localChatControllerProvider);
    // The controller loads its saved state on its own time; waiting here keeps that out of the
    // measured runs.
    ASSERT_TRUE(test::spinUntil([&] { return chat.state().loaded; }));
    hostChat(chat);  // warm both paths once
    test::runTask(forwardAlone(session), 180s);

    std::vector<double> chatFirst, forwardFirst, chatRate, forwardRate;
    for (int i = 0; i < kChatRuns; ++i) {
        const bool chatFirstInPair = i % 2 == 0;  // alternate, so neither always runs second
        ChatRun local;
        if (chatFirstInPair) local = hostChat(chat);
        const ChatRun alone = test::runTask(forwardAlone(session), 180s);
        if (!chatFirstInPair) local = hostChat(chat);
        // An empty reply fails the test but lets the loop go on, so the remaining runs are still
        // printed.
        EXPECT_GT(local.chars, 0);
        EXPECT_GT(alone.chars, 0);
        std::printf("run %d  host chat %8.1f chars/s first text %7.1f ms   forward %8.1f chars/s first text %7.1f ms\n",
                    i + 1, local.charsPerSecond(), local.firstTextMs, alone.charsPerSecond(), alone.firstTextMs);
        chatFirst.push_back(local.firstTextMs);
        forwardFirst.push_back(alone.firstTextMs);
        chatRate.push_back(local.charsPerSecond());
        forwardRate.push_back(alone.charsPerSecond());
    }
    // Above 1 means that the host chat shows its first text later: medians of 60 ms and 50 ms give
    // 1.2. The rate reads the other way round: 90 against 100 characters per second give 0.9, a
    // slower host chat.
    const double firstRatio = middleOf(chatFirst) / middleOf(forwardFirst);
    const double rateRatio = middleOf(chatRate) / middleOf(forwardRate);
    std::printf("host-chat first-text ratio %.3f chars/s ratio %.3f (host chat / forward alone)\n", firstRatio,
                rateRatio);
    printFigure("host_chat_first_text_ratio", firstRatio);
    printFigure("host_chat_chars_per_second_ratio", rateRatio);
    std::fflush(stdout);
    // Ended here, while the scope and the engine behind it still exist.
    chat.dispose();
}

}  // namespace
}  // namespace vorblen
