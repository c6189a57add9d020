/*
 * Answers a fixed set of host calls with constants and passes chats to the forwarder. Each chat
 * gets its own producer, and a detached coroutine fills and closes it while the caller reads the
 * stream.
 */
#include "app/phone/phone_local_channel.h"

#include <nlohmann/json.hpp>

#include "app/core/async/detach.h"
#include "app/phone/forwarded_chat.h"

namespace vorblen {

namespace {

using Json = nlohmann::ordered_json;

QCoro::Task<> chatWithPhone(StreamProducer<ChatChunk> producer, DeviceChatForwarder forwarder, QString body,
                            bool live) {
    auto forwarding = runForwardedChat(producer, std::move(forwarder), std::nullopt, std::move(body), live, {});
    co_await std::move(forwarding);
    // runForwardedChat turns its failures into a final item, so control gets here after a failed
    // forward too and the reader sees the end.
    producer.close();
}

}  // namespace

PhoneLocalChannel::PhoneLocalChannel(std::shared_ptr<PhoneEngine> engine, DeviceChatForwarder forwarder)
    : m_engine(std::move(engine)), m_forwarder(std::move(forwarder)) {}

// Nothing in the body suspends, so the `call` reference is not used after the caller's object
// could be gone.
QCoro::Task<ChatAnswer> PhoneLocalChannel::call(const HostCall& call) {
    const std::string method(call.method);
    if (method == "host.info") co_return jsonAnswer(200, Json{{"running", false}, {"vision", false}});
    if (method == "prompts.list") co_return jsonAnswer(200, Json{{"prompts", Json::array()}});
    if (method == "skills.list") co_return jsonAnswer(200, Json{{"skills", Json::array()}});
    co_return jsonAnswer(404, Json{{"error", {{"type", "not_available"}, {"message", "Not available on this phone"}}}});
}

Stream<ChatChunk> PhoneLocalChannel::chatStream(std::string_view body, bool stream) {
    StreamProducer<ChatChunk> producer;
    Stream<ChatChunk> chat = producer.stream();
    // The body is copied into a QString first: the detached chat may outlive the buffer behind the
    // view.
    detach(chatWithPhone(producer, m_forwarder, QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())),
                         stream),
           QStringLiteral("phone chat"));
    return chat;
}

QCoro::Task<> PhoneLocalChannel::close() {
    m_closed = true;
    co_return;
}

}  // namespace vorblen
