// The host channel of the external API source: host calls answered here from the source's state,
// chats forwarded to the source's server. Every chat checks again that the server's host is on
// the local network and connects only to the addresses that passed, so a name that answers
// otherwise on a second lookup never receives the chat or the key. The connection never goes
// through a proxy. Main thread only.
#pragma once

#include <memory>

#include "app/core/api_endpoint.h"
#include "app/core/device_chat_forwarder.h"
#include "app/device/host_channel.h"
#include "app/phone/api_source_controller.h"

namespace vorblen {

class ApiChannel final : public HostChannel {
public:
    ApiChannel(std::shared_ptr<ApiSourceController> source, ApiLookup lookup, DeviceChatForwarder forwarder);

    QCoro::Task<ChatAnswer> call(const HostCall& call) override;
    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override;
    QCoro::Task<> close() override;
    bool isClosed() override { return m_closed; }

private:
    std::shared_ptr<ApiSourceController> m_source;
    ApiLookup m_lookup;
    DeviceChatForwarder m_forwarder;
    bool m_closed = false;
};

}  // namespace vorblen
