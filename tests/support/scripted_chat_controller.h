// A chat flavour that runs in this process over a scripted host, in a chat folder of the test's
// choosing: the local flavours' path through the controller without a real engine. Counts how
// often the controller asked for its channel. Main thread only.
#pragma once

#include <QString>
#include <memory>
#include <utility>

#include "app/chat/device_controller.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen::test {

class ScriptedChatController final : public DeviceController {
public:
    ScriptedChatController(AppScope& scope, QString folder, std::shared_ptr<ScriptedHostChannel> host)
        : DeviceController(scope), m_folder(std::move(folder)), m_host(std::move(host)) {}

    int channelsMade() const { return m_channelsMade; }

protected:
    QString chatDirectory() override { return m_folder; }
    bool runsLocally() const override { return true; }
    std::shared_ptr<HostChannel> makeLocalChannel() override {
        ++m_channelsMade;
        return m_host;
    }

private:
    QString m_folder;
    std::shared_ptr<ScriptedHostChannel> m_host;
    int m_channelsMade = 0;
};

// Built and started as a provider builds a flavour.
inline std::shared_ptr<ScriptedChatController> startScriptedChat(AppScope& scope, QString folder,
                                                                 std::shared_ptr<ScriptedHostChannel> host) {
    auto controller = std::make_shared<ScriptedChatController>(scope, std::move(folder), std::move(host));
    controller->build();
    return controller;
}

}  // namespace vorblen::test
