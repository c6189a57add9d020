/*
 * Runs one forwarded chat and reports it as stream items, turning its outcome, good or bad, into
 * one last item. The live sink and the final item write through copies of the same producer, so
 * the reader gets deltas and answer from one stream. The producer is still open when the task
 * ends; closing it is the caller's step.
 */
#include "app/phone/forwarded_chat.h"

#include "app/core/errors.h"

namespace vorblen {

ChatChunk finalChunk(int status, const QString& text, const QString& error) {
    ChatChunk chunk;
    chunk.done = true;
    chunk.status = static_cast<uint16_t>(status);
    chunk.text = text.toStdString();
    chunk.error = error.toStdString();
    return chunk;
}

ChatAnswer jsonAnswer(uint16_t status, const nlohmann::ordered_json& body) {
    return ChatAnswer{.status = status, .text = body.dump()};
}

QCoro::Task<> runForwardedChat(StreamProducer<ChatChunk> producer, DeviceChatForwarder forwarder,
                               std::optional<EngineSession> session, QString body, bool live,
                               StreamingForwardOptions options) {
    try {
        ChatDeltaSink onDelta;
        if (live) {
            onDelta = [producer](const QString& content, const QString& reasoning) {
                ChatChunk chunk;
                chunk.content = content.toStdString();
                chunk.reasoning = reasoning.toStdString();
                producer.add(std::move(chunk));
            };
        }
        auto forwarding = forwarder(std::move(session), std::move(body), std::move(onDelta), 0, std::move(options));
        const HostAnswer answer = co_await std::move(forwarding);
        producer.add(finalChunk(answer.status, answer.body));
    } catch (...) {
        // The forwarder call itself is inside the try, so a failure before the first await also
        // ends as an item with status 0.
        producer.add(finalChunk(0, QString(), errorText(std::current_exception())));
    }
}

}  // namespace vorblen
