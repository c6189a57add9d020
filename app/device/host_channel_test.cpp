/*
 * Checks the chat item convention and the plain forwarding of NativeHostChannel without a network.
 * The first test fills a StreamProducer with items and an ending, runs collectChatAnswer() over it
 * through collect(), and compares what was gathered in Collected. The second puts
 * RecordedConnection behind a channel and compares what went in with what came out. Coroutines are
 * driven to their end by test::runTask().
 */
#include "app/device/host_channel.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_exception.h"
#include "app/core/errors.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

// What a chat consumer reported, and how it ended.
struct Collected {
    std::vector<std::string> pieces;  // "content|reasoning"
    std::vector<uint32_t> queued;
    // Stays empty when the chat ended in an exception; then failure holds the text instead.
    std::optional<ChatAnswer> answer;
    std::string failure;
};

// Turns either ending into data, so that one table can describe answers and failures alike. The
// pointer must outlive the task; the test keeps Collected on its stack until runTask() returns.
QCoro::Task<> collect(Stream<ChatChunk> stream, Collected* into) {
    ChatProgress progress{
        .onPieces = [into](const std::string& content,
                           const std::string& reasoning) { into->pieces.push_back(content + "|" + reasoning); },
        .onQueued = [into](uint32_t position) { into->queued.push_back(position); },
        .onItem = {},
        .cancel = {},
    };
    try {
        into->answer = co_await collectChatAnswer(std::move(stream), std::move(progress));
    } catch (const ChatFailure& failure) {
        // ChatFailure also derives from std::exception, so its handler has to come first for
        // text() to be used.
        into->failure = failure.text().toStdString();
    } catch (const std::exception& error) {
        into->failure = errorText(error).toStdString();
    }
}

ChatChunk piece(std::string content, std::string reasoning = {}) {
    return {.content = std::move(content), .reasoning = std::move(reasoning)};
}
ChatChunk queuedAt(uint32_t position) {
    return {.queued = position};
}
// "final" is a keyword only in certain places, such as after a class name, so it can name a
// function.
ChatChunk final(uint16_t status, std::string text, std::string error = {}) {
    return {.done = true, .status = status, .text = std::move(text), .error = std::move(error)};
}

TEST(CollectChatAnswer, FollowsTheItemConvention) {
    // How the producer ends after its items: closed, failed, or left open. With none, only the
    // reader can end the stream.
    enum class End { close, fail, none };
    struct Case {
        const char* name;
        std::vector<ChatChunk> items;
        End end;
        std::vector<std::string> pieces;
        std::vector<uint32_t> queued;
        std::optional<ChatAnswer> answer;
        std::string failure;
    };
    // Every case gives the items, the ending and all four results, so an unexpected callback or a
    // missing answer shows up. The 200 with "refused:full" against the 503 without an error shows
    // that the error text, not the status, decides about failure.
    const Case cases[] = {
        {"pieces, queue positions and the answer",
         {queuedAt(0), queuedAt(2), piece("Hel", "think"), piece("", "more"), piece("lo"), final(200, "{\"a\":1}")},
         End::close,
         {"Hel|think", "|more", "lo|"},
         {0, 2},
         ChatAnswer{200, "{\"a\":1}"},
         ""},
        {"a final 503 is an answer like any other",
         {final(503, "{\"error\":\"busy\"}")},
         End::close,
         {},
         {},
         ChatAnswer{503, "{\"error\":\"busy\"}"},
         ""},
        {"an error fails the chat even at 200",
         {piece("x"), final(200, "{}", "refused:full")},
         End::close,
         {"x|"},
         {},
         std::nullopt,
         "ChatFailure(refused:full)"},
        {"the end without a final item",
         {piece("half")},
         End::close,
         {"half|"},
         {},
         std::nullopt,
         "ChatFailure(connection:stream ended)"},
        {"a failed stream passes its error on",
         {piece("a")},
         End::fail,
         {"a|"},
         {},
         std::nullopt,
         "NativeException(connection:reset)"},
        {"nothing is read after the final item",
         {final(200, "{}"), piece("late")},
         End::none,
         {},
         {},
         ChatAnswer{200, "{}"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamProducer<ChatChunk> producer;
        Stream<ChatChunk> stream = producer.stream();
        // Items and ending are queued before anyone reads, so the stream has to keep them, and the
        // failure must arrive after the items added before it.
        for (const auto& item : c.items) producer.add(item);
        if (c.end == End::close) producer.close();
        if (c.end == End::fail) producer.fail(NativeException(QStringLiteral("connection:reset")));
        Collected collected;
        test::runTask(collect(std::move(stream), &collected));
        EXPECT_EQ(collected.pieces, c.pieces);
        EXPECT_EQ(collected.queued, c.queued);
        EXPECT_EQ(collected.answer, c.answer);
        EXPECT_EQ(collected.failure, c.failure);
        // Means most for the case that ends with none: the test never closes that producer, so
        // only the cancel at the final item can have done it. Without that cancel the sender would
        // go on producing for nobody.
        EXPECT_FALSE(producer.isOpen()) << "the stream was left open";
    }
}

// A connection that records what reached it.
class RecordedConnection final : public DeviceConnection {
public:
    std::string address() override { return "127.0.0.1:18251"; }
    QCoro::Task<ChatAnswer> call(const HostCall& call) override {
        // Copied into strings, because the arguments are views that need not outlive the call.
        calls.push_back(std::string(call.method) + " " + std::string(call.body));
        // A status that nothing else here uses, so the test can tell that the answer came from
        // this connection.
        return answer(ChatAnswer{418, "{\"teapot\":true}"});
    }
    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override {
        chats.push_back(std::string(body) + (stream ? " streamed" : " whole"));
        // The items come from the public producer, which lets the test feed the stream after the
        // channel has returned it.
        return chat.stream();
    }
    QCoro::Task<> close() override {
        ++closes;
        closed = true;
        return done();
    }
    bool isClosed() override { return closed; }
    uint8_t layers() override { return 2; }
    uint32_t rttMs() override { return rtt; }

    std::vector<std::string> calls;
    std::vector<std::string> chats;
    StreamProducer<ChatChunk> chat;
    int closes = 0;
    bool closed = false;
    uint32_t rtt = 7;

private:
    // Takes the value by copy or move, so the coroutine owns it while it runs; a reference could
    // outlive the temporary passed in call().
    static QCoro::Task<ChatAnswer> answer(ChatAnswer value) { co_return value; }
    static QCoro::Task<> done() { co_return; }
};

TEST(NativeHostChannel, ForwardsEveryOperationUnchanged) {
    auto connection = std::make_shared<RecordedConnection>();
    NativeHostChannel channel(connection);
    EXPECT_EQ(channel.connection(), connection);

    const std::string method = "host.info";
    const std::string body = "{}";
    EXPECT_EQ(test::runTask(channel.call({.method = method, .body = body})), (ChatAnswer{418, "{\"teapot\":true}"}));
    EXPECT_EQ(connection->calls, std::vector<std::string>{"host.info {}"});

    Stream<ChatChunk> stream = channel.chatStream("{\"messages\":[]}", true);
    // Recorded before the first item is read, so the request goes to the connection at once and
    // not on the first next().
    EXPECT_EQ(connection->chats, std::vector<std::string>{"{\"messages\":[]} streamed"});
    const std::vector<ChatChunk> items = {piece("a", "b"), queuedAt(1), final(503, "{}")};
    for (const auto& item : items) connection->chat.add(item);
    connection->chat.close();
    // Read straight from the stream, without collectChatAnswer(): queue positions and the final
    // 503 arrive as items, unchanged and in order.
    for (const auto& item : items) EXPECT_EQ(test::runTask(stream.next()), item);
    EXPECT_EQ(test::runTask(stream.next()), std::nullopt);

    // The connection reports a plain number and the channel an optional, so a measured 7 must
    // arrive as a value and not as empty.
    EXPECT_EQ(channel.rttMs(), std::optional<uint32_t>(7));
    EXPECT_FALSE(channel.isClosed());
    connection->closed = true;  // the host closed it: no close() of the channel
    EXPECT_TRUE(channel.isClosed());
    test::runTask(channel.close());
    // The flag was already set, yet close() still reached the connection, and only once.
    EXPECT_EQ(connection->closes, 1);
}

}  // namespace
}  // namespace vorblen
