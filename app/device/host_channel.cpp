/*
 * Passes host calls and chats on to a DeviceConnection, and reads a chat's item stream down to one
 * answer. collectChatAnswer() takes items one at a time, reports them through the callbacks and
 * leaves by an answer or an exception, while CancelHook links the caller's cancel to the stream
 * for that time.
 */
#include "app/device/host_channel.h"

#include <utility>

#include "app/core/errors.h"

namespace vorblen {

NativeHostChannel::NativeHostChannel(std::shared_ptr<DeviceConnection> connection)
    : m_connection(std::move(connection)) {}

QCoro::Task<ChatAnswer> NativeHostChannel::call(const HostCall& call) {
    return m_connection->call(call);
}

Stream<ChatChunk> NativeHostChannel::chatStream(std::string_view body, bool stream) {
    return m_connection->chatStream(body, stream);
}

QCoro::Task<> NativeHostChannel::close() {
    return m_connection->close();
}

bool NativeHostChannel::isClosed() {
    return m_connection->isClosed();
}

std::optional<uint32_t> NativeHostChannel::rttMs() {
    return m_connection->rttMs();
}

// The initialisers build on each other, so the members must stay declared in this order. what()
// points into m_utf8 and is valid as long as the exception is.
ChatFailure::ChatFailure(QString message)
    : m_message(std::move(message)),
      m_text(QStringLiteral("ChatFailure(") + m_message + QLatin1Char(')')),
      m_utf8(m_text.toStdString()) {}

namespace {

// Takes the cancel's callback back when the reading ends, however it ends.
class CancelHook {
public:
    CancelHook(std::shared_ptr<ForwardCancel> cancel, Stream<ChatChunk>& stream) : m_cancel(std::move(cancel)) {
        // Holds the stream by reference, so the hook must be destroyed before the stream;
        // collectChatAnswer() ensures this by having the stream as a parameter and the hook as a
        // local.
        if (m_cancel) m_cancel->setOnCancel([&stream] { stream.cancel(); });
    }
    ~CancelHook() {
        if (m_cancel) m_cancel->setOnCancel(nullptr);
    }
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;
    bool cancelled() const { return m_cancel && m_cancel->isCancelled(); }

private:
    std::shared_ptr<ForwardCancel> m_cancel;
};

}  // namespace

QCoro::Task<ChatAnswer> collectChatAnswer(Stream<ChatChunk> stream, ChatProgress progress) {
    const CancelHook hook(progress.cancel, stream);
    for (;;) {
        if (hook.cancelled()) throw StateError(QString::fromLatin1(kChatCancelledError));
        std::optional<ChatChunk> item = co_await stream.next();
        // Checked before the empty item: a cancel during the wait may end the stream, which would
        // otherwise be reported as a ChatFailure.
        if (hook.cancelled()) throw StateError(QString::fromLatin1(kChatCancelledError));
        if (!item) {
            throw ChatFailure(QString::fromLatin1(kStreamEndedError));
        }
        if (progress.onItem) progress.onItem(*item);
        if (item->done) {
            stream.cancel();  // the end of the stream, still to come, is not needed
            if (!item->error.empty()) {
                throw ChatFailure(QString::fromStdString(item->error));
            }
            co_return ChatAnswer{item->status, std::move(item->text)};
        }
        if ((!item->content.empty() || !item->reasoning.empty()) && progress.onPieces) {
            progress.onPieces(item->content, item->reasoning);
        }
        if (item->queued && progress.onQueued) {
            progress.onQueued(*item->queued);
        }
    }
}

}  // namespace vorblen
