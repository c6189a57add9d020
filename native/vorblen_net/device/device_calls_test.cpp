// Calls and chats over a session with a scripted host that answers each request by the script
// its body names: what the device makes of every answer, and that each request is sealed on a
// stream of its own.
#include "vorblen_net/device/device_calls.h"

#include <future>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "vorblen_net/device/testing/scripted_host.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/testing/quic_testing.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using namespace test;
using test::run;

using Answers = std::vector<HostMessage>;

// What the host saw of one request.
struct Seen {
    DeviceMessage message;
    // Copied from the request's channel; the test of concurrent calls compares these to tell the
    // streams apart.
    uint64_t stream_id = 0;
};

// A host that completes the kem, then answers each request with the answers filed under its body
// (a call's method), and remembers the requests.
class AnsweringHost {
public:
    // The handler keeps its own reference to the state, but reads host_ through this, and only
    // once a connection arrives, when host_ is fully built. For that reason an AnsweringHost must
    // stay where it was constructed.
    explicit AnsweringHost(std::map<std::string, Answers> answers)
        : state_(std::make_shared<State>()), host_([state = state_, this](quic::Connection connection) {
              return serve(state, host_.public_key(), connection);
          }) {
        // Set without the lock: the only dial in this class is in connect(), which can't run
        // before the constructor is done.
        state_->answers = std::move(answers);
    }

    std::shared_ptr<const DeviceSession> connect() {
        return run(connect_device(host_.address(), device_, host_.public_key(), {}));
    }
    // Hands out a copy made under the lock, so a test can walk the list while answer coroutines
    // still append to it.
    std::vector<Seen> seen() const {
        std::lock_guard lock(state_->mutex);
        return state_->seen;
    }
    const IdentityKey& device() const { return device_; }

private:
    // Shared rather than owned by the host, because the answer coroutines run detached and may
    // still hold it when the AnsweringHost goes.
    struct State {
        std::map<std::string, Answers> answers;
        std::mutex mutex;
        std::vector<Seen> seen;
        crypto::Ed25519PublicKey device_key{};
    };

    // Picks the script by the chat's body or the call's method, sends its messages in order and
    // ends the stream. The request is recorded before the first message goes out, so a test that
    // has its answer also finds the request in seen().
    static asio::awaitable<void> answer(std::shared_ptr<State> state, SealedRequest request) {
        std::string key;
        if (const auto* chat = std::get_if<DeviceMessage::Chat>(&request.message.value)) key = chat->body;
        if (const auto* call = std::get_if<DeviceMessage::Call>(&request.message.value)) key = call->method;
        // Copied out so that the lock is released before the first co_await; a lock held across a
        // suspension could be released on another thread.
        Answers answers;
        {
            std::lock_guard lock(state->mutex);
            state->seen.push_back({request.message, request.channel.stream_id});
            // A key without a script gets an empty list here, so the stream ends with no message
            // at all. The chat "not streamed" below runs that way.
            answers = state->answers[key];
        }
        for (const auto& message : answers) co_await send_host_message(request.channel, request.stream, message);
        co_await request.stream.finish();
    }

    // Does the kem once per connection, then reads requests in a loop that has no exit of its own:
    // it ends when an awaited call throws.
    static asio::awaitable<void> serve(std::shared_ptr<State> state, crypto::Ed25519PublicKey host_key,
                                       quic::Connection connection) {
        // The device key comes from the TLS handshake, as the real host reads it.
        const auto device_key = connection.peer_public_key().value();
        auto keys = co_await serve_kem(connection, host_key, device_key, std::nullopt);
        for (;;) {
            SealedRequest request = co_await read_request(connection, keys);
            // Spawned instead of awaited, so the loop is back at reading while an answer is still
            // being sent. Two calls can then be open at once.
            asio::co_spawn(net_runtime().context(), answer(state, std::move(request)), asio::detached);
        }
    }

    IdentityKey device_ = new_device_identity();
    // Must stay declared before host_: the handler given to host_ copies this pointer during
    // construction. Destruction runs the other way round, so host_ goes while the state is still
    // there.
    std::shared_ptr<State> state_;
    ScriptedHost host_;
};

// Collects a chat's items; done once the sink was released after the last one.
struct ChatRecord {
    std::mutex mutex;
    std::vector<ChatChunk> items;
    // Fulfilled by the destructor of ReleaseSignal, not by the sink itself.
    std::promise<void> released;
};

// Turns the release of the sink into an event. The sink captures a shared pointer to this, so the
// destructor runs when the last copy of the sink is gone. A promise can be fulfilled only once, so
// there must be one signal per record.
struct ReleaseSignal {
    std::shared_ptr<ChatRecord> record;
    ~ReleaseSignal() { record->released.set_value(); }
};

// Runs one chat to its end and returns the items in the order they arrived. It waits for the
// release of the sink rather than for an item with done set, so an item delivered after the last
// one would show up in the result too.
std::vector<ChatChunk> chat(const std::shared_ptr<const DeviceSession>& session, std::string body, bool stream) {
    auto record = std::make_shared<ChatRecord>();
    auto released = record->released.get_future();
    // Built in place. A temporary copied into the shared pointer would fulfil the promise when it
    // died, long before the chat ended.
    std::shared_ptr<ReleaseSignal> signal(new ReleaseSignal{record});
    start_chat_stream(session, std::move(body), stream, [record, signal](ChatChunk item) {
        std::lock_guard lock(record->mutex);
        record->items.push_back(std::move(item));
        return true;
    });
    // Drops this function's own reference. With it still held the destructor could not run, and
    // the wait below would take its full 30 seconds.
    signal.reset();
    // EXPECT, since a gtest ASSERT returns without a value and this function must return one.
    // After a timeout the caller gets the items collected so far.
    EXPECT_EQ(released.wait_for(30s), std::future_status::ready);
    std::lock_guard lock(record->mutex);
    return record->items;
}

ChatChunk item(std::string content, std::string reasoning = {}) {
    ChatChunk chunk;
    chunk.content = std::move(content);
    chunk.reasoning = std::move(reasoning);
    return chunk;
}

ChatChunk queued_item(uint32_t position) {
    ChatChunk chunk;
    chunk.queue_position = position;
    return chunk;
}

ChatChunk last_item(uint16_t status, std::string text) {
    ChatChunk chunk;
    chunk.done = true;
    chunk.status = status;
    chunk.text = std::move(text);
    return chunk;
}

ChatChunk error_item(std::string error) {
    ChatChunk chunk;
    chunk.done = true;
    chunk.error = std::move(error);
    return chunk;
}

HostMessage partial(std::string content, std::string reasoning = {}) {
    return {HostMessage::Partial{std::move(content), std::move(reasoning)}};
}
HostMessage queued(uint32_t position) {
    return {HostMessage::Queued{position}};
}
HostMessage final_chat(uint16_t status, std::string body) {
    return {HostMessage::Chat{status, std::move(body)}};
}
HostMessage refused(RefuseReason reason) {
    return {HostMessage::Refused{reason}};
}

// Each case runs as one chat whose body is the case's name, which is also the key of its script.
// The names must therefore differ, or a later script would replace an earlier one.
TEST(DeviceChat, EachHostMessageBecomesOneItem) {
    struct Case {
        const char* name;
        Answers answers;
        std::vector<ChatChunk> items;  // the last one's error only as the start of the text
    };
    const std::vector<Case> cases = {
        {"only the answer", {final_chat(200, "{\"a\":1}")}, {last_item(200, "{\"a\":1}")}},
        {"queued, partials, answer",
         {queued(2), queued(1), partial("He"), partial("llo", "think"), partial("!"), final_chat(200, "done")},
         {queued_item(2), queued_item(1), item("He"), item("llo", "think"), item("!"), last_item(200, "done")}},
        {"refused", {refused(RefuseReason::Full)}, {error_item("refused:full")}},
        {"a call's answer to a chat",
         {partial("x"), {HostMessage::CallReply{200, "{}"}}},
         {item("x"), error_item("protocol:")}},
        {"the stream ends before the answer", {partial("x")}, {item("x"), error_item("connection:")}},
    };
    std::map<std::string, Answers> answers;
    for (const auto& c : cases) answers[c.name] = c.answers;
    AnsweringHost host(answers);
    const auto session = host.connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatChunk> items = chat(session, c.name, true);
        // Stops the test on a wrong count, as back() on an empty vector below would be undefined.
        ASSERT_EQ(items.size(), c.items.size());
        ChatChunk last = items.back();
        const ChatChunk& expected_last = c.items.back();
        // rfind with position 0 matches only at the start, so "protocol:" accepts that area with
        // whatever detail follows. The error is then overwritten with the expected text, which
        // lets the comparison of the whole vectors cover the remaining fields.
        EXPECT_EQ(last.error.rfind(expected_last.error, 0), 0u) << last.error;
        last.error = expected_last.error;
        items.back() = last;
        EXPECT_EQ(items, c.items);
    }
    // Every chat asked to be queued; stream is the caller's flag.
    for (const auto& seen : host.seen()) {
        const auto* message = std::get_if<DeviceMessage::Chat>(&seen.message.value);
        ASSERT_TRUE(message);
        EXPECT_TRUE(message->queue);
        EXPECT_TRUE(message->stream);
    }
    // Sent after the loop above, which expects the stream flag in each chat seen so far.
    chat(session, "not streamed", false);
    const auto last = host.seen().back();
    EXPECT_FALSE(std::get<DeviceMessage::Chat>(last.message.value).stream);
    run(device_close(session));
}

// Calls are made one after another, each under its own method name. A reply with status 404 is
// still an answer and not an error; the other kinds of message make the call throw.
TEST(DeviceCall, OnlyACallReplyAnswersACall) {
    struct Case {
        const char* method;
        Answers answers;
        // Empty where the call has to throw: the local answer then keeps its initial empty value.
        std::optional<ChatAnswer> answer;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"status not judged", {{HostMessage::CallReply{404, "{}"}}}, ChatAnswer{404, "{}"}, nullptr},
        {"partial", {partial("x")}, std::nullopt, "protocol:"},
        {"queued", {queued(1)}, std::nullopt, "protocol:"},
        {"refused", {refused(RefuseReason::Unavailable)}, std::nullopt, "refused:unavailable"},
    };
    std::map<std::string, Answers> answers;
    for (const auto& c : cases) answers[c.method] = c.answers;
    AnsweringHost host(answers);
    const auto session = host.connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::string error;
        std::optional<ChatAnswer> answer;
        try {
            answer = run(device_call(session, c.method, "{\"q\":1}"));
        } catch (const NetError& e) {
            error = e.text();
        }
        EXPECT_EQ(answer, c.answer);
        if (c.error) {
            // Compared in full, unlike the chat errors above, so "protocol:" here means an error
            // without any detail.
            EXPECT_EQ(error, c.error);
        }
    }
    const auto seen = host.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(std::get<DeviceMessage::Call>(seen[0].message.value).body, "{\"q\":1}");
    run(device_close(session));
}

// Starts both calls and waits for both. The tuple follows the order of the operands, not the order
// in which the replies come, so "a" is always first.
asio::awaitable<std::tuple<ChatAnswer, ChatAnswer>> two_calls(std::shared_ptr<const DeviceSession> session) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (device_call(session, "a", "1") && device_call(session, "b", "2"));
}

// The two replies differ in status and body, so answers that reached the wrong call would be
// noticed.
TEST(DeviceCall, ConcurrentCallsEachTakeTheirOwnStream) {
    AnsweringHost host({{"a", {{HostMessage::CallReply{200, "A"}}}}, {"b", {{HostMessage::CallReply{201, "B"}}}}});
    const auto session = host.connect();
    const auto [a, b] = run(two_calls(session));
    EXPECT_EQ(a, (ChatAnswer{200, "A"}));
    EXPECT_EQ(b, (ChatAnswer{201, "B"}));
    // The host opened each request with a fresh channel (counter 0) under the stream's own id.
    const auto seen = host.seen();
    ASSERT_EQ(seen.size(), 2u);
    // Only inequality is checked, since either request may be recorded first.
    EXPECT_NE(seen[0].stream_id, seen[1].stream_id);
    run(device_close(session));
}

// The same failure reaches the caller in two ways: a call throws it, while a chat delivers it as
// its single item with done set.
TEST(DeviceCall, AfterCloseRequestsFailWithAConnectionError) {
    AnsweringHost host({});
    const auto session = host.connect();
    run(device_close(session));
    std::string error;
    try {
        run(device_call(session, "a", "1"));
    } catch (const NetError& e) {
        error = e.text();
    }
    EXPECT_EQ(error.rfind("connection:", 0), 0u) << error;
    const auto items = chat(session, "x", true);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].done);
    EXPECT_EQ(items[0].error.rfind("connection:", 0), 0u) << items[0].error;
}

}  // namespace
}  // namespace vorblen::net
