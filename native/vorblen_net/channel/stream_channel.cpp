/*
 * Moves messages over a stream as frames, sealed when the channel has keys and plain otherwise.
 * Typed senders encode a message and pass it to channel_write_payload; typed readers take a
 * payload from channel_read_payload and decode it. Both payload functions use the channel's stream
 * id and their direction's counter, so frames must be handled one at a time and in order.
 * read_host_message and write_device_message bypass the channel and touch no counter.
 */
#include "vorblen_net/channel/stream_channel.h"

#include <cstring>
#include <limits>

#include "vorblen_net/frame/frame_codec.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/seal/channel_seal.h"

namespace vorblen::net {
namespace {

constexpr uint32_t kLastCounter = std::numeric_limits<uint32_t>::max();
// Where a sealed payload's plaintext begins inside its frame: after the frame header and the
// sealed plaintext's own length field.
constexpr size_t kSealedPlaintextOffset = kFrameHeaderSize + 4;

template <typename Message>
Message decoded(std::optional<Message> message) {
    // An empty optional means the payload did not parse, which the peer's reader reports like
    // other broken rules of the protocol.
    if (!message) throw NetError("protocol");
    return std::move(*message);
}

}  // namespace

uint64_t channel_frame_limit(const StreamChannel& channel, uint64_t max_payload) {
    return channel.keys ? sealed_padded_len(max_payload) : max_payload;
}

asio::awaitable<Bytes> channel_read_payload(StreamChannel& channel, quic::Stream& stream, uint64_t max_payload) {
    Bytes payload = co_await read_frame(stream, channel_frame_limit(channel, max_payload));
    if (!channel.keys) co_return payload;
    Bytes plaintext = channel_open_frame(*channel.keys, channel.stream_id, channel.receive_counter, payload);
    // The plaintext is a buffer of its own by now, so the sealed one can be given back.
    recycle_payload(std::move(payload));
    // Tested before the increment, which would wrap to 0 and repeat a nonce. A frame that fails to
    // open throws earlier and leaves the counter as it was.
    if (channel.receive_counter == kLastCounter) throw NetError("protocol");
    ++channel.receive_counter;
    // The frame limit covers the padded, sealed size and so lets somewhat longer plaintexts
    // through; the exact bound is enforced here.
    if (plaintext.size() > max_payload) throw NetError("protocol");
    co_return plaintext;
}

asio::awaitable<void> channel_write_payload(StreamChannel& channel, quic::Stream& stream, ByteView payload) {
    if (!channel.keys) {
        co_await write_frame(stream, payload);
        co_return;
    }
    // The frame is built once, at its final size, and sealed in place.
    const size_t sealed_size = channel_sealed_size(*channel.keys, payload.size());
    Bytes frame = frame_for_payload(sealed_size);
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!payload.empty()) std::memcpy(frame.data() + kSealedPlaintextOffset, payload.data(), payload.size());
    const MutableByteView sealed = MutableByteView(frame).subspan(kFrameHeaderSize, sealed_size);
    // Input and output overlap: the plaintext already lies 4 bytes into the sealed area, exactly
    // where kSealedPlaintextOffset put it. The two offsets must change together.
    channel_seal_frame(*channel.keys, channel.stream_id, channel.send_counter,
                       ByteView(sealed).subspan(4, payload.size()), sealed);
    // Thrown before the frame is sent, so nothing sealed with the last counter leaves.
    if (channel.send_counter == kLastCounter) throw NetError("protocol");
    ++channel.send_counter;
    co_await write_encoded_frame(stream, std::move(frame));
}

asio::awaitable<HostMessage> channel_recv(StreamChannel& channel, quic::Stream& stream, uint64_t max_payload) {
    Bytes payload = co_await channel_read_payload(channel, stream, max_payload);
    HostMessage message = decoded(host_message_read(payload));
    // Comes after decoding, which still reads this buffer.
    recycle_payload(std::move(payload));
    co_return message;
}

asio::awaitable<DeviceMessage> read_device_message(StreamChannel& channel, quic::Stream& stream, uint64_t max_payload) {
    Bytes payload = co_await channel_read_payload(channel, stream, max_payload);
    DeviceMessage message = decoded(device_message_read(payload));
    recycle_payload(std::move(payload));
    co_return message;
}

asio::awaitable<void> send_host_message(StreamChannel& channel, quic::Stream& stream, const HostMessage& message) {
    // The encoded temporary lives until the whole co_await expression ends, as the view passed on
    // requires.
    co_await channel_write_payload(channel, stream, host_message_write(message));
}

asio::awaitable<void> send_refusal(StreamChannel& channel, quic::Stream& stream, RefuseReason reason) {
    // A named message: GCC 12 destroys braced temporaries inside co_await expressions twice.
    const HostMessage refusal{HostMessage::Refused{reason}};
    co_await send_host_message(channel, stream, refusal);
    // Only the finish is guarded; a failed write of the refusal reaches the caller.
    try {
        co_await stream.finish();
    } catch (const NetError&) {
        // The refusal is written; whether the end of the stream gets out changes nothing here.
    }
}

asio::awaitable<ChannelStream> channel_send(quic::Connection connection, std::shared_ptr<const ChannelKeys> keys,
                                            DeviceMessage message) {
    ChannelStream opened;
    opened.stream = co_await connection.open_stream();
    // Keys and stream id must be in place before the first write, because the seal uses both.
    opened.channel.keys = std::move(keys);
    opened.channel.stream_id = static_cast<uint64_t>(opened.stream.id());
    co_await channel_write_payload(opened.channel, opened.stream, device_message_write(message));
    co_await opened.stream.finish();
    co_return opened;
}

asio::awaitable<HostMessage> read_host_message(quic::Stream& stream, uint64_t max_payload) {
    const Bytes payload = co_await read_frame(stream, max_payload);
    co_return decoded(host_message_read(payload));
}

asio::awaitable<void> write_device_message(quic::Stream& stream, const DeviceMessage& message) {
    co_await write_frame(stream, device_message_write(message));
}

}  // namespace vorblen::net
