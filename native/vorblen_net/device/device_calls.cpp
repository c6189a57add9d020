/*
 * Sends each request on a stream of its own over an open session and turns the host's messages
 * into an answer or chat items. A call waits for a single message and throws on a refusal or an
 * unexpected type. A chat loops: chat_item_of passes partials and queue positions to the sink and
 * returns a value only for a message that ends the chat. Chat failures reach the sink as a last
 * item with error text, since nobody awaits the detached task.
 */
#include "vorblen_net/device/device_calls.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "vorblen_net/channel/stream_channel.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

NetError refusal(RefuseReason reason) {
    return NetError("refused", std::string(refuse_reason_name(reason)));
}

ChatChunk error_chunk(std::string error) {
    ChatChunk last;
    last.done = true;
    last.error = std::move(error);
    return last;
}

// The message ends the chat: its last item, or nothing for a message that keeps it going.
std::optional<ChatChunk> chat_item_of(const HostMessage& message, const ChatChunkSink& sink) {
    if (const auto* partial = std::get_if<HostMessage::Partial>(&message.value)) {
        ChatChunk item;
        item.content = partial->content;
        item.reasoning = partial->reasoning;
        sink(std::move(item));
        return std::nullopt;
    }
    if (const auto* queued = std::get_if<HostMessage::Queued>(&message.value)) {
        ChatChunk item;
        item.queue_position = queued->position;
        sink(std::move(item));
        return std::nullopt;
    }
    if (const auto* chat = std::get_if<HostMessage::Chat>(&message.value)) {
        ChatChunk last;
        last.done = true;
        last.status = chat->status;
        last.text = chat->body;
        return last;
    }
    if (const auto* refused = std::get_if<HostMessage::Refused>(&message.value)) {
        return error_chunk(refusal(refused->reason).text());
    }
    // Any other message type, such as a call reply, ends the chat as an error.
    return error_chunk(NetError("protocol").text());
}

}  // namespace

asio::awaitable<ChatAnswer> device_call(std::shared_ptr<const DeviceSession> session, std::string method,
                                        std::string body) {
    const DeviceMessage call{DeviceMessage::Call{std::move(method), std::move(body)}};
    ChannelStream opened = co_await channel_send(session->connection, session->keys, call);
    const HostMessage answer = co_await channel_recv(opened.channel, opened.stream, kDeviceAnswerMaxPayload);
    if (const auto* reply = std::get_if<HostMessage::CallReply>(&answer.value)) {
        co_return ChatAnswer{reply->status, reply->body};
    }
    if (const auto* refused = std::get_if<HostMessage::Refused>(&answer.value)) throw refusal(refused->reason);
    throw NetError("protocol");
}

asio::awaitable<void> chat_stream_task(std::shared_ptr<const DeviceSession> session, std::string body, bool stream,
                                       ChatChunkSink sink) {
    // Stays empty while partials and queue positions come in; the first value it gets ends the
    // loop.
    std::optional<ChatChunk> last;
    try {
        const DeviceMessage chat{DeviceMessage::Chat{std::move(body), stream, true}};
        ChannelStream opened = co_await channel_send(session->connection, session->keys, chat);
        while (!last) {
            const HostMessage message = co_await channel_recv(opened.channel, opened.stream, kDeviceAnswerMaxPayload);
            last = chat_item_of(message, sink);
        }
    } catch (const NetError& error) {
        last = error_chunk(error.text());
    } catch (const std::exception& error) {
        // Other exceptions, including one the sink throws from inside the loop, are reported as
        // "internal".
        last = error_chunk(NetError("internal", error.what()).text());
    }
    sink(std::move(*last));
    // Drops the callback and what it holds now, not when the coroutine's parameters are destroyed.
    sink = nullptr;
}

void start_chat_stream(std::shared_ptr<const DeviceSession> session, std::string body, bool stream,
                       ChatChunkSink sink) {
    // The coroutine takes its arguments by value, so it owns session, body and sink after this
    // function returns.
    asio::co_spawn(net_runtime().context(),
                   chat_stream_task(std::move(session), std::move(body), stream, std::move(sink)), asio::detached);
}

}  // namespace vorblen::net
