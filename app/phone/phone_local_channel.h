// The host channel to the phone's own engine. Host calls are answered here; a chat goes to the
// forwarder without an engine session, so on the desktop it always ends with the forwarder's 503
// "No model is running". Main thread only.
#pragma once

#include <memory>

#include "app/core/device_chat_forwarder.h"
#include "app/device/host_channel.h"
#include "app/phone/phone_engine.h"

namespace vorblen {

class PhoneLocalChannel final : public HostChannel {
public:
    PhoneLocalChannel(std::shared_ptr<PhoneEngine> engine, DeviceChatForwarder forwarder);

    QCoro::Task<ChatAnswer> call(const HostCall& call) override;
    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override;
    QCoro::Task<> close() override;
    bool isClosed() override { return m_closed; }

private:
    std::shared_ptr<PhoneEngine> m_engine;
    DeviceChatForwarder m_forwarder;
    bool m_closed = false;
};

}  // namespace vorblen
