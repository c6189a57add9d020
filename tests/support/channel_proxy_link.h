// The device proxy's link over a host channel, as the device chat controller forwards: one chat
// per request (pieces to the receiver when there is one), the final status and body back, a
// broken chat as 502 {"error":{"message":"Vorblen host: ...","type":"vorblen_error"}}, and the
// shared prompts from the host call "prompts.list". Over a ScriptedHostChannel now; over a
// NativeHostChannel to a real host the same way. Main thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/core/device_proxy_link.h"
#include "app/device/host_channel.h"

namespace vorblen::test {

class ChannelProxyLink final : public DeviceProxyLink {
public:
    ChannelProxyLink(std::shared_ptr<HostChannel> channel, bool liveText)
        : m_channel(std::move(channel)), m_liveText(liveText) {}

    void setLiveText(bool on) { m_liveText = on; }
    int forwards() const { return m_forwards; }

    QCoro::Task<HostAnswer> forwardRaw(QString body, ChatDeltaSink onDelta) override {
        ++m_forwards;
        const std::string text = body.toStdString();
        Stream<ChatChunk> stream = m_channel->chatStream(text, bool(onDelta));
        ChatProgress progress;
        progress.onPieces = [onDelta](const std::string& content, const std::string& reasoning) {
            if (onDelta) onDelta(QString::fromStdString(content), QString::fromStdString(reasoning));
        };
        try {
            auto collecting = collectChatAnswer(std::move(stream), std::move(progress));
            const ChatAnswer answer = co_await std::move(collecting);
            co_return HostAnswer{answer.status, QString::fromStdString(answer.text)};
        } catch (const ChatFailure& failure) {
            co_return HostAnswer::error(502, QStringLiteral("Vorblen host: ") + failure.message());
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
};

}  // namespace vorblen::test
