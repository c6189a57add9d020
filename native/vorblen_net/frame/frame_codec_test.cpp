/*
 * Tests frame_codec.h first as byte handling in memory, then over QUIC connections on loopback.
 * The in-memory tests build frames with encode_frame, or with header and raw_frame when a frame
 * must break the rules, and push them through a FrameReader in pieces of various sizes. They
 * compare the payload, the point of refusal and the memory the reader has reserved. The frame
 * buffer pool is shared state for the whole process, so the tests that depend on its content clear
 * it first. The last test runs write_frame, read_frame and recycle_payload on many streams at once
 * and then looks at the pool's peak.
 */
#include "vorblen_net/frame/frame_codec.h"

#include <algorithm>
#include <future>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/testing/quic_testing.h"
#include "vorblen_net/runtime/buffer_pool.h"

namespace vorblen::net {
namespace {

constexpr uint64_t MiB = 1 << 20;

// Writes both fields big-endian by hand, so the expected bytes do not come from the encoder under
// test. Bucket 1024 is 0x400 and gives 00 00 04 00.
Bytes header(uint32_t bucket, uint32_t length) {
    return {static_cast<uint8_t>(bucket >> 24), static_cast<uint8_t>(bucket >> 16), static_cast<uint8_t>(bucket >> 8),
            static_cast<uint8_t>(bucket),       static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),  static_cast<uint8_t>(length)};
}

// A frame with its fields as given, whatever the rule says; the body is 0x5a bytes.
Bytes raw_frame(uint32_t bucket, uint32_t length) {
    // The resize counts the 8 header bytes in, so the frame is exactly bucket bytes long whatever
    // length says. A bucket below 8 would cut the header itself.
    Bytes frame = header(bucket, length);
    frame.resize(bucket, 0x5a);
    return frame;
}

// Feeds the frame the way read_frame does; returns how many bytes the reader took before it
// refused, or nothing when it read the whole frame.
std::optional<size_t> refused_after(FrameReader& reader, ByteView bytes) {
    size_t offset = 0;
    while (!reader.complete()) {
        // Never offers more than the reader asked for, which is the precondition of consume().
        const size_t n = std::min(reader.next_read(), bytes.size() - offset);
        // The input ran out before the frame was complete. This also returns nothing, so a test
        // that feeds a partial frame has to check complete() itself.
        if (n == 0) break;
        try {
            reader.consume(bytes.subspan(offset, n));
        } catch (const NetError&) {
            // The piece that caused the refusal is counted, because the reader had to take it to
            // decide.
            return offset + n;
        }
        offset += n;
    }
    return std::nullopt;
}

TEST(FrameCodec, PayloadsGetTheBucketAtEachBoundary) {
    struct Case {
        uint64_t payload;
        uint64_t bucket;
    };
    // The 8 header bytes count towards the bucket, so the limits lie 8 below the bucket sizes:
    // 1016 + 8 = 1024 still fits, 1017 + 8 = 1025 moves on to 2048. Above 1 MiB the steps are
    // whole MiB: 2097145 + 8 is one byte over 2 MiB and gets 3 MiB, and a payload of 16 MiB needs
    // 17 MiB.
    const Case cases[] = {
        {0, 1024},          {1016, 1024},       {1017, 2048},       {2040, 2048},       {2041, 4096},
        {1048568, 1048576}, {1048569, 2097152}, {2097144, 2097152}, {2097145, 3145728}, {16777216, 17825792},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        Bytes payload(c.payload);
        // Neighbouring bytes differ, so a payload that was shifted or cut inside the frame would
        // not compare equal.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
        const Bytes frame = encode_frame(payload);
        ASSERT_EQ(frame.size(), c.bucket);
        EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 8, header(c.bucket, c.payload).begin()));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 8));
        EXPECT_TRUE(std::all_of(frame.begin() + 8 + c.payload, frame.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(FrameCodec, AnEmptyPayloadIsOneZeroPaddedKilobyte) {
    Bytes expected(1024, 0);
    // Byte 2 of the big-endian bucket: 0x00000400 is 1024. The length field and all the padding
    // stay zero.
    expected[2] = 0x04;
    EXPECT_EQ(encode_frame({}), expected);
}

TEST(FrameCodec, OnlyTheRuleSizesAreBuckets) {
    struct Case {
        uint64_t size;
        bool bucket;
    };
    // 1572864 is 1.5 MiB and fails, while 3145728 is 3 MiB and passes although it is no power of
    // two: above 1 MiB only the multiple counts. 4293918720 is 4095 MiB, the largest multiple of 1
    // MiB that fits the 32-bit field.
    const Case cases[] = {
        {0, false},      {512, false},    {1023, false},    {1024, true},     {1536, false},
        {2048, true},    {524288, true},  {1048575, false}, {1048576, true},  {1572864, false},
        {2097152, true}, {3145728, true}, {3145729, false}, {17825792, true}, {4293918720, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(is_frame_bucket(c.size), c.bucket);
    }
}

TEST(FrameCodec, ABadBucketIsRefusedFromItsFourBytes) {
    struct Case {
        const char* name;
        uint32_t bucket;
        uint64_t max_payload;
    };
    // Each case should fail for one reason. The 1.5 MiB case therefore gets a limit of 4 MiB,
    // which its size alone would not exceed. With a limit of 4096 the largest bucket needed is
    // 8192, since 4096 + 8 = 4104, so 16384 is a proper bucket that is still too large.
    const Case cases[] = {
        {"below the smallest bucket", 512, 4096},
        {"not a power of two", 1536, 4096},
        {"above 1 MiB, not a multiple of it", 1572864, 4 * MiB},
        {"above the limit", 16384, 4096},
        {"zero", 0, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader(c.max_payload);
        const Bytes frame = header(c.bucket, 0);
        // All 8 header bytes are on offer, so a result of 4 shows that the reader refused before
        // it took the length.
        EXPECT_EQ(refused_after(reader, frame), 4u);
    }
}

TEST(FrameCodec, APayloadLengthBeyondItsBucketOrLimitIsRefusedAfterTheWholeFrame) {
    struct Case {
        const char* name;
        uint32_t bucket;
        uint32_t length;
        uint64_t max_payload;
        bool accepted;
    };
    // A length can break two separate rules. 1017 is under the limit of 4096 but above 1024 - 8 =
    // 1016; 5000 fits into a bucket of 8192 but is above the limit. The accepted cases sit exactly
    // on each of the two edges.
    const Case cases[] = {
        {"length fills the bucket", 1024, 1016, 4096, true},
        {"length one past the bucket", 1024, 1017, 4096, false},
        {"length far past the bucket", 1024, 0xffffffff, 4096, false},
        {"bucket within the limit, length above it", 8192, 5000, 4096, false},
        {"length at the limit", 8192, 4096, 4096, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader(c.max_payload);
        const Bytes frame = raw_frame(c.bucket, c.length);
        const auto refusal = refused_after(reader, frame);
        if (c.accepted) {
            EXPECT_FALSE(refusal);
            EXPECT_EQ(reader.take_payload(), Bytes(frame.begin() + 8, frame.begin() + 8 + c.length));
        } else {
            // Unlike a bad bucket, a bad length shows only at the last byte: the reader drains the
            // rest of the frame first, so the count equals the full frame size.
            EXPECT_EQ(refusal, frame.size()) << "the whole frame is read first";
        }
    }
}

TEST(FrameCodec, PaddingIsNotLookedAtAndChunkingChangesNothing) {
    // 300 + 8 = 308 bytes go into a bucket of 1024, which leaves 716 bytes of padding to overwrite
    // with a value that is not zero.
    Bytes frame = encode_frame(Bytes(300, 0x11));
    std::fill(frame.begin() + 8 + 300, frame.end(), 0xee);
    FrameReader whole(4096);
    EXPECT_FALSE(refused_after(whole, frame));
    EXPECT_EQ(whole.take_payload(), Bytes(300, 0x11));

    // With single bytes each 4-byte header field arrives in four commits, so the reader has to
    // keep a half-filled field between calls.
    FrameReader bytewise(4096);
    for (uint8_t byte : frame) {
        ASSERT_FALSE(bytewise.complete());
        bytewise.consume(ByteView(&byte, 1));
    }
    EXPECT_TRUE(bytewise.complete());
    EXPECT_EQ(bytewise.take_payload(), Bytes(300, 0x11));
}

TEST(FrameCodec, TheReaderAllocatesOnlyAsDataArrives) {
    FrameReader reader(16 * MiB);  // the largest limit of the link, answers to calls and chats
    const Bytes big = header(17 * MiB, 16 * MiB);
    // Only the bucket is in at this point. It announces 17 MiB, and the reader may not reserve
    // memory on the strength of that number.
    reader.consume(ByteView(big).first(4));
    EXPECT_LE(reader.reserved_bytes_for_testing(), kFrameReadChunk);
    EXPECT_LE(reader.next_read(), kFrameReadChunk);
    reader.consume(ByteView(big).subspan(4, 4));
    Bytes chunk(kFrameReadChunk, 1);
    // The 8 header bytes are counted too, as they arrived on the same stream.
    size_t received = 8;
    while (received < MiB) {
        const size_t n = reader.next_read();
        ASSERT_LE(n, kFrameReadChunk);
        reader.consume(ByteView(chunk).first(n));
        received += n;
    }
    // Doubling a growing buffer may hold twice what arrived, plus one piece of read-ahead. After
    // about 1 MiB that is far below the 16 MiB announced.
    EXPECT_LE(reader.reserved_bytes_for_testing(), 2 * received + kFrameReadChunk);
    EXPECT_FALSE(reader.complete());
}

TEST(FrameCodec, ASilentPeerThatAnnouncedSixteenMebibytesHoldsAtMostOneChunk) {
    FrameReader reader(16 * MiB);
    Bytes start = header(17 * MiB, 16 * MiB);
    // Ten bytes of payload follow the header and then nothing, as when the sender stalls.
    start.resize(start.size() + 10, 0x42);
    EXPECT_FALSE(refused_after(reader, start));
    EXPECT_FALSE(reader.complete());
    EXPECT_LE(reader.reserved_bytes_for_testing(), kFrameReadChunk);
}

TEST(FrameCodec, ThePayloadIsReadIntoItsOwnBufferWhateverThePieces) {
    // 300008 bytes with the header land in a bucket of 524288, so the pieces also cross from
    // payload into padding.
    const Bytes payload = test::pattern(300'000, 5);
    const Bytes frame = encode_frame(payload);
    struct Case {
        const char* name;
        size_t piece;
    };
    const Case cases[] = {{"whole pieces", kFrameReadChunk}, {"odd pieces", 7777}, {"tiny pieces", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit equals the payload size, so the largest accepted length is covered here as
        // well.
        FrameReader reader(payload.size());
        for (size_t offset = 0; !reader.complete();) {
            const MutableByteView space = reader.next_space();
            // The space offered is an upper bound and a smaller commit is allowed. Pieces of 3
            // bytes split even the 4-byte header fields.
            const size_t n = std::min({space.size(), c.piece, frame.size() - offset});
            std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), n, space.begin());
            reader.commit(n);
            offset += n;
        }
        EXPECT_EQ(reader.take_payload(), payload);
    }
}

TEST(FrameCodec, APayloadAppendedAsItArrivesIsTheSameWhateverThePieces) {
    struct Case {
        const char* name;
        size_t payload;
        size_t piece;
        bool pooled;  // the pool holds a buffer that fits the whole payload
    };
    // MiB - kFrameHeaderSize fills a bucket of 1 MiB to the last byte, so the reader must be
    // complete right after the payload with no padding part.
    const Case cases[] = {
        {"padded, odd pieces", 300'000, 7777, false},
        {"padded, one piece", 300'000, 300'000, false},
        {"fills its bucket, no padding", MiB - kFrameHeaderSize, 100'000, false},
        {"a pooled buffer takes it all", MiB - kFrameHeaderSize, 100'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes payload = test::pattern(c.payload, 9);
        const Bytes frame = encode_frame(payload);
        // Buffers left by earlier tests would otherwise let the cases that are not pooled take a
        // large buffer too.
        frame_buffer_pool().clear_for_testing();
        if (c.pooled) {
            Bytes held;
            // The capacity of 1 MiB covers the whole payload, which is what allows the reader to
            // take this buffer instead of growing one.
            held.reserve(MiB);
            frame_buffer_pool().give(std::move(held));
        }
        FrameReader reader(c.payload);
        // The header goes through consume() in its two fields of 4 bytes, because
        // make_payload_room() is meant only for the payload part.
        reader.consume(ByteView(frame).first(4));
        reader.consume(ByteView(frame).subspan(4, 4));
        size_t offset = kFrameHeaderSize;
        const uint8_t* first_data = nullptr;
        bool moved = false;
        while (reader.wants_payload()) {
            const size_t n = std::min(c.piece, reader.payload_remaining());
            Bytes& out = reader.make_payload_room(n);
            out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset),
                       frame.begin() + static_cast<std::ptrdiff_t>(offset + n));
            // The reader learns of the inserted bytes only through this call; without it
            // payload_remaining() would not fall and the loop would not end.
            reader.appended(n);
            offset += n;
            // Recorded after the first piece is in, since the reader takes a pooled buffer only
            // once payload bytes arrived. A later change of address means that the data moved to
            // another buffer.
            if (!first_data) first_data = out.data();
            moved = moved || out.data() != first_data;
        }
        // Drains the padding. When the payload fills its bucket this loop does not run.
        while (!reader.complete()) {
            const size_t n = reader.next_read();
            reader.consume(ByteView(frame).subspan(offset, n));
            offset += n;
        }
        EXPECT_EQ(offset, frame.size());
        EXPECT_EQ(reader.take_payload(), payload);
        if (c.pooled) {
            EXPECT_FALSE(moved) << "the payload was never copied to a larger buffer";
        }
    }
    // Leaves no pooled buffer behind for the tests that follow.
    frame_buffer_pool().clear_for_testing();
}

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr int kStreams = 16;
constexpr int kFramesPerStream = 6;
// One frame of this payload is exactly 1 MiB.
constexpr size_t kLargePayload = MiB - kFrameHeaderSize;

asio::awaitable<int> send_frames(quic::Connection connection, int index) {
    quic::Stream stream = co_await connection.open_stream();
    for (int i = 0; i < kFramesPerStream; ++i) {
        // Every frame of the test gets its own seed: index * 16 + i is at most 15 * 16 + 5 = 245,
        // which fits into a byte, and i stays below 16.
        co_await write_frame(stream, test::pattern(kLargePayload, static_cast<uint8_t>(index * 16 + i)));
    }
    co_await stream.finish();
    Bytes end(1);
    // The receiver sends no data and finishes its side only after its last frame, so in a good run
    // this read ends once all frames were taken, and the stream stays open until then.
    co_return static_cast<int>(co_await stream.read_some(end));
}

asio::awaitable<int> receive_frames(quic::Connection connection) {
    // The accepted stream can be one that another one_stream task opened. The check below
    // therefore takes the seed from the payload instead of an index.
    quic::Stream stream = co_await connection.accept_stream();
    int good = 0;
    for (int i = 0; i < kFramesPerStream; ++i) {
        Bytes payload = co_await read_frame(stream, kLargePayload);
        // The pattern's first byte is its seed.
        good += payload.size() == kLargePayload && payload == test::pattern(kLargePayload, payload[0]) ? 1 : 0;
        // Without this the pool would get no buffers back from the payloads, and the peak measured
        // at the end would say little.
        recycle_payload(std::move(payload));
    }
    co_await stream.finish();
    co_return good;
}

asio::awaitable<int> one_stream(quic::Connection client, quic::Connection server, int index) {
    // Both directions have to run together: the sender waits for the receiver's end of the stream,
    // and the receiver waits for the frames.
    auto [sent, received] = co_await (send_frames(client, index) && receive_frames(server));
    (void)sent;
    co_return received;
}

}  // namespace

TEST(FrameCodec, SixteenConcurrentStreamsKeepTheBufferPoolUnderItsCeiling) {
    // Drops what other tests left in the pool, so that buffers they gave back do not count here.
    frame_buffer_pool().clear_for_testing();
    const auto server_identity = test::new_identity();
    std::vector<quic::Endpoint> endpoints{
        quic::Endpoint::server(net_runtime().executor(), test::bind_loopback(), test::server_config(server_identity)),
        quic::Endpoint::client(net_runtime().executor(), test::bind_loopback())};
    auto pair = test::run(test::connect_pair(endpoints[0], endpoints[1],
                                             test::client_config(test::new_identity(), server_identity.public_key)));
    std::vector<std::future<int>> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(net_runtime().spawn(one_stream(pair.client, pair.server, i)));
    int received = 0;
    for (auto& stream : streams) {
        // A stalled stream fails the test after two minutes instead of blocking it for good in
        // get().
        ASSERT_EQ(stream.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        received += stream.get();
    }
    EXPECT_EQ(received, kStreams * kFramesPerStream);
    EXPECT_GT(frame_buffer_pool().peak_held_bytes_for_testing(), 0u) << "acknowledged frames came back";
    EXPECT_LE(frame_buffer_pool().peak_held_bytes_for_testing(), frame_buffer_pool().ceiling());
    pair.client.close(0, "done");
    // Lets go of the test's own connection handles before the check that nothing is left.
    pair = {};
    test::close_and_expect_nothing_left(endpoints);
}

}  // namespace
}  // namespace vorblen::net
