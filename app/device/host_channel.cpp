#include "app/device/host_channel.h"

#include <utility>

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

ChatFailure::ChatFailure(QString message)
    : m_message(std::move(message)),
      m_text(QStringLiteral("ChatFailure(") + m_message + QLatin1Char(')')),
      m_utf8(m_text.toStdString()) {}

QCoro::Task<ChatAnswer> collectChatAnswer(Stream<ChatChunk> stream, ChatProgress progress) {
    for (;;) {
        std::optional<ChatChunk> item = co_await stream.next();
        if (!item) {
            throw ChatFailure(QString::fromLatin1(kStreamEndedError));
        }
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
