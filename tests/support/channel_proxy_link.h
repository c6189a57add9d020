// The device proxy's link over a host channel, as the device chat controller forwards: one chat
// per request (pieces to the receiver when there is one), the final status and body back, a
// broken chat as 502 {"error":{"message":"Vorblen host: ...","type":"vorblen_error"}}, and the
// shared prompts from the host call "prompts.list". A cancel cancels the chat's stream, so the
// forward ends at once. Over a ScriptedHostChannel or a NativeHostChannel to a real host.
// Records each forwarded body. Main thread only.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/device_proxy_link.h"
#include "app/device/host_channel.h"

namespace vorblen::test {

class ChannelProxyLink final : public DeviceProxyLink {
public:
    ChannelProxyLink(std::shared_ptr<HostChannel> channel, bool liveText)
        : m_channel(std::move(channel)), m_liveText(liveText) {}

    void setLiveText(bool on) { m_liveText = on; }
    int forwards() const { return m_forwards; }
    // Forwards not yet ended, and those that a cancel ended before the host's final item.
    int running() const { return m_running; }
    int cancelled() const { return m_cancelled; }
    const std::vector<std::string>& bodies() const { return m_bodies; }

    QCoro::Task<HostAnswer> forwardRaw(QString body, ChatDeltaSink onDelta,
                                       std::shared_ptr<ForwardCancel> cancel) override {
        ++m_forwards;
        ++m_running;
        struct Running {
            int& count;
            std::shared_ptr<ForwardCancel> cancel;
            ~Running() {
                --count;
                if (cancel) cancel->setOnCancel(nullptr);
            }
        } const running{m_running, cancel};
        const std::string text = body.toStdString();
        m_bodies.push_back(text);
        Stream<ChatChunk> stream = m_channel->chatStream(text, bool(onDelta));
        // A cancelled stream's pending read ends at once; the host is not told.
        if (cancel) cancel->setOnCancel([&stream] { stream.cancel(); });
        // As collectChatAnswer reads, but with the stream here, where a cancel reaches it.
        while (true) {
            auto reading = stream.next();
            std::optional<ChatChunk> item;
            try {
                item = co_await std::move(reading);
            } catch (const std::exception& error) {
                co_return HostAnswer::error(502, QStringLiteral("Vorblen host: ") + QString::fromUtf8(error.what()));
            }
            if (!item) {
                if (cancel && cancel->isCancelled()) {
                    ++m_cancelled;
                    co_return HostAnswer::error(502, QStringLiteral("Vorblen host: canceled"));
                }
                co_return HostAnswer::error(502,
                                            QStringLiteral("Vorblen host: ") + QString::fromLatin1(kStreamEndedError));
            }
            if (item->done) {
                if (!item->error.empty()) {
                    co_return HostAnswer::error(502,
                                                QStringLiteral("Vorblen host: ") + QString::fromStdString(item->error));
                }
                co_return HostAnswer{item->status, QString::fromStdString(item->text)};
            }
            if (onDelta && (!item->content.empty() || !item->reasoning.empty())) {
                onDelta(QString::fromStdString(item->content), QString::fromStdString(item->reasoning));
            }
        }
    }

    QCoro::Task<QList<SharedPrompt>> loadPrompts() override {
        const HostCall call{"prompts.list", "{}"};
        const ChatAnswer answer = co_await m_channel->call(call);
        QList<SharedPrompt> prompts;
        const auto reply = nlohmann::ordered_json::parse(answer.text, nullptr, false);
        if (answer.status == 200 && reply.is_object() && reply.contains("prompts") && reply["prompts"].is_array()) {
            for (const auto& item : reply["prompts"]) {
                if (auto prompt = SharedPrompt::fromJson(item)) prompts.append(*prompt);
            }
        }
        co_return prompts;
    }

    bool liveText() override { return m_liveText; }

private:
    std::shared_ptr<HostChannel> m_channel;
    bool m_liveText;
    int m_forwards = 0;
    int m_running = 0;
    int m_cancelled = 0;
    std::vector<std::string> m_bodies;
};

}  // namespace vorblen::test
