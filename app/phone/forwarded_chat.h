// The chat of the phone build's channels: one body forwarded on engine slot 0 by the device chat
// forwarder, its deltas and its answer as ChatChunk items; and their calls' JSON answers. Main
// thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/bridge/native_types.h"
#include "app/core/async/stream.h"
#include "app/core/device_chat_forwarder.h"

namespace vorblen {

// Delta items only when `live`; then one final item (the forward's status and body, or status 0
// and the error's text form), then the end. Items are only added while the stream is open.
QCoro::Task<> runForwardedChat(StreamProducer<ChatChunk> producer, DeviceChatForwarder forwarder,
                               std::optional<EngineSession> session, QString body, bool live,
                               StreamingForwardOptions options);

ChatChunk finalChunk(int status, const QString& text, const QString& error = {});

ChatAnswer jsonAnswer(uint16_t status, const nlohmann::ordered_json& body);

}  // namespace vorblen
