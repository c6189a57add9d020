/*
 * Answers host calls and chats for a caller in the same process by calling the LanController
 * directly. Both ways in copy the borrowed text first and pass it to a coroutine that holds a
 * QPointer, so a controller already gone gives a StateError. A plain call returns one status and
 * body or throws, while a chat reports everything through a stream, failures included.
 */
#include "app/host/lan/local_host_channel.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/host/lan/host_calls.h"
#include "app/host/lan/lan_controller.h"

namespace vorblen {

namespace {

QCoro::Task<HostAnswer> callOf(QPointer<LanController> lan, QString method, QString body, HostCalls::Caller caller) {
    if (!lan) throw StateError(QStringLiteral("LAN controller is gone"));
    auto answering = lan->hostCalls().answer(std::move(method), std::move(body), std::move(caller));
    co_return co_await std::move(answering);
}

QCoro::Task<> runLocalChat(QPointer<LanController> lan, StreamProducer<ChatChunk> producer, QString body, bool stream,
                           HostCalls::Caller caller) {
    std::optional<HostAnswer> answer;
    QString failure;
    try {
        if (!lan) throw StateError(QStringLiteral("LAN controller is gone"));
        // The queue position is raised to at least 0 before the cast, as -1 would turn into a huge
        // unsigned number.
        LanController::QueueListener onQueued = [producer](int position) {
            producer.add(ChatChunk{.queued = static_cast<uint32_t>(std::max(position, 0))});
        };
        ChatDeltaSink onDelta;
        // Without streaming the sink stays empty, and the text arrives only in the body of the
        // last chunk.
        if (stream) {
            onDelta = [producer](const QString& content, const QString& reasoning) {
                producer.add(ChatChunk{.content = content.toStdString(), .reasoning = reasoning.toStdString()});
            };
        }
        auto handling =
            lan->handleChat(caller.key, std::move(body), std::move(onQueued), caller.slot, std::move(onDelta));
        answer = co_await std::move(handling);
    } catch (const std::exception& error) {
        failure = errorText(error);
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    // An answer is missing only when an exception was caught, so the reader gets one done chunk
    // either way, before the stream closes. The status is clamped to fit 16 bits: 70000 would
    // become 65535.
    if (answer) {
        producer.add(ChatChunk{.done = true,
                               .status = static_cast<uint16_t>(std::clamp(answer->status, 0, 65535)),
                               .text = answer->body.toStdString()});
    } else {
        producer.add(ChatChunk{.done = true, .error = failure.toStdString()});
    }
    producer.close();
}

}  // namespace

LocalHostChannel::LocalHostChannel(LanController* lan, QString callerName)
    : m_lan(lan), m_caller(HostCalls::Caller::host(std::move(callerName))) {}

QCoro::Task<ChatAnswer> LocalHostChannel::call(const HostCall& call) {
    // The call's texts are views: copied before anything waits.
    auto answering = callOf(m_lan, QString::fromUtf8(call.method.data(), static_cast<qsizetype>(call.method.size())),
                            QString::fromUtf8(call.body.data(), static_cast<qsizetype>(call.body.size())), m_caller);
    const HostAnswer answer = co_await std::move(answering);
    co_return ChatAnswer{static_cast<uint16_t>(std::clamp(answer.status, 0, 65535)), answer.body.toStdString()};
}

Stream<ChatChunk> LocalHostChannel::chatStream(std::string_view body, bool stream) {
    StreamProducer<ChatChunk> producer;
    // The stream is taken before the chat starts. Nobody awaits the detached chat, so its outcome
    // reaches the caller only through these chunks.
    Stream<ChatChunk> chunks = producer.stream();
    detach(runLocalChat(m_lan, producer, QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())), stream,
                        m_caller),
           QStringLiteral("LocalHostChannel.chat"));
    return chunks;
}

QCoro::Task<> LocalHostChannel::close() {
    m_closed = true;
    co_return;
}

}  // namespace vorblen
