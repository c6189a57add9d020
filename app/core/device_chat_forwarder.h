// The streamed chat forward as a replaceable function: the phone build's channels and the
// device-side proxy reach the engine through it, and tests put their own in. The program installs
// the host's forward (hostDeviceChatForwarder, app/host/device_chat_forward.h); until then a
// forward fails with StateError.
//
// A forwarder takes an engine session (none: 503), an OpenAI-style chat body, a receiver of
// content and reasoning deltas as they arrive, the engine slot and its options, and answers one
// status and one complete, non-streamed chat completion body. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/engine_session.h"
#include "app/core/errors.h"
#include "app/core/host_answer.h"
#include "app/core/reply_timing.h"

namespace vorblen {

class HttpClient;

// Called with each content delta and reasoning delta (either may be empty, not both).
using ChatDeltaSink = std::function<void(const QString& content, const QString& reasoning)>;
using ReplyTimingSink = std::function<void(const ReplyTiming& timing)>;

struct StreamingForwardOptions {
    // The caller's client, left open afterwards; it must outlive the forward. None: the forward
    // makes its own and closes it at the end, whatever happened.
    HttpClient* client = nullptr;
    int maxReplyTokens = 0;  // 0: no host limit
    ReplyTimingSink onTimings;
};

using DeviceChatForwarder =
    std::function<QCoro::Task<HostAnswer>(std::optional<EngineSession> session, QString body, ChatDeltaSink onDelta,
                                          int slot, StreamingForwardOptions options)>;

inline const Provider<DeviceChatForwarder> deviceChatForwarderProvider{
    "deviceChatForwarder", [](AppScope&) {
        return std::make_shared<DeviceChatForwarder>([](std::optional<EngineSession>, QString, ChatDeltaSink, int,
                                                        StreamingForwardOptions) -> QCoro::Task<HostAnswer> {
            throw StateError(QStringLiteral("No chat forward is installed"));
            co_return HostAnswer{};
        });
    }};

}  // namespace vorblen
