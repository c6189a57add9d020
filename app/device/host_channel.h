// What a chat controller talks to: a host call (a method and a JSON body, answered by a status
// and a JSON body) and a streamed chat (an OpenAI-style body, answered by ChatChunk items), plus
// closing and a closed flag. NativeHostChannel is the one over a DeviceConnection to a paired
// host; other channels (the host's own serving, an external API, the phone's engine) implement
// the same interface and produce items by the same convention: deltas and queue positions, one
// final item, then the end.
//
// Arguments are views: an implementation copies what it needs beyond its first suspension.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/native_types.h"
#include "app/bridge/net.h"
#include "app/core/async/stream.h"
#include "app/core/device_proxy_link.h"

namespace vorblen {

class HostChannel {
public:
    virtual ~HostChannel() = default;

    virtual QCoro::Task<ChatAnswer> call(const HostCall& call) = 0;
    // Returned at once; `stream` asks for live content and reasoning pieces.
    virtual Stream<ChatChunk> chatStream(std::string_view body, bool stream) = 0;
    virtual QCoro::Task<> close() = 0;
    virtual bool isClosed() = 0;
    // The link's round-trip time; only a channel over a real link measures one.
    virtual std::optional<uint32_t> rttMs() { return std::nullopt; }
};

// Forwards every operation unchanged to its connection: no buffering, reordering or translation,
// and no closed flag of its own (a connection the host closed reads closed without close()).
class NativeHostChannel final : public HostChannel {
public:
    explicit NativeHostChannel(std::shared_ptr<DeviceConnection> connection);

    // For the connected address and the number of layers, while the channel is open.
    const std::shared_ptr<DeviceConnection>& connection() const { return m_connection; }

    QCoro::Task<ChatAnswer> call(const HostCall& call) override;
    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override;
    QCoro::Task<> close() override;
    bool isClosed() override;
    std::optional<uint32_t> rttMs() override;

private:
    std::shared_ptr<DeviceConnection> m_connection;
};

// A chat that ended without an answer: the final item's error, or "connection:stream ended"
// when the stream ended without a final item.
class ChatFailure : public std::exception {
public:
    explicit ChatFailure(QString message);
    const QString& message() const { return m_message; }
    // "ChatFailure(" the text ")".
    QString text() const { return m_text; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    QString m_text;
    std::string m_utf8;
};

inline constexpr char kStreamEndedError[] = "connection:stream ended";

struct ChatProgress {
    std::function<void(const std::string& content, const std::string& reasoning)> onPieces;
    std::function<void(uint32_t position)> onQueued;
    // Every item read, the final one included, before the callbacks above.
    std::function<void(const ChatChunk& item)> onItem;
    // Cancelling stops the reading at once: the rest of the stream is dropped.
    std::shared_ptr<ForwardCancel> cancel;
};

inline constexpr char kChatCancelledError[] = "chat cancelled";

// Reads a chat to its final item: pieces and queue positions go to the callbacks as they come
// (any may be empty), the final item gives the answer, whatever its status. A final item
// with a non-empty error throws ChatFailure even at status 200; so does an end without a final
// item. An error of the stream itself is thrown as it is; a cancel, StateError "chat cancelled".
// Stops reading at the final item and cancels the rest. Pass the stream as a named local (GCC 12
// and co_await: app/core/async/completer.h).
QCoro::Task<ChatAnswer> collectChatAnswer(Stream<ChatChunk> stream, ChatProgress progress);

}  // namespace vorblen
