// The host's side of one stream a device opened: reads the first message and, by the message and
// whether the connection has session keys, runs pairing, the ML-KEM step, a ping, a call or a
// chat, or refuses. Never closes the connection; a refusal leaves it open for further streams.
//
// One task per stream on the server's executor; it owns the stream and its channel.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "vorblen_net/host/host_shared.h"
#include "vorblen_net/quic/connection.h"

namespace vorblen::net {

// Values we chose.
inline constexpr std::chrono::seconds kPartialFlushPeriod{1};
inline constexpr std::string_view kReplyTooLargeBody = R"({"error":"reply too large"})";
inline constexpr uint16_t kReplyTooLargeStatus = 500;

asio::awaitable<void> serve_device_stream(quic::Stream stream, std::shared_ptr<HostShared> shared,
                                          quic::Connection connection, std::shared_ptr<SessionKeyCell> cell,
                                          std::shared_ptr<ConnectionWatch> watch, DeviceKey device);

}  // namespace vorblen::net
