// The state of one stream of the device link, and the message operations over it. A channel
// created with keys seals every frame it writes and opens every frame it reads, with a nonce of
// the stream id and that direction's counter; without keys every frame is plain. Its keys never
// change. The counters count from 0 per direction and never wrap: the frame that would need
// 4294967295 is refused.
//
// A channel and its stream belong to the one task that serves the stream: plain integers, no
// lock. The ChannelKeys are shared read-only between the streams of a connection. The caller
// awaits each operation at once, so the references it passes outlive it.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "vorblen_net/messages/messages.h"
#include "vorblen_net/messages/refuse_reason.h"
#include "vorblen_net/quic/connection.h"
#include "vorblen_net/seal/channel_keys.h"

namespace vorblen::net {

// Largest plaintext payload each reader of the link accepts.
inline constexpr uint64_t kPairingReplyMaxPayload = 4096;            // device: pair_reply, pair_done
inline constexpr uint64_t kPlainFirstMessageMaxPayload = 16384;      // host: first message, no keys
inline constexpr uint64_t kSealedFirstMessageMaxPayload = 50331648;  // host: first message, keys
inline constexpr uint64_t kPairConfirmMaxPayload = 4096;             // host: pair_confirm
inline constexpr uint64_t kKemReplyMaxPayload = 8192;                // device: kem_reply
inline constexpr uint64_t kDeviceAnswerMaxPayload = 16777216;        // device: answers to calls and chats

struct StreamChannel {
    std::shared_ptr<const ChannelKeys> keys;  // none: plain frames
    uint64_t stream_id = 0;
    uint32_t send_counter = 0;
    uint32_t receive_counter = 0;
};

// The frame reader's limit for a channel whose plaintext payloads may be up to max_payload.
uint64_t channel_frame_limit(const StreamChannel& channel, uint64_t max_payload);

// One frame's payload, opened when the channel has keys. NetError("protocol") for a frame that
// does not open or is too long and once the counter is spent; "connection" for the transport.
asio::awaitable<Bytes> channel_read_payload(StreamChannel& channel, quic::Stream& stream, uint64_t max_payload);
// One frame of the payload, sealed when the channel has keys. Nothing is written when the
// counter is spent (NetError("protocol")).
asio::awaitable<void> channel_write_payload(StreamChannel& channel, quic::Stream& stream, ByteView payload);

// Device side.
asio::awaitable<HostMessage> channel_recv(StreamChannel& channel, quic::Stream& stream, uint64_t max_payload);
// Opens a new stream on the connection, writes the message with a fresh channel of these keys
// and finishes the sending side; the stream and its channel are what the answers come on.
struct ChannelStream {
    quic::Stream stream;
    StreamChannel channel;
};
asio::awaitable<ChannelStream> channel_send(quic::Connection connection, std::shared_ptr<const ChannelKeys> keys,
                                            DeviceMessage message);
// Always plain (the ML-KEM step and the pairing client).
asio::awaitable<HostMessage> read_host_message(quic::Stream& stream, uint64_t max_payload);
asio::awaitable<void> write_device_message(quic::Stream& stream, const DeviceMessage& message);

// Host side.
asio::awaitable<DeviceMessage> read_device_message(StreamChannel& channel, quic::Stream& stream, uint64_t max_payload);
asio::awaitable<void> send_host_message(StreamChannel& channel, quic::Stream& stream, const HostMessage& message);
// Writes refused{reason}; after a successful write finishes the sending side, whatever that gives.
asio::awaitable<void> send_refusal(StreamChannel& channel, quic::Stream& stream, RefuseReason reason);

}  // namespace vorblen::net
