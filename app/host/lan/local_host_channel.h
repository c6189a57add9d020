// The host's own chat channel: every call goes straight to the LAN controller's HostCalls and
// every chat to its chat handling, in this process, as the host's own caller (the key "local",
// engine slot 0), so the host's chat shares the ledger, the gate and the queue with the paired
// devices.
//
// Guarantees: call() throws what the answering threw, and StateError once the LAN controller is
// gone. chatStream returns its stream at once and always ends it with one done chunk (the
// answer's status and text, or status 0 with the error's text when the handling threw); chunks
// wait in the stream until it is read and are dropped once it was cancelled. close() only sets
// the closed flag: calls and chats already running go on. Main thread only.
#pragma once

#include <QPointer>
#include <QString>

#include "app/device/host_channel.h"
#include "app/host/lan/host_calls.h"

namespace vorblen {

class LanController;

class LocalHostChannel final : public HostChannel {
public:
    // callerName: the computer's network name, the caller's display name in host calls.
    LocalHostChannel(LanController* lan, QString callerName);

    QCoro::Task<ChatAnswer> call(const HostCall& call) override;
    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override;
    QCoro::Task<> close() override;
    bool isClosed() override { return m_closed; }

private:
    QPointer<LanController> m_lan;  // the scope's; not ours
    HostCalls::Caller m_caller;     // the host's own
    bool m_closed = false;
};

}  // namespace vorblen
