// Requests of a device over an open session: a call (a named method with a body, answered once)
// and a chat (answered by a stream of items). Each request takes a QUIC stream of its own: one
// sealed frame out with the sending side finished, then the host's messages back on the same
// stream. Any number may run at once on one session; each owns its stream and its counters, the
// session is only read.
//
// No time limit of its own: a request ends with its answer, an error of its stream, or the end
// of the connection (whose idle timeout ends one whose host has gone). There is no cancel: a
// chat ends early only when the connection closes. Coroutines run on the "vorblen-net" runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vorblen_net/device/device_connection.h"

namespace vorblen::net {

// The answer to a call; the status is not judged here.
struct ChatAnswer {
    uint16_t status = 0;
    std::string body;
    bool operator==(const ChatAnswer&) const = default;
};

// One item of a chat stream. Only the last has done set; it carries either the host's final
// status and text or, with status 0, the error text.
struct ChatChunk {
    bool done = false;
    std::string content;
    std::string reasoning;
    std::optional<uint32_t> queue_position;
    uint16_t status = 0;
    std::string text;
    std::string error;
    bool operator==(const ChatChunk&) const = default;
};

// Receives each item as it comes; its answer (whether the post failed) is not looked at. It is
// released right after the last item, which ends the application's stream.
using ChatChunkSink = std::function<bool(ChatChunk)>;

// NetError("refused", reason) when the host refuses; "protocol" for any answer but call_reply;
// the stream's and the channel's errors otherwise.
asio::awaitable<ChatAnswer> device_call(std::shared_ptr<const DeviceSession> session, std::string method,
                                        std::string body);

// The chat with "queue" always asked for: one item per partial and queued message, then the last
// item. Never throws: every failure becomes the last item's error text.
asio::awaitable<void> chat_stream_task(std::shared_ptr<const DeviceSession> session, std::string body, bool stream,
                                       ChatChunkSink sink);

// Starts chat_stream_task on the "vorblen-net" runtime and returns at once.
void start_chat_stream(std::shared_ptr<const DeviceSession> session, std::string body, bool stream, ChatChunkSink sink);

}  // namespace vorblen::net
