/*
 * Answers a few host calls from the API source's state and runs each chat as a detached task that
 * feeds a stream. The task checks the server's address, builds a client limited to the checked
 * addresses, and hands it to the forwarder. Refusals and exceptions reach the reader as a final
 * chunk, after which the stream is closed.
 */
#include "app/phone/api_channel.h"

#include <QHostAddress>
#include <QUrl>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/core/async/detach.h"
#include "app/core/http_client.h"
#include "app/phone/forwarded_chat.h"

namespace vorblen {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::milliseconds kApiConnectTimeout{10'000};

QCoro::Task<> chatWithSource(StreamProducer<ChatChunk> producer, std::optional<EngineSession> session, ApiLookup lookup,
                             DeviceChatForwarder forwarder, QString body, bool live) {
    // Declared outside the try so that the reset below also runs after an exception.
    std::unique_ptr<HttpClient> client;
    try {
        QList<QHostAddress> pinned;
        // With no session there is no address to check; the forwarding still runs and receives the
        // empty session.
        if (session) {
            const QUrl url(session->baseUrl(), QUrl::StrictMode);
            auto checking = localApiAddresses(url, std::move(lookup));
            const auto addresses = co_await std::move(checking);
            if (!addresses) {
                const Json refusal = {
                    {"error", {{"type", "not_local"}, {"message", "The API address is not on the local network"}}}};
                // The refusal goes out before a client exists, so no connection is opened.
                producer.add(finalChunk(403, QString::fromStdString(refusal.dump())));
                producer.close();
                co_return;
            }
            if (QHostAddress(url.host()).isNull()) pinned = *addresses;
        }
        client = std::make_unique<HttpClient>(
            HttpClientOptions{.connectTimeout = kApiConnectTimeout, .caFile = {}, .pinnedAddresses = pinned});
        StreamingForwardOptions options;
        // A borrowed pointer: the client has to live until the forwarding has been awaited.
        options.client = client.get();
        auto forwarding = runForwardedChat(producer, std::move(forwarder), std::move(session), std::move(body), live,
                                           std::move(options));
        co_await std::move(forwarding);
    } catch (...) {
        // Status 0 with an error text marks a failure that has no HTTP answer of its own.
        producer.add(finalChunk(0, QString(), errorText(std::current_exception())));
    }
    client.reset();  // closes every connection at once
    producer.close();
}

}  // namespace

ApiChannel::ApiChannel(std::shared_ptr<ApiSourceController> source, ApiLookup lookup, DeviceChatForwarder forwarder)
    : m_source(std::move(source)), m_lookup(std::move(lookup)), m_forwarder(std::move(forwarder)) {}

QCoro::Task<ChatAnswer> ApiChannel::call(const HostCall& call) {
    const std::string method(call.method);
    if (method == "host.info") {
        const ApiSourceState& state = m_source->state();
        Json info = Json::object();
        info["running"] = state.ready();
        const QString model = state.model();
        // Without a model both keys are left out rather than sent empty.
        if (!model.isEmpty()) {
            info["model"] = model.toStdString();
            info["model_id"] = model.toStdString();
        }
        info["vision"] = state.settings ? state.settings->vision : false;
        co_return jsonAnswer(200, info);
    }
    if (method == "prompts.list") co_return jsonAnswer(200, Json{{"prompts", Json::array()}});
    if (method == "skills.list") co_return jsonAnswer(200, Json{{"skills", Json::array()}});
    co_return jsonAnswer(404,
                         Json{{"error", {{"type", "not_available"}, {"message", "Not available for this source"}}}});
}

Stream<ChatChunk> ApiChannel::chatStream(std::string_view body, bool stream) {
    StreamProducer<ChatChunk> producer;
    Stream<ChatChunk> chat = producer.stream();
    // The session is taken now, so later changes to the source do not alter a running chat. The
    // body is copied because the task may outlive the view.
    detach(chatWithSource(producer, m_source->session(), m_lookup, m_forwarder,
                          QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())), stream),
           QStringLiteral("API source chat"));
    return chat;
}

QCoro::Task<> ApiChannel::close() {
    // Sets the flag alone; a chat already started holds its own session and producer and runs on.
    m_closed = true;
    co_return;
}

}  // namespace vorblen
