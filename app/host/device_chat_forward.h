// Carries one OpenAI-style chat body to the engine that serves the selected model (the owned
// llama-server on loopback, on the requester's engine slot, or an external endpoint) and brings
// back one answer. The streamed forward reads the engine's server-sent events, hands every
// content and reasoning delta on as it arrives, gathers tool calls from their fragments and
// answers one complete, non-streamed chat completion, so a caller gets the same final form
// either way.
//
// Answers, never throws, for: no session (503), a body that is not a JSON object (400), an
// engine that cannot be reached or drops the connection (502), and whatever status the engine
// gives (passed on unchanged). Throws for everything else, invalid UTF-8 from the engine
// included: that is no answer. Connecting may take 5 s; reading has no limit, as a long prompt
// can take minutes to its first token. Redirects are never followed; the token goes only into
// the "authorization" header. Nothing of a body or a token is logged. Main thread only; the sinks
// are called on it, in arrival order.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/device_chat_forwarder.h"

namespace vorblen {

inline constexpr std::chrono::milliseconds kEngineConnectTimeout{5'000};

QCoro::Task<HostAnswer> forwardDeviceChat(std::optional<EngineSession> session, QString body, int maxReplyTokens,
                                          ReplyTimingSink onTiming, int slot);

// The forward above as the scope's DeviceChatForwarder (deviceChatForwarderProvider).
DeviceChatForwarder hostDeviceChatForwarder();

QCoro::Task<HostAnswer> forwardDeviceChatStreaming(std::optional<EngineSession> session, QString body,
                                                   ChatDeltaSink onDelta, int slot,
                                                   StreamingForwardOptions options = {});

// The body rules, in the order the forwards apply them. Each changes the object in place.
// One "max_tokens": the smallest positive integer of "max_tokens", "max_completion_tokens" and
// "n_predict", capped by the limit when that is above 0.
void capReplyTokens(nlohmann::ordered_json& body, int limit);
// Every non-empty system message, in order, joined into one leading system message; a single
// leading one stays exactly as sent.
void mergeSystemMessages(nlohmann::ordered_json& body);
// The default system prompt first, for a body whose messages do not begin with a system message.
void applyDefaultSystem(nlohmann::ordered_json& body, const std::optional<QString>& defaultSystem);

}  // namespace vorblen
