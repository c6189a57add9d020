/*
 * Runs the channel operations between a real client and server over loopback, and checks the frame
 * limits of the link's readers without a network. Link holds the connected pair, and most cases
 * join a device coroutine and a host coroutine with &&, which runs them side by side and returns
 * their results in operand order. To break a rule, the cases write raw bytes or set a channel's
 * counter by hand, then compare the error text. Streams on one Link take rising ids, which matters
 * wherever a frame is sealed in advance.
 */
#include "vorblen_net/channel/stream_channel.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "vorblen_net/frame/frame_codec.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/testing/quic_testing.h"
#include "vorblen_net/seal/channel_seal.h"

namespace vorblen::net {
namespace {

using namespace test;
using namespace asio::experimental::awaitable_operators;

// Default-constructed, both pointers are null, which makes the channels on both sides plain.
struct Keys {
    std::shared_ptr<const ChannelKeys> device;
    std::shared_ptr<const ChannelKeys> host;
};

// Both sides' keys from the same inputs, with the ticket layer when asked.
Keys keys_for_both(bool ticket) {
    // Fixed inputs, each filled with a different byte, keep the keys the same from run to run and
    // make two exchanged arguments matter.
    std::array<uint8_t, 32> salt{}, secret{}, psk{}, host_key{}, device_key{};
    salt.fill(1);
    secret.fill(2);
    psk.fill(3);
    host_key.fill(4);
    device_key.fill(5);
    // Both sides get identical inputs and differ in the role alone.
    auto derive = [&](ChannelRole role) {
        ChannelKeys keys = derive_channel_keys_pq_v2(role, salt, secret, host_key, device_key);
        // The ticket layer is derived from the first layer's keys and replaces them, so it has to
        // come second.
        if (ticket) keys = derive_channel_keys_v1(keys, role, psk, salt, host_key, device_key);
        return std::make_shared<const ChannelKeys>(std::move(keys));
    };
    return {derive(ChannelRole::Device), derive(ChannelRole::Host)};
}

// A connected device (client) and host (server) over loopback.
struct Link {
    // The server must be endpoints[0] and the client endpoints[1], as connect takes them in that
    // order. The client's configuration needs the host's public key, which is ready because the
    // members are initialized before this body runs.
    Link() {
        endpoints.push_back(quic::Endpoint::server(net_runtime().executor(), bind_loopback(), server_config(host)));
        endpoints.push_back(quic::Endpoint::client(net_runtime().executor(), bind_loopback()));
        auto [client, server] = run(connect(endpoints[0], endpoints[1], client_config(device, host.public_key)));
        device_connection = client;
        host_connection = server;
    }
    // The connection handles are let go before the endpoints are closed and checked for leftovers.
    ~Link() {
        device_connection = {};
        host_connection = {};
        close_and_expect_nothing_left(endpoints);
    }
    // The endpoints and the configuration are taken by value, so the coroutine frame owns them for
    // as long as it is suspended.
    static asio::awaitable<std::tuple<quic::Connection, quic::Connection>> connect(quic::Endpoint server,
                                                                                   quic::Endpoint client,
                                                                                   quic::ClientConfig config) {
        // Neither side can finish the handshake alone, so both must run at once. The client's
        // connection comes first in the tuple, and the constructor unpacks it in that order.
        co_return co_await (client.connect(server.local_address(), std::move(config)) && accept(server));
    }
    static asio::awaitable<quic::Connection> accept(quic::Endpoint server) {
        auto incoming = co_await server.accept();
        co_return co_await incoming->accept();
    }

    quic::Ed25519Identity host = new_identity();
    quic::Ed25519Identity device = new_identity();
    std::vector<quic::Endpoint> endpoints;
    quic::Connection device_connection;
    quic::Connection host_connection;
};

using test::error_text;

// The host's side of one request: reads it, answers with a partial and the final chat.
asio::awaitable<DeviceMessage> host_answers(quic::Connection connection, std::shared_ptr<const ChannelKeys> keys) {
    quic::Stream stream = co_await connection.accept_stream();
    // The two counters are left out and start at 0, matching the fresh channel that channel_send
    // builds on the device side.
    StreamChannel channel{keys, static_cast<uint64_t>(stream.id())};
    DeviceMessage request = co_await read_device_message(channel, stream, kSealedFirstMessageMaxPayload);
    // Named messages: GCC 12 mishandles braced temporaries inside co_await expressions.
    const HostMessage partial{HostMessage::Partial{"Hel", "thinking"}};
    const HostMessage final_answer{HostMessage::Chat{200, "{\"answer\":\"Hello\"}"}};
    co_await send_host_message(channel, stream, partial);
    co_await send_host_message(channel, stream, final_answer);
    co_await stream.finish();
    // One request read and two answers written give 1 and 2. Without keys the counters are never
    // touched and stay 0.
    EXPECT_EQ(channel.receive_counter, keys ? 1u : 0u);
    EXPECT_EQ(channel.send_counter, keys ? 2u : 0u);
    co_return request;
}

asio::awaitable<std::vector<HostMessage>> device_asks(quic::Connection connection,
                                                      std::shared_ptr<const ChannelKeys> keys, DeviceMessage message) {
    ChannelStream opened = co_await channel_send(connection, keys, message);
    std::vector<HostMessage> answers;
    // The two reads must run one after the other: with keys, the first opens its frame with
    // counter 0 and the second with counter 1.
    answers.push_back(co_await channel_recv(opened.channel, opened.stream, kDeviceAnswerMaxPayload));
    answers.push_back(co_await channel_recv(opened.channel, opened.stream, kDeviceAnswerMaxPayload));
    co_return answers;
}

asio::awaitable<std::tuple<std::vector<HostMessage>, DeviceMessage>> exchange(quic::Connection device,
                                                                              quic::Connection host, Keys keys,
                                                                              DeviceMessage message) {
    co_return co_await (device_asks(device, keys.device, message) && host_answers(host, keys.host));
}

constexpr uint64_t MiB = 1 << 20;

// The first eight bytes of a frame with these fields.
Bytes frame_header(uint32_t bucket, uint32_t length) {
    // Both fields are big-endian: a bucket of 8192, or 0x2000, becomes 00 00 20 00.
    return {static_cast<uint8_t>(bucket >> 24), static_cast<uint8_t>(bucket >> 16), static_cast<uint8_t>(bucket >> 8),
            static_cast<uint8_t>(bucket),       static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),  static_cast<uint8_t>(length)};
}

bool refused(const std::function<void()>& step) {
    // The text is the error's code, a colon and its detail, which is empty here.
    return error_text(step) == "protocol:";
}

// The frame reader of each message the link reads, by the channel it reads on.
TEST(FrameCodec, EachReaderOfTheLinkHasItsBucketLimit) {
    const StreamChannel plain;
    StreamChannel keyed;
    // Empty keys are enough, since channel_frame_limit looks only at whether there are any.
    keyed.keys = std::make_shared<ChannelKeys>();
    struct Case {
        const char* name;
        const StreamChannel& channel;
        uint64_t max_payload;
        uint64_t largest_bucket;
        uint64_t refused_bucket;
    };
    // Each row names the largest bucket that passes and the next one up. A plain payload of 4096
    // already needs the 8192 bucket, because the frame header takes room as well. The large
    // buckets of the keyed readers are 1 MiB apart.
    const Case cases[] = {
        {"pair_reply", plain, kPairingReplyMaxPayload, 8192, 16384},
        {"first message without keys", plain, kPlainFirstMessageMaxPayload, 32768, 65536},
        {"first message with keys", keyed, kSealedFirstMessageMaxPayload, 49 * MiB, 50 * MiB},
        {"pair_confirm", plain, kPairConfirmMaxPayload, 8192, 16384},
        {"kem_reply", plain, kKemReplyMaxPayload, 16384, 32768},
        {"answers to calls and chats", keyed, kDeviceAnswerMaxPayload, 17 * MiB, 18 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t limit = channel_frame_limit(c.channel, c.max_payload);
        FrameReader accepts(limit);
        // Just the four bucket bytes are fed in, so the verdict has to fall before the length or
        // any payload arrives. The refusing case below gets a reader of its own, untouched by this
        // one.
        EXPECT_NO_THROW(accepts.consume(ByteView(frame_header(static_cast<uint32_t>(c.largest_bucket), 0)).first(4)));
        FrameReader refuses(limit);
        EXPECT_TRUE(refused(
            [&] { refuses.consume(ByteView(frame_header(static_cast<uint32_t>(c.refused_bucket), 0)).first(4)); }));
    }
    // Both limits lie 8 bytes, one frame header, below a whole bucket: 49 MiB is 51380224 and 17
    // MiB is 17825792.
    EXPECT_EQ(channel_frame_limit(keyed, kSealedFirstMessageMaxPayload), 51380216u);
    EXPECT_EQ(channel_frame_limit(keyed, kDeviceAnswerMaxPayload), 17825784u);
}

TEST(StreamChannel, MessagesTravelPlainAndSealedBothWays) {
    struct Case {
        const char* name;
        bool keyed;
        bool ticket;
    };
    const Case cases[] = {{"plain", false, false}, {"one layer", true, false}, {"two layers", true, true}};
    Link link;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys{} gives null keys to both sides, so the same exchange also covers plain frames.
        const Keys keys = c.keyed ? keys_for_both(c.ticket) : Keys{};
        const DeviceMessage request{DeviceMessage::Chat{"{\"messages\":[]}", true, true}};
        // All three cases share one link, but each opens its own stream and starts with new
        // counters.
        auto [answers, seen] = run(exchange(link.device_connection, link.host_connection, keys, request));
        EXPECT_EQ(seen, request);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0], (HostMessage{HostMessage::Partial{"Hel", "thinking"}}));
        EXPECT_EQ(answers[1], (HostMessage{HostMessage::Chat{200, "{\"answer\":\"Hello\"}"}}));
    }
}

asio::awaitable<Bytes> echo_big(quic::Connection connection, std::shared_ptr<const ChannelKeys> keys) {
    quic::Stream stream = co_await connection.accept_stream();
    StreamChannel channel{keys, static_cast<uint64_t>(stream.id())};
    Bytes payload = co_await channel_read_payload(channel, stream, kSealedFirstMessageMaxPayload);
    // Works on a copy because the payload itself is returned for comparison. Reversing it makes
    // the answer differ from the request, so the two directions cannot be mistaken for each other.
    Bytes answer = payload;
    std::reverse(answer.begin(), answer.end());
    co_await channel_write_payload(channel, stream, answer);
    co_await stream.finish();
    co_return payload;
}

asio::awaitable<Bytes> send_big(quic::Connection connection, std::shared_ptr<const ChannelKeys> keys, Bytes payload) {
    quic::Stream stream = co_await connection.open_stream();
    StreamChannel channel{keys, static_cast<uint64_t>(stream.id())};
    co_await channel_write_payload(channel, stream, payload);
    co_await stream.finish();
    // The limit equals the size of the answer, so this read sits exactly on the bound that
    // channel_read_payload still accepts.
    co_return co_await channel_read_payload(channel, stream, kDeviceAnswerMaxPayload);
}

asio::awaitable<std::tuple<Bytes, Bytes>> big_exchange(quic::Connection device, quic::Connection host, Keys keys,
                                                       Bytes payload) {
    co_return co_await (send_big(device, keys.device, payload) && echo_big(host, keys.host));
}

TEST(StreamChannel, A16MiBFrameCrossesEachWay) {
    Link link;
    const Bytes payload = pattern(kDeviceAnswerMaxPayload, 77);
    // 32 MiB through QUIC on loopback takes tens of seconds under the sanitizers on a busy machine.
    auto [answer, seen] = run(big_exchange(link.device_connection, link.host_connection, keys_for_both(true), payload),
                              std::chrono::seconds(120));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 16 MiB of bytes.
    EXPECT_TRUE(seen == payload);
    Bytes expected = payload;
    std::reverse(expected.begin(), expected.end());
    EXPECT_TRUE(answer == expected);
}

// What the host's reader makes of the bytes a device writes raw on a new stream.
struct Raw {
    Bytes bytes;
    // When false, the device leaves its sending side open, so the host gets no end of stream to
    // fall back on.
    bool finish = true;
    std::shared_ptr<const ChannelKeys> host_keys;  // none: a plain reader
    uint64_t max_payload = kPlainFirstMessageMaxPayload;
    // Where the host's counter starts; host_reads compares with it afterwards.
    uint32_t receive_counter = 0;
};

Raw plain(Bytes bytes, bool finish = true) {
    Raw raw;
    raw.bytes = std::move(bytes);
    raw.finish = finish;
    return raw;
}

Raw keyed(Bytes bytes, std::shared_ptr<const ChannelKeys> keys, uint32_t receive_counter = 0) {
    Raw raw;
    raw.bytes = std::move(bytes);
    raw.host_keys = std::move(keys);
    // A keyed reader gets the larger limit, as the link does for a first message with keys.
    raw.max_payload = kSealedFirstMessageMaxPayload;
    raw.receive_counter = receive_counter;
    return raw;
}

asio::awaitable<std::string> host_reads(quic::Connection connection, Raw raw) {
    quic::Stream stream = co_await connection.accept_stream();
    // The fields are keys, stream id, send counter and receive counter, in that order.
    StreamChannel channel{raw.host_keys, static_cast<uint64_t>(stream.id()), 0, raw.receive_counter};
    std::string outcome;
    try {
        co_await read_device_message(channel, stream, raw.max_payload);
        outcome = "read";
    } catch (...) {
        outcome = error_text(std::current_exception());
    }
    // Added to successes and errors alike, so each expected text also states whether the counter
    // moved. A refused frame must leave it alone.
    if (channel.receive_counter != raw.receive_counter) outcome += " (counter advanced)";
    co_return outcome;
}

asio::awaitable<bool> device_writes(quic::Connection connection, Raw raw) {
    quic::Stream stream = co_await connection.open_stream();
    // The bytes go out as they are, with no framing added, which is what allows half a header or
    // nothing at all.
    co_await stream.write(raw.bytes);
    if (raw.finish) co_await stream.finish();
    // Holds the stream until the host has made up its mind.
    Bytes buffer(1);
    // The read ends when the host's side of the stream goes away, either with an end or with a
    // NetError. Which of the two it is does not matter to the case.
    try {
        co_await stream.read_some(buffer);
    } catch (const NetError&) {
    }
    // The value carries no news; it gives the && in host_outcome a second result to unpack.
    co_return true;
}

asio::awaitable<std::string> host_outcome(quic::Connection device, quic::Connection host, Raw raw) {
    auto [outcome, written] = co_await (host_reads(host, raw) && device_writes(device, raw));
    (void)written;
    co_return outcome;
}

Bytes sealed_frame(const ChannelKeys& keys, uint64_t stream_id, uint32_t counter, ByteView payload) {
    // Takes stream id and counter freely, so a frame can be sealed for the wrong stream or out of
    // turn, which a StreamChannel would not do.
    return encode_frame(channel_seal_frame(keys, stream_id, counter, payload));
}

TEST(StreamChannel, TheHostsReaderRefusesWhatBreaksTheRules) {
    const Keys keys = keys_for_both(false);
    const Bytes ping = device_message_write(DeviceMessage{DeviceMessage::Ping{}});
    // A 64 KiB bucket; the plain first message may use 32 KiB at most.
    Bytes oversized_header = encode_frame(Bytes(40000, 'x'));
    // Four bytes leave just the bucket field, already enough for the reader to refuse.
    oversized_header.resize(4);
    Bytes truncated = encode_frame(ping);
    // Keeps the header and part of the frame, so the bucket is accepted and the stream then ends
    // inside the frame.
    truncated.resize(500);
    struct Case {
        const char* name;
        Raw raw;
        const char* outcome;
    };
    // The first stream a client opens is id 0, then 4, 8, ...: each case runs on the next one.
    const Case cases[] = {
        {"a plain ping", plain(encode_frame(ping)), "read"},
        // Only 4 bytes and the stream stays open: a reader that waited for more would hang.
        {"a bucket above the limit, alone", plain(oversized_header, false), "protocol:"},
        {"a frame cut short", plain(truncated), "connection:stream ended early"},
        {"a stream finished before its first byte", plain({}), "connection:stream ended early"},
        {"a payload that is not a message", plain(encode_frame(as_bytes("{\"t\":\"nope\"}"))), "protocol:"},
        {"a sealed ping with counter 0", keyed(sealed_frame(*keys.device, 20, 0, ping), keys.host),
         "read (counter advanced)"},
        {"a sealed ping with counter 1 first", keyed(sealed_frame(*keys.device, 24, 1, ping), keys.host), "protocol:"},
        {"a sealed ping for another stream", keyed(sealed_frame(*keys.device, 0, 0, ping), keys.host), "protocol:"},
        {"a plain frame on a keyed stream", keyed(encode_frame(ping), keys.host), "protocol:"},
        {"the last counter", keyed(sealed_frame(*keys.device, 36, 0xffffffff, ping), keys.host, 0xffffffff),
         "protocol:"},
    };
    // The link must be new and the rows must run in order, because the sealed rows carry ids
    // worked out from their position: row n, counted from 0, runs on stream 4n, so the ping with
    // counter 0 is row 5 on stream 20 and the last counter is row 9 on stream 36. A row added in
    // front shifts the ids of those behind it.
    Link link;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(host_outcome(link.device_connection, link.host_connection, c.raw)), c.outcome);
    }
}

asio::awaitable<std::string> write_with_spent_counter(quic::Connection connection,
                                                      std::shared_ptr<const ChannelKeys> keys) {
    quic::Stream stream = co_await connection.open_stream();
    // The send counter starts at its last value, so the very first write has to be refused.
    StreamChannel channel{keys, static_cast<uint64_t>(stream.id()), 0xffffffff, 0};
    std::string outcome;
    try {
        const HostMessage pong{HostMessage::Pong{}};
        co_await send_host_message(channel, stream, pong);
        outcome = "written";
    } catch (...) {
        outcome = error_text(std::current_exception());
    }
    // Ends the stream even after the refused write; otherwise read_anything would keep waiting for
    // bytes.
    co_await stream.finish();
    co_return outcome;
}

asio::awaitable<std::string> read_anything(quic::Connection connection) {
    quic::Stream stream = co_await connection.accept_stream();
    try {
        // Reads below the channel and without keys, so a sealed frame would be noticed as well.
        co_await read_frame(stream, 1 << 20);
    } catch (...) {
        co_return error_text(std::current_exception());
    }
    co_return "a frame arrived";
}

asio::awaitable<std::tuple<std::string, std::string>> spent_counter(quic::Connection writer, quic::Connection reader,
                                                                    std::shared_ptr<const ChannelKeys> keys) {
    co_return co_await (write_with_spent_counter(writer, keys) && read_anything(reader));
}

TEST(StreamChannel, ASpentSendCounterWritesNothing) {
    Link link;
    auto [written, read] =
        run(spent_counter(link.device_connection, link.host_connection, keys_for_both(false).device));
    // The writer sees the protocol error, while the reader meets the end of the stream with no
    // frame before it.
    EXPECT_EQ(written, "protocol:");
    EXPECT_EQ(read, "connection:stream ended early");
}

struct Refusal {
    HostMessage answer;
    size_t bytes_after = 0;
};

asio::awaitable<Refusal> refusal_and_end(quic::Connection device, quic::Connection host) {
    auto refuse = [](quic::Connection connection) -> asio::awaitable<bool> {
        quic::Stream stream = co_await connection.accept_stream();
        // Null keys make the channel plain, to match write_device_message and read_host_message on
        // the device side.
        StreamChannel channel{nullptr, static_cast<uint64_t>(stream.id())};
        // The request is read first, so the refusal answers a message that has fully arrived.
        co_await read_device_message(channel, stream, kPlainFirstMessageMaxPayload);
        co_await send_refusal(channel, stream, RefuseReason::NotPaired);
        co_return true;
    };
    auto ask = [](quic::Connection connection) -> asio::awaitable<Refusal> {
        quic::Stream stream = co_await connection.open_stream();
        const DeviceMessage ping{DeviceMessage::Ping{}};
        co_await write_device_message(stream, ping);
        co_await stream.finish();
        HostMessage answer = co_await read_host_message(stream, kPairingReplyMaxPayload);
        Bytes rest(16);
        // A result of 0 means the end of the stream. Had send_refusal not finished it, this read
        // would go on waiting; further bytes would give a count above 0.
        const size_t after = co_await stream.read_some(rest);
        co_return Refusal{answer, after};
    };
    // The device's part stands first, so its Refusal is the first value unpacked.
    auto [answer, refused] = co_await (ask(device) && refuse(host));
    (void)refused;
    co_return answer;
}

TEST(StreamChannel, ARefusalFinishesTheStream) {
    Link link;
    const Refusal refusal = run(refusal_and_end(link.device_connection, link.host_connection));
    EXPECT_EQ(refusal.answer, (HostMessage{HostMessage::Refused{RefuseReason::NotPaired}}));
    EXPECT_EQ(refusal.bytes_after, 0u) << "the stream ends right after the refusal";
}

}  // namespace
}  // namespace vorblen::net
