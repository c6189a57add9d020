// What reaches a server endpoint that is not a well-behaved client: datagrams for connections it
// does not know, junk, bursts of Initials, handshakes that never finish, a peer that stops reading.
#include <random>
#include <set>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/quic/testing/quic_testing.h"

namespace vorblen::net::quic {
namespace {

using namespace test;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Builds a datagram of exactly `total` bytes: first byte, big-endian version, both ids behind
// their length bytes, an empty token for an Initial, a two-byte length, then filler. `total` must
// cover the header, since the subtraction below is unsigned: an Initial with two 8-byte ids needs
// at least 26 bytes.
Bytes long_header(uint8_t first, uint32_t version, ByteView dcid, ByteView scid, size_t total) {
    Bytes packet = {first, static_cast<uint8_t>(version >> 24), static_cast<uint8_t>(version >> 16),
                    static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
    packet.push_back(static_cast<uint8_t>(dcid.size()));
    packet.insert(packet.end(), dcid.begin(), dcid.end());
    packet.push_back(static_cast<uint8_t>(scid.size()));
    packet.insert(packet.end(), scid.begin(), scid.end());
    // Bits 0x30 hold the packet type. 0xc0 gives type 0, an Initial, which has a token field;
    // 0xe0, a Handshake, has none, so its length field follows the ids directly.
    if ((first & 0x30) == 0) packet.push_back(0);  // Initial: empty token
    // What is left after the length field itself. For a 1200-byte Initial with 8-byte ids, 24
    // bytes are already written, so rest is 1174 (0x496) and goes out as 0x44 0x96; the 0x40 marks
    // a two-byte integer, which holds at most 16383.
    const size_t rest = total - packet.size() - 2;
    packet.push_back(static_cast<uint8_t>(0x40 | (rest >> 8)));  // two-byte length
    packet.push_back(static_cast<uint8_t>(rest));
    packet.resize(total, 0x33);
    return packet;
}

// A first byte of 0x40 has the long-header bit clear and the fixed bit set. The 0x77 bytes after
// it stand where a connection id would be, and no connection in the test has that id. `total` must
// be at least 1.
Bytes short_header(size_t total) {
    Bytes packet(total, 0x77);
    packet[0] = 0x40;
    return packet;
}

// The two ids differ so that a test can tell whether an answer has swapped them.
const Bytes kDcid(8, 0xd1);
const Bytes kScid(8, 0x5c);
// Fits the 0x?a?a?a?a pattern that QUIC reserves for exercising version negotiation, so it does
// not collide with a real version.
constexpr uint32_t kUnknownVersion = 0x1a2a3a4a;

// A datagram the server always answers: the marker that everything sent before it was handled.
Bytes marker() {
    return long_header(0xc0, kUnknownVersion, kDcid, kScid, 1200);
}

// Version Negotiation is a long header whose version field is zero. Seven bytes are the least that
// hold the first byte, the version and two id lengths, and testing the size first keeps the
// indexing in range.
bool is_version_negotiation(const Bytes& packet) {
    return packet.size() >= 7 && (packet[0] & 0x80) && packet[1] == 0 && packet[2] == 0 && packet[3] == 0 &&
           packet[4] == 0;
}

// Sends the datagrams in runs small enough for the server's socket buffer, each run followed by
// the marker, and returns once the server has handled all of them. Answers to the datagrams
// themselves are skipped.
bool send_and_settle(const RawSocket& raw, const Address& server, const std::vector<Bytes>& datagrams) {
    // With the marker, a run of 1200-byte datagrams comes to 17 * 1200 = 20400 bytes in flight at
    // most.
    constexpr size_t kRun = 16;
    size_t start = 0;
    // The body runs at least once, so an empty list still sends one marker and waits for its
    // answer. A thousand datagrams take 63 runs, the last one with 8.
    do {
        for (size_t i = start; i < std::min(datagrams.size(), start + kRun); ++i) raw.send_to(server, datagrams[i]);
        raw.send_to(server, marker());
        for (;;) {
            // An empty receive means that the marker's answer did not come, so nothing can be said
            // about what the server has handled.
            const auto answer = raw.receive();
            if (!answer) return false;
            // The marker's answer repeats two 8-byte ids and is 27 bytes long when one version is
            // offered. The bound of 100 passes over negotiation answers that repeat much longer
            // ids from other datagrams.
            if (is_version_negotiation(*answer) && answer->size() < 100) break;
        }
        start += kRun;
    } while (start < datagrams.size());
    return true;
}

// Accepts until the endpoint yields no more attempts, then returns how many there were. Each
// handshake gets its own detached task: awaiting it here would stop the loop at the first one that
// never finishes.
asio::awaitable<int> accept_forever(Endpoint server) {
    int accepted = 0;
    while (auto incoming = co_await server.accept()) {
        ++accepted;
        // The attempt is a parameter and not a capture, so it lives in the coroutine's frame. The
        // lambda object itself is gone at the end of the loop pass, while the handshake may still
        // be suspended.
        auto handshake = [](Incoming attempt) -> asio::awaitable<void> {
            try {
                Connection connection = co_await attempt.accept();
            } catch (const NetError&) {
            }
        };
        asio::co_spawn(co_await asio::this_coro::executor, handshake(std::move(*incoming)), asio::detached);
    }
    co_return accepted;
}

// Each case sends its datagram and then the marker, so the first answer shows what the datagram
// drew. A stateless reset has to be at least 21 bytes and smaller than its trigger: 30 bytes can
// draw 29, but 21 would leave only 20, so nothing is sent.
TEST(EndpointHostile, DatagramsOfNoConnectionAreAnsweredOnlyAsTheRulesSay) {
    std::vector<Endpoint> endpoints{
        Endpoint::server(net_runtime().executor(), bind_loopback(), server_config(new_identity()))};
    const Address server = endpoints[0].local_address();
    struct Case {
        const char* name;
        Bytes datagram;
        const char* answer;  // "reset", "version negotiation" or "none"
        size_t answer_size;
    };
    const Case cases[] = {
        {"short header, 100 bytes", short_header(100), "reset", 43},
        {"short header, 30 bytes", short_header(30), "reset", 29},
        {"short header, 21 bytes", short_header(21), "none", 0},
        {"Handshake of an unknown connection", long_header(0xe0, 1, kDcid, kScid, 1200), "none", 0},
        {"Initial shorter than 1200 bytes", long_header(0xc0, 1, kDcid, kScid, 600), "none", 0},
        {"unknown version, 1200 bytes", long_header(0xc0, kUnknownVersion, kDcid, kScid, 1200), "version negotiation",
         0},
        {"unknown version, 600 bytes", long_header(0xc0, kUnknownVersion, kDcid, kScid, 600), "none", 0},
        {"one byte", Bytes{0x40}, "none", 0},
    };
    RawSocket raw;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw.send_to(server, c.datagram);
        raw.send_to(server, marker());
        auto first = raw.receive();
        ASSERT_TRUE(first);
        const std::string answer = std::string(c.answer);
        // Here the first answer already belongs to the marker, so there is no second one to take
        // off the socket.
        if (answer == "none") {
            EXPECT_TRUE(is_version_negotiation(*first)) << "the marker's answer comes first: nothing else was sent";
            continue;
        }
        if (answer == "reset") {
            EXPECT_EQ(first->size(), c.answer_size) << "smaller than what triggered it";
            // The mask keeps the header-form bit and the fixed bit; 0x40 means a short header with
            // the fixed bit set.
            EXPECT_EQ((*first)[0] & 0xc0, 0x40) << "looks like a short-header packet";
        } else {
            ASSERT_TRUE(is_version_negotiation(*first));
            // Ids swapped back, then the one version offered: 1.
            const Bytes expected_tail = {0, 0, 0, 1};
            EXPECT_TRUE(std::equal(expected_tail.begin(), expected_tail.end(), first->end() - 4));
            // Byte 5 is the length of the destination id, so the id starts at 6. In the answer it
            // must be the source id that was sent.
            EXPECT_TRUE(std::equal(kScid.begin(), kScid.end(), first->begin() + 6));
        }
        // Also empties the socket for the next case, which would otherwise take this answer for
        // its own.
        ASSERT_TRUE(raw.receive()) << "and the marker's answer";
    }
    EXPECT_GE(endpoints[0].stats().stateless_resets, 2u);
    close_and_expect_nothing_left(endpoints);
}

// Sends 1000 Initials that each look like a new client. At most 256 may be held, so at least 744
// must be counted as dropped.
TEST(EndpointHostile, ABurstOfInitialsHoldsABoundedNumberOfAttempts) {
    // Nobody accepts: every attempt waits for a decision, and the table has a ceiling.
    std::vector<Endpoint> endpoints{
        Endpoint::server(net_runtime().executor(), bind_loopback(), server_config(new_identity()))};
    const Address server = endpoints[0].local_address();
    RawSocket raw;
    constexpr int kInitials = 1000;
    std::vector<Bytes> initials;
    for (int i = 0; i < kInitials; ++i) {
        Bytes dcid(8, 0xab);
        // Writes i into the first four bytes, lowest byte first: 258 gives 02 01 00 00. Initials
        // with the same id could be taken for one client sending again, not for separate attempts.
        for (size_t b = 0; b < 4; ++b) dcid[b] = static_cast<uint8_t>(i >> (8 * b));
        initials.push_back(long_header(0xc0, 1, dcid, kScid, 1200));
    }
    // The counters are read only after this returns; earlier, part of the burst could still be
    // waiting in the socket.
    ASSERT_TRUE(send_and_settle(raw, server, initials));
    const EndpointStats stats = endpoints[0].stats();
    EXPECT_GT(stats.pending_attempts, 0u);
    EXPECT_LE(stats.pending_attempts, 256u);
    EXPECT_GE(stats.dropped, static_cast<uint64_t>(kInitials) - 256);
    close_and_expect_nothing_left(endpoints);
}

// The generator has a fixed seed, so each run sends the same junk and a failure can be repeated.
// The echo at the end uses the same server endpoint that took the junk.
TEST(EndpointHostile, RandomDatagramsLeaveTheEndpointWorking) {
    const auto server_identity = new_identity();
    std::vector<Endpoint> endpoints{
        Endpoint::server(net_runtime().executor(), bind_loopback(), server_config(server_identity)),
        Endpoint::client(net_runtime().executor(), bind_loopback())};
    const Address server = endpoints[0].local_address();
    RawSocket raw;
    std::mt19937 random(20240601);
    std::vector<Bytes> junk_datagrams;
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 1 to 1500, so indexing byte 0 is valid but the later header bytes need
        // the size check below.
        Bytes junk(1 + random() % 1500);
        for (auto& byte : junk) byte = static_cast<uint8_t>(random());
        // The size condition matters because a shorter Initial is ignored, as the first test
        // checks, and would not get as far as becoming an attempt.
        if (i % 10 == 0 && junk.size() >= 1200) {
            // Looks like a version-1 Initial as far as the header goes; nothing inside decrypts.
            junk[0] = 0xc0;
            junk[1] = junk[2] = junk[3] = 0;
            junk[4] = 1;
            junk[5] = 8;
        }
        junk_datagrams.push_back(std::move(junk));
    }
    ASSERT_TRUE(send_and_settle(raw, server, junk_datagrams));
    EXPECT_GT(endpoints[0].stats().dropped, 0u);
    EXPECT_LE(endpoints[0].stats().pending_attempts, 256u);
    // Attempts made of junk are never accepted here; a real client still gets through.
    const Bytes answer = run(echo_round_trip(
        endpoints[0], endpoints[1], client_config(new_identity(), server_identity.public_key), 1000, 3, "done"));
    EXPECT_EQ(answer, pattern(1000, 3));
    close_and_expect_nothing_left(endpoints);
}

// Returns "connected" on success, so a dial that should have failed shows up plainly in the
// comparison. The arguments are taken by value and stay alive in the frame while the dial is
// suspended.
asio::awaitable<std::string> dial_error(Endpoint client, Address to, ClientConfig config) {
    try {
        co_await client.connect(to, std::move(config));
    } catch (const NetError& error) {
        co_return error.text();
    }
    co_return std::string("connected");
}

TEST(EndpointHostile, HandshakesThatNeverFinishAreCapped) {
    // Real client Initials, recorded instead of sent, then replayed from one socket that never
    // answers the server: every attempt becomes a handshake that cannot finish.
    auto recorder = std::make_shared<CapturingSocket>(std::make_shared<LossySocket>(bind_loopback(), 1.0, 1));
    std::vector<Endpoint> dialers{Endpoint::client(net_runtime().executor(), recorder)};
    const auto server_identity = new_identity();
    ClientConfig dial = client_config(new_identity(), server_identity.public_key);
    dial.transport.handshake_timeout = 300ms;
    constexpr int kClients = 300;
    std::vector<std::future<std::string>> dials;
    // The dials run side by side and share one timeout period; one after another, 300 of them
    // would take 90 seconds.
    for (int i = 0; i < kClients; ++i) dials.push_back(net_runtime().spawn(dial_error(dialers[0], loopback(9), dial)));
    for (auto& result : dials) {
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), "connect:handshake timed out");
    }
    close_and_expect_nothing_left(dialers);
    std::vector<Bytes> initials;
    std::set<Bytes> seen;
    for (const auto& datagram : recorder->captured()) {
        // Byte 5 is the length of the destination id and the id follows at byte 6. It identifies
        // the dial, so an Initial that a client sent again is left out by the set.
        const Bytes dcid(datagram.bytes.begin() + 6, datagram.bytes.begin() + 6 + datagram.bytes[5]);
        if (datagram.source == recorder->local_address() && seen.insert(dcid).second)
            initials.push_back(datagram.bytes);
    }
    ASSERT_EQ(initials.size(), static_cast<size_t>(kClients));

    ServerConfig config = server_config(server_identity);
    config.transport.handshake_timeout = 20s;  // none of them ends during the test
    std::vector<Endpoint> endpoints{Endpoint::server(net_runtime().executor(), bind_loopback(), std::move(config))};
    auto acceptor = net_runtime().spawn(accept_forever(endpoints[0]));
    RawSocket raw;
    ASSERT_TRUE(send_and_settle(raw, endpoints[0].local_address(), initials));
    const EndpointStats stats = endpoints[0].stats();
    // Accepting moves an attempt from pending to handshaking. The sum stays the same however far
    // the acceptor has got, which makes an exact comparison possible.
    EXPECT_EQ(stats.handshaking + stats.pending_attempts, 256u) << "the ceiling, and no more";
    EXPECT_GE(stats.dropped, static_cast<uint64_t>(kClients - 256));
    close_and_expect_nothing_left(endpoints);
    // Closing the endpoint makes accept() yield nothing, which ends the acceptor's loop.
    EXPECT_EQ(acceptor.wait_for(10s), std::future_status::ready);
}

struct Stalled {
    uint64_t buffered_while_stalled = 0;
    uint64_t written_while_stalled = 0;
    bool complete = false;
};

// Writes `total` bytes in 256 KiB chunks, raising the counter only when a write has returned.
// `total` must be a multiple of the chunk size, because each chunk is cut at full length; 32 MiB
// gives 128 of them.
asio::awaitable<bool> write_lots(Connection connection, size_t total, std::shared_ptr<std::atomic<uint64_t>> written) {
    Stream stream = co_await connection.open_stream();
    const Bytes all = pattern(total, 21);
    constexpr size_t kChunk = 256 << 10;
    for (size_t offset = 0; offset < total; offset += kChunk) {
        co_await stream.write(Bytes(all.begin() + offset, all.begin() + offset + kChunk));
        *written += kChunk;
    }
    co_await stream.finish();
    // The reader finishes its side only after reading everything, so a read of 0 bytes here
    // confirms that the whole transfer got through.
    Bytes end(1);
    co_return co_await stream.read_some(end) == 0;
}

// Accepts the stream but reads nothing for 400 ms, while the writer runs until it is held up. Both
// numbers are taken before the first read, since reading opens the window again.
asio::awaitable<Stalled> stall_then_read(Connection connection, size_t total,
                                         std::shared_ptr<std::atomic<uint64_t>> written) {
    Stream stream = co_await connection.accept_stream();
    asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
    co_await timer.async_wait(asio::use_awaitable);
    Stalled result;
    result.buffered_while_stalled = connection.buffered_receive_bytes();
    result.written_while_stalled = *written;
    Bytes all(total);
    co_await stream.read_exact(all);
    co_await stream.finish();
    result.complete = all == pattern(total, 21);
    co_return result;
}

// Both halves have to run at once: the writer cannot end before the reader reads, and the reader
// needs the stream the writer opens. They share the counter, which is atomic so that it can be
// sampled during the writing.
asio::awaitable<Stalled> stalled_transfer(Connection client, Connection server, size_t total) {
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    auto [finished, stalled] = co_await (write_lots(client, total, written) && stall_then_read(server, total, written));
    stalled.complete = stalled.complete && finished;
    co_return stalled;
}

// Dials and accepts together, since the dial completes only when the server takes the attempt.
asio::awaitable<std::tuple<Connection, Connection>> connect_both(Endpoint server, Endpoint client,
                                                                 ClientConfig config) {
    auto accept = [](Endpoint endpoint) -> asio::awaitable<Connection> {
        auto incoming = co_await endpoint.accept();
        co_return co_await incoming->accept();
    };
    co_return co_await (client.connect(server.local_address(), std::move(config)) && accept(server));
}

TEST(EndpointHostile, AReaderThatStopsHoldsTheWriterNotMemory) {
    const auto server_identity = new_identity();
    std::vector<Endpoint> endpoints{
        Endpoint::server(net_runtime().executor(), bind_loopback(), server_config(server_identity)),
        Endpoint::client(net_runtime().executor(), bind_loopback())};
    const ClientConfig config = client_config(new_identity(), server_identity.public_key);
    auto [client, server] = run(connect_both(endpoints[0], endpoints[1], config));
    constexpr size_t kTotal = 32 << 20;
    const Stalled stalled = run(stalled_transfer(client, server, kTotal));
    const TransportConfig& transport = config.transport;
    // Nothing was read, so the window never grew past its start.
    EXPECT_GT(stalled.buffered_while_stalled, 0u);
    EXPECT_LE(stalled.buffered_while_stalled, transport.stream_window);
    // Written bytes can sit in the receiver's window or in the sender's buffer. The extra 256 KiB
    // allows for one chunk, the step in which the writer counts.
    EXPECT_LE(stalled.written_while_stalled, transport.stream_window + transport.send_buffer + (256 << 10));
    EXPECT_TRUE(stalled.complete) << "and everything arrives once the reader reads";
    // Both handles are released before the check that nothing is left.
    client = {};
    server = {};
    close_and_expect_nothing_left(endpoints);
}

}  // namespace
}  // namespace vorblen::net::quic
