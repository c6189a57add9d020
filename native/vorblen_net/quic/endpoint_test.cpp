/*
 * Runs server and client endpoints against each other over loopback sockets and checks handshakes,
 * streams, closing, resets, timeouts and the stream limit. The tests hand coroutines to run() and
 * get their results back; inside them, && drives the client's and the server's half side by side,
 * because a dial succeeds only while the other side accepts. Several helpers turn a NetError into
 * its text, so that a test can look for parts of it. Tests built on Loopback are closed and
 * checked for leftovers by its destructor, while those with special sockets make their own
 * endpoints and call that check last.
 */
#include "vorblen_net/quic/endpoint.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/testing/quic_testing.h"

namespace vorblen::net::quic {
namespace {

using namespace test;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A server and a client endpoint on loopback with fresh identities.
struct Loopback {
    // `adjust` may change the server's configuration before the endpoint is made from it; an empty
    // function is skipped. The identities are declared further down but have initializers, so they
    // exist before this body runs. The server must be pushed first, as server() and client() go by
    // position.
    explicit Loopback(std::function<void(ServerConfig&)> adjust = {}) {
        ServerConfig config = server_config(server_identity);
        if (adjust) adjust(config);
        endpoints.push_back(Endpoint::server(net_runtime().executor(), bind_loopback(), std::move(config)));
        endpoints.push_back(Endpoint::client(net_runtime().executor(), bind_loopback()));
    }
    // Locals declared after the fixture are destroyed before it, so a test's connection pair has
    // released its handles by the time this check runs.
    ~Loopback() {
        if (!endpoints.empty()) close_and_expect_nothing_left(endpoints);
    }
    Endpoint& server() { return endpoints[0]; }
    Endpoint& client() { return endpoints[1]; }
    // Builds a new value on each call, pinned to this server's key, so a test can change its copy
    // without affecting later dials.
    ClientConfig config() const { return client_config(client_identity, server_identity.public_key); }

    Ed25519Identity server_identity = new_identity();
    Ed25519Identity client_identity = new_identity();
    std::vector<Endpoint> endpoints;
};

// How each side's handshake ended: the error text, empty when it succeeded.
struct Outcome {
    std::string client;
    std::string server;
};

// Awaits the task inside the try block, which is where a failed handshake throws. On success the
// connection is dropped at once and the text is empty. Exceptions of other types pass through.
asio::awaitable<std::string> error_of(asio::awaitable<Connection> task) {
    try {
        Connection connection = co_await std::move(task);
        co_return std::string();
    } catch (const NetError& error) {
        co_return error.text();
    }
}

// Each half is wrapped in error_of because && cancels the other half when one throws. With the
// failures turned into strings, both sides run to their end and both texts are kept.
asio::awaitable<Outcome> attempt(Endpoint server, Endpoint client, ClientConfig config) {
    auto [client_error, server_error] =
        co_await (error_of(client.connect(server.local_address(), std::move(config))) && error_of(accept_one(server)));
    co_return Outcome{client_error, server_error};
}

// An empty `part` is found in any text, which matters for the close case without a reason.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Suspends only the calling coroutine, so other work on the executor goes on. The bool gives the
// && and || operators a value to carry.
asio::awaitable<bool> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
}

// The values come back in the order of the labels, so callers can compare them by index.
asio::awaitable<std::vector<Bytes>> exporters(Connection connection) {
    std::vector<Bytes> values;
    for (const char* label : {"EXPORTER-vorblen-pq-v2", "EXPORTER-vorblen-ticket-v1", "EXPORTER-vorblen-pair-v1"}) {
        values.push_back(co_await connection.export_keying_material(label, 32));
    }
    co_return values;
}

// Both ends must agree on each other's key, the protocol and the exported secrets. The exporters
// are compared in three ways: equal across the two ends, different between labels, different
// between connections.
TEST(Endpoint, RawKeyHandshakeAgreesOnExportersAndKeys) {
    Loopback net;
    auto pair = run(connect_pair(net.server(), net.client(), net.config()));
    EXPECT_EQ(pair.client.peer_public_key(), net.server_identity.public_key);
    EXPECT_EQ(pair.server.peer_public_key(), net.client_identity.public_key);
    const auto server_spki = ed25519_spki_der(net.server_identity.public_key);
    // With raw keys there is no certificate chain: the one entry is the DER form of the server's
    // public key.
    EXPECT_EQ(pair.client.peer_certificates(), std::vector<Bytes>{Bytes(server_spki.begin(), server_spki.end())});
    EXPECT_EQ(pair.client.alpn(), kAlpn);
    EXPECT_EQ(pair.server.alpn(), kAlpn);
    EXPECT_GT(pair.client.rtt().count(), 0);

    const auto client_values = run(exporters(pair.client));
    const auto server_values = run(exporters(pair.server));
    EXPECT_EQ(client_values, server_values);
    for (const auto& value : client_values) EXPECT_EQ(value.size(), 32u);
    EXPECT_NE(client_values[0], client_values[1]) << "each label gives its own value";
    EXPECT_NE(client_values[1], client_values[2]);

    // The endpoints and identities are the same as before, so only the new session can make the
    // values differ.
    auto again = run(connect_pair(net.server(), net.client(), net.config()));
    EXPECT_NE(run(exporters(again.client)), client_values) << "each connection gives its own values";
}

// Four requests and four echo tasks run together. An echo task takes whichever stream arrives
// next, but each request reads its answer on its own stream, so the results stay in the order of
// `bodies`. At least four bodies are needed.
asio::awaitable<std::vector<Bytes>> requests(Connection client, Connection server, std::vector<Bytes> bodies) {
    auto [a, b, c, d, e, f, g, h] =
        co_await (request(client, bodies[0]) && request(client, bodies[1]) && request(client, bodies[2]) &&
                  request(client, bodies[3]) && echo_stream(server) && echo_stream(server) && echo_stream(server) &&
                  echo_stream(server));
    EXPECT_EQ(e + f + g + h, 4);
    co_return std::vector<Bytes>{a, b, c, d};
}

// Whether a datagram holds a long-header packet of this type (0 Initial, 2 Handshake), looking
// through coalesced packets.
bool carries_packet_type(ByteView datagram, int type) {
    // Reads a QUIC variable-length integer and moves `at` past it. The top two bits of the first
    // byte give a length of 1, 2, 4 or 8: 0x44 0x96 is two bytes long and yields 0x0496, or 1174.
    // Past the end of the datagram it returns 0.
    auto varint = [&datagram](size_t& at) -> uint64_t {
        if (at >= datagram.size()) return 0;
        const size_t length = size_t{1} << (datagram[at] >> 6);
        uint64_t value = datagram[at] & 0x3F;
        for (size_t i = 1; i < length && at + i < datagram.size(); ++i) value = (value << 8) | datagram[at + i];
        at += length;
        return value;
    };
    size_t at = 0;
    // A clear top bit means a short header or padding. A short-header packet carries no length, so
    // nothing can be found behind it.
    while (at < datagram.size() && (datagram[at] & 0x80) != 0) {
        // For 0xe0 this gives 2, a Handshake packet; for 0xc0 it gives 0, an Initial.
        const int packet_type = (datagram[at] >> 4) & 0x03;
        if (packet_type == type) return true;
        // Passes the first byte and the four version bytes. Each id after them takes its length
        // byte plus that many bytes.
        at += 5;
        if (at < datagram.size()) at += 1 + datagram[at];  // destination id
        if (at < datagram.size()) at += 1 + datagram[at];  // source id
        // varint() moves `at` itself, and the right side of += is evaluated first, so the value is
        // added to the position after the length field.
        if (packet_type == 0) at += varint(at);            // token
        // The length covers the rest of this packet, so `at` lands on the next packet of the
        // datagram, or at its end, where the loop stops.
        at += varint(at);                                  // packet number and payload
    }
    return false;
}

// ngtcp2 0.12 paces by its 333 ms initial RTT until it has a sample, which would hold the client's
// Finished some 20 ms behind its Initial. The client must answer the server's flight as promptly
// as the server answered the Initial: both do the same kind of work (a signature, a key exchange).
TEST(Endpoint, TheClientsFinishedFollowsTheServersFlightWithoutAPacingWait) {
    const auto server_identity = new_identity();
    const auto client_identity = new_identity();
    // Wraps the client's socket, so datagrams in both directions are stamped at one place by one
    // clock.
    auto capture = std::make_shared<CapturingSocket>(bind_loopback());
    std::vector<Endpoint> endpoints{
        Endpoint::server(net_runtime().executor(), bind_loopback(), server_config(server_identity)),
        Endpoint::client(net_runtime().executor(), capture)};
    const Address client_address = capture->local_address();
    std::vector<double> server_answers;  // the client's Initial leaving to the server's flight arriving
    std::vector<double> client_answers;  // the server's flight arriving to the client's Finished leaving
    // captured() returns the datagrams of earlier rounds too; this index marks where the current
    // round begins.
    size_t seen = 0;
    for (int i = 0; i < 5; ++i) {
        Pair pair =
            run(connect_pair(endpoints[0], endpoints[1], client_config(client_identity, server_identity.public_key)));
        pair.client.close(0, "bye");
        const auto datagrams = capture->captured();
        std::optional<std::chrono::steady_clock::time_point> initial, flight;
        for (size_t k = seen; k < datagrams.size(); ++k) {
            const CapturedDatagram& datagram = datagrams[k];
            const bool sent = datagram.source == client_address;
            // The first datagram sent opens the round. Each one received after it moves `flight`
            // forward, so the wait is measured from the last arrival before the client's Handshake
            // packet leaves. That packet ends the round.
            if (sent && !initial) {
                initial = datagram.at;
            } else if (!sent && initial) {
                flight = datagram.at;
            } else if (sent && flight && carries_packet_type(datagram.bytes, 2)) {
                server_answers.push_back(std::chrono::duration<double, std::milli>(*flight - *initial).count());
                client_answers.push_back(std::chrono::duration<double, std::milli>(datagram.at - *flight).count());
                break;
            }
        }
        seen = datagrams.size();
        ASSERT_EQ(client_answers.size(), static_cast<size_t>(i + 1)) << "no Finished after the server's flight";
    }
    std::sort(server_answers.begin(), server_answers.end());
    std::sort(client_answers.begin(), client_answers.end());
    // The median of five rounds, index 2 after sorting, so a single slow round does not decide the
    // result.
    const double server_answer = server_answers[server_answers.size() / 2];
    const double client_answer = client_answers[client_answers.size() / 2];
    // Measured against the server's own speed, so a slow machine raises the limit as well. If the
    // server answers in 1.5 ms the limit is 8 ms, still well below a pacing wait of some 20 ms.
    EXPECT_LT(client_answer, 4 * server_answer + 2.0)
        << "the client's Finished waited " << client_answer << " ms, the server answered in " << server_answer << " ms";
    close_and_expect_nothing_left(endpoints);
}

// The bodies run from one byte to 3 MiB, so short and long streams share the connection. The echo
// comes back reversed, which shows that the server really read each body to its end.
TEST(Endpoint, ConcurrentStreamsCarryBytesBothWaysInOrder) {
    Loopback net;
    auto pair = run(connect_pair(net.server(), net.client(), net.config()));
    const std::vector<Bytes> bodies = {pattern(1, 1), pattern(65536, 2), pattern(1 << 20, 3), pattern(3 << 20, 4)};
    const auto answers = run(requests(pair.client, pair.server, bodies));
    for (size_t i = 0; i < bodies.size(); ++i) {
        Bytes expected = bodies[i];
        std::reverse(expected.begin(), expected.end());
        EXPECT_TRUE(answers[i] == expected) << "stream " << i;
    }
}

// The client's one protocol is chosen if the server lists it; with no protocol in common the
// handshake fails on both sides. Each case builds its own fixture, as the list is part of the
// server's configuration.
TEST(Endpoint, ApplicationProtocolMustMatch) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> client;
        const char* chosen;  // nullptr: refused
    };
    const Case cases[] = {
        {"home route", {"vorblen/3", "h3"}, {"vorblen/3"}, "vorblen/3"},
        {"remote route", {"vorblen/3", "h3"}, {"h3"}, "h3"},
        {"remote route to a home-only host", {"vorblen/3"}, {"h3"}, nullptr},
        {"an older protocol", {"vorblen/3"}, {"vorblen/2"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback net([&](ServerConfig& config) { config.alpn = c.server; });
        ClientConfig config = net.config();
        config.alpn = c.client;
        if (c.chosen) {
            auto pair = run(connect_pair(net.server(), net.client(), config));
            EXPECT_EQ(pair.client.alpn(), c.chosen);
            EXPECT_EQ(pair.server.alpn(), c.chosen);
        } else {
            const auto outcome = run(attempt(net.server(), net.client(), config));
            EXPECT_TRUE(contains(outcome.client, "connect:") && contains(outcome.client, "handshake"))
                << outcome.client;
            EXPECT_TRUE(contains(outcome.server, "handshake")) << outcome.server;
        }
    }
}

// The side that rejects the key reports a certificate error of its own, while the other side hears
// TLS alert 49, access_denied. The first two cases therefore expect the same two texts with the
// sides exchanged.
TEST(Endpoint, PeerKeysThatFailTheirCheckEndTheHandshake) {
    struct Case {
        const char* name;
        bool client_accepts;
        bool server_admits;
        bool x509;
        const char* client_error;  // parts the texts must contain
        const char* server_error;
    };
    const Case cases[] = {
        {"client pinned to another host key", false, true, false, "certificate", "TLS alert 49"},
        {"server does not admit the client key", true, false, false, "TLS alert 49", "certificate"},
        {"client presents an X.509 certificate", true, true, true, "handshake", "handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the fixture because the server's key check writes to it through a
        // reference and must not outlive it.
        bool admission_asked = false;
        Loopback net([&](ServerConfig& config) {
            config.accept_peer_key = [&admission_asked, admit = c.server_admits](const PublicKey&) {
                admission_asked = true;
                return admit;
            };
        });
        ClientConfig config = net.config();
        // Accepts only the key of a fresh identity, which the server does not have. The key is
        // captured by value, since `other` ends with this block.
        if (!c.client_accepts) {
            const PublicKey other = new_identity().public_key;
            config.accept_peer_key = [other](const PublicKey& key) { return key == other; };
        }
        config.offer_x509_for_testing = c.x509;
        const auto outcome = run(attempt(net.server(), net.client(), config));
        EXPECT_TRUE(contains(outcome.client, "connect:") && contains(outcome.client, "handshake") &&
                    contains(outcome.client, c.client_error))
            << outcome.client;
        EXPECT_TRUE(contains(outcome.server, "connect:") && contains(outcome.server, c.server_error)) << outcome.server;
        if (c.x509) {
            EXPECT_FALSE(admission_asked) << "an X.509 certificate never reaches the admission rule";
        }
    }
}

// A first Initial carries no proof of its source address, so it is answered with a Retry and the
// loop waits again. The client then returns with the token, which arrives as a new attempt with a
// validated address. An endpoint that yields no attempt ends the wait with an error.
asio::awaitable<Connection> accept_with_retry(Endpoint server, bool* validated) {
    for (;;) {
        auto incoming = co_await server.accept();
        if (!incoming) throw NetError("connect", "no attempt");
        if (!incoming->remote_address_validated()) {
            incoming->retry();
            continue;
        }
        *validated = true;
        co_return co_await incoming->accept();
    }
}

// `validated` points into the caller, which stays blocked in run() until this coroutine is done.
// The request afterwards shows that the connection works after the extra round trip.
asio::awaitable<Bytes> retry_round_trip(Endpoint server, Endpoint client, ClientConfig config, bool* validated) {
    auto [connection, other] =
        co_await (client.connect(server.local_address(), std::move(config)) && accept_with_retry(server, validated));
    auto [answer, echoed] = co_await (request(connection, pattern(5000, 9)) && echo_stream(other));
    (void)echoed;
    co_return answer;
}

TEST(Endpoint, RetryValidatesTheClientAddressFirst) {
    Loopback net;
    bool validated = false;
    const Bytes answer = run(retry_round_trip(net.server(), net.client(), net.config(), &validated));
    EXPECT_TRUE(validated);
    // Exactly one: a second Retry would mean that the returned token was not recognised.
    EXPECT_EQ(net.server().stats().retries, 1u);
    Bytes expected = pattern(5000, 9);
    std::reverse(expected.begin(), expected.end());
    EXPECT_TRUE(answer == expected);
}

// The dial goes through error_of so that its failure becomes a value and the refusing half is not
// cancelled.
asio::awaitable<std::string> refused_dial(Endpoint server, Endpoint client, ClientConfig config) {
    auto refuse = [](Endpoint endpoint) -> asio::awaitable<bool> {
        auto incoming = co_await endpoint.accept();
        if (incoming) incoming->refuse();
        co_return incoming.has_value();
    };
    auto [error, refused] =
        co_await (error_of(client.connect(server.local_address(), std::move(config))) && refuse(server));
    (void)refused;
    co_return error;
}

// 0x2 is QUIC's CONNECTION_REFUSED. A refused attempt is counted as a refusal and must not leave a
// connection behind.
TEST(Endpoint, ARefusedAttemptFailsTheDial) {
    Loopback net;
    const std::string error = run(refused_dial(net.server(), net.client(), net.config()));
    EXPECT_TRUE(contains(error, "connect:") && contains(error, "transport error 0x2")) << error;
    EXPECT_EQ(net.server().stats().refusals, 1u);
    EXPECT_EQ(net.server().stats().connections, 0u);
}

// The peer waits on accept_stream while the other side closes; its wait fails with the reason.
asio::awaitable<std::string> close_seen_by(Connection closer, Connection peer, uint64_t code, std::string reason) {
    // accept_stream() is expected to throw. Should it return a stream, the result is an empty
    // text, which fails the caller's check for "connection:".
    auto wait_for_close = [](Connection connection) -> asio::awaitable<std::string> {
        try {
            co_await connection.accept_stream();
        } catch (const NetError& error) {
            co_return error.text();
        }
        co_return std::string();
    };
    auto close_later = [](Connection connection, uint64_t close_code, std::string text) -> asio::awaitable<bool> {
        // Gives the peer time to be suspended in accept_stream(), so that the close has to wake a
        // waiting call.
        co_await sleep_for(10ms);
        connection.close(close_code, text);
        co_return true;
    };
    auto [text, closed] = co_await (wait_for_close(peer) && close_later(closer, code, reason));
    (void)closed;
    co_return text;
}

// Closes once from the client and twice from the server. The peer must see the code and the reason
// with by_peer set, while the closing side records the same code with by_peer clear.
TEST(Endpoint, CloseCodeAndReasonReachThePeer) {
    struct Case {
        const char* name;
        bool client_closes;
        uint64_t code;
        const char* reason;
    };
    const Case cases[] = {
        {"device says bye", true, 0, "bye"},
        {"host closes an unadmitted device", false, 3, "pairing closed"},
        {"no reason text", false, 1, ""},
    };
    Loopback net;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = run(connect_pair(net.server(), net.client(), net.config()));
        Connection closer = c.client_closes ? pair.client : pair.server;
        Connection peer = c.client_closes ? pair.server : pair.client;
        const std::string text = run(close_seen_by(closer, peer, c.code, c.reason));
        // In the case without a reason the second half is trivially true; there the comparison of
        // `reason` below does the checking.
        EXPECT_TRUE(contains(text, "connection:") && contains(text, c.reason)) << text;
        const auto seen = peer.close_reason();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->kind, CloseKind::Application);
        EXPECT_TRUE(seen->by_peer);
        EXPECT_EQ(seen->code, c.code);
        EXPECT_EQ(seen->reason, c.reason);
        const auto own = closer.close_reason();
        ASSERT_TRUE(own);
        EXPECT_FALSE(own->by_peer);
        EXPECT_EQ(own->code, c.code);
    }
}

// Returns without finish(), so the stream handle is destroyed with its sending side still open.
// The server is expected to see that as a reset and not as a normal end.
asio::awaitable<void> open_write_and_drop(Connection connection) {
    Stream stream = co_await connection.open_stream();
    co_await stream.write(pattern(100, 1));
}

// Returns a fixed text if the stream ends normally, so a missing reset shows up in the test's
// message.
asio::awaitable<std::string> read_failure(Connection connection) {
    Stream stream = co_await connection.accept_stream();
    try {
        co_await read_to_end(stream);
    } catch (const NetError& error) {
        co_return error.text();
    }
    co_return std::string("read to the end");
}

// Takes and drops streams until the connection ends. The loop can be left only by an exception,
// which is why no return follows it.
asio::awaitable<std::string> closed_text(Connection connection) {
    try {
        for (;;) co_await connection.accept_stream();
    } catch (const NetError& error) {
        co_return error.text();
    }
}

// Checks two levels in turn: dropping an unfinished stream resets just that stream, and dropping
// the client's connection handle then closes the connection.
TEST(Endpoint, DroppedHandlesResetTheStreamAndCloseTheConnection) {
    Loopback net;
    auto pair = run(connect_pair(net.server(), net.client(), net.config()));
    run(open_write_and_drop(pair.client));
    const std::string text = run(read_failure(pair.server));
    EXPECT_TRUE(contains(text, "connection:") && contains(text, "reset")) << text;

    // The coroutine above had its own copy of the handle, which ended with it, so this assignment
    // lets go of the one the test still holds. The server must see an application close with code
    // 0.
    pair.client = Connection();
    run(closed_text(pair.server));
    const auto seen = pair.server.close_reason();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->by_peer);
    EXPECT_EQ(seen->kind, CloseKind::Application);
    EXPECT_EQ(seen->code, 0u);
}

// The server reads the request, answers and drops its handle before the client's end arrives, so
// the client hears STOP_SENDING: its finish afterwards is no failure, and the answer reads whole.
asio::awaitable<std::string> answer_before_the_end(Connection client, Connection server) {
    // Plays both sides in one coroutine, one step after another. The client leaves its sending
    // side open here, so the server can read the 1000 bytes but not an end.
    Stream request = co_await client.open_stream();
    co_await request.write(pattern(1000, 1));
    {
        Stream answering = co_await server.accept_stream();
        Bytes body(1000);
        co_await answering.read_exact(body);
        co_await answering.write(pattern(10, 2));
        co_await answering.finish();
    }  // dropped with the client's end unread: the server stops the client's sending side
    Bytes answer(10);
    co_await request.read_exact(answer);
    Bytes rest(1);
    // A result of 0 is the end of the stream, so the server's finish() still holds although its
    // handle has been dropped.
    const size_t after = co_await request.read_some(rest);
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await settle.async_wait(asio::use_awaitable);  // lets STOP_SENDING arrive first
    // There is no try block: if finish() threw after the stop, the exception would leave the
    // coroutine and the test would fail.
    co_await request.finish();
    co_return answer == pattern(10, 2) && after == 0 ? "ok" : "answer differs";
}

TEST(Endpoint, AStopAfterTheAnswerLeavesNothingToFinish) {
    Loopback net;
    auto pair = run(connect_pair(net.server(), net.client(), net.config()));
    EXPECT_EQ(run(answer_before_the_end(pair.client, pair.server)), "ok");
}

asio::awaitable<bool> forget_server_side(Connection server_side, Endpoint server,
                                         std::shared_ptr<LossySocket> client_socket, Connection client_side) {
    // Has to come before the close, or the client would hear about it and report an ordinary close
    // in place of a reset.
    client_socket->drop_all_incoming(true);  // the client never hears the close
    server_side.close(9, "gone");
    // Waits until the server has let go of the connection. Only then does a packet from the client
    // belong to no connection and draw a reset.
    co_await server.wait_idle();
    // Lets datagrams in again, since the reset itself has to reach the client.
    client_socket->drop_all_incoming(false);
    try {
        // Anything the client sends now draws the reset; its own probes may already have.
        Stream stream = co_await client_side.open_stream();
        co_await stream.write(pattern(100, 1));
    } catch (const NetError&) {
    }
    co_return true;
}

// The lossy socket has a loss rate of 0.0 and serves only as a switch for incoming datagrams. The
// reset must show up as its own close kind, not as a timeout or an application close.
TEST(Endpoint, AClientLearnsFromAStatelessResetThatTheServerForgotIt) {
    const auto server_identity = new_identity();
    auto client_socket = std::make_shared<LossySocket>(bind_loopback(), 0.0, 1);
    std::vector<Endpoint> endpoints{
        Endpoint::server(net_runtime().executor(), bind_loopback(), server_config(server_identity)),
        Endpoint::client(net_runtime().executor(), client_socket)};
    auto pair =
        run(connect_pair(endpoints[0], endpoints[1], client_config(new_identity(), server_identity.public_key)));
    run(forget_server_side(pair.server, endpoints[0], client_socket, pair.client));
    const std::string text = run(closed_text(pair.client));
    EXPECT_TRUE(contains(text, "connection:") && contains(text, "reset")) << text;
    EXPECT_EQ(pair.client.close_reason()->kind, CloseKind::StatelessReset);
    EXPECT_GE(endpoints[0].stats().stateless_resets, 1u);
    pair = {};
    close_and_expect_nothing_left(endpoints);
}

// The first server ends without a word (its client hears nothing), as a killed process does.
asio::awaitable<bool> vanish(Endpoint server, Connection server_side, std::shared_ptr<LossySocket> client_socket) {
    // Incoming datagrams stay blocked on return; the caller lets them in again when the first
    // server's socket is gone.
    client_socket->drop_all_incoming(true);
    server_side.close(9, "gone");
    co_await server.wait_idle();
    co_return true;
}

// Errors are swallowed because the connection may already have been reset when this runs. The
// caller learns how it ended from closed_text().
asio::awaitable<bool> write_something(Connection connection) {
    try {
        Stream stream = co_await connection.open_stream();
        co_await stream.write(pattern(100, 1));
    } catch (const NetError&) {
    }
    co_return true;
}

// A server that ends without a word and one that takes its port afterwards: with the same identity
// it resets the connections of the one before, whose client then learns at once; with another
// identity it cannot, and the client waits for its idle timeout.
TEST(Endpoint, AServerStartedAgainOnItsPortResetsTheConnectionsOfTheOneBefore) {
    const struct {
        const char* name;
        bool same_identity;
        const char* ends;
        CloseKind kind;
    } cases[] = {
        {"the same identity", true, "reset", CloseKind::StatelessReset},
        {"another identity", false, "timed out", CloseKind::IdleTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto identity = new_identity();
        auto first_socket = bind_loopback();
        const uint16_t port = first_socket->local_address().port();
        // Watches the socket without keeping it alive, so its expiry shows that the port has been
        // released.
        const std::weak_ptr<UdpDatagramSocket> first_alive = first_socket;
        auto client_socket = std::make_shared<LossySocket>(bind_loopback(), 0.0, 1);
        std::vector<Endpoint> endpoints{Endpoint::client(net_runtime().executor(), client_socket)};
        ClientConfig config = client_config(new_identity(), identity.public_key);
        config.transport.keep_alive = 0ms;  // the client sends only what the test writes
        // Kept short because the case with another identity has to wait for this timeout in full.
        config.transport.idle_timeout = 3s;
        // Lives outside the block below, so the client's connection outlasts the first server's
        // handles.
        Connection client_side;
        {
            // The socket is moved in, because a pointer left in the test would keep the port bound
            // and the wait below would run out.
            Endpoint first =
                Endpoint::server(net_runtime().executor(), std::move(first_socket), server_config(identity));
            Pair pair = run(connect_pair(first, endpoints[0], config));
            client_side = pair.client;
            run(vanish(first, pair.server, client_socket));
        }
        // The port is free once the first server's socket is gone with it.
        for (int i = 0; i < 1000 && !first_alive.expired(); ++i) run(sleep_for(10ms));
        ASSERT_TRUE(first_alive.expired());
        client_socket->drop_all_incoming(false);
        endpoints.push_back(Endpoint::server(net_runtime().executor(),
                                             UdpDatagramSocket::bind(net_runtime().executor(), loopback(port)),
                                             server_config(c.same_identity ? identity : new_identity())));

        run(write_something(client_side));
        const std::string text = run(closed_text(client_side));
        EXPECT_TRUE(contains(text, "connection:") && contains(text, c.ends)) << text;
        EXPECT_EQ(client_side.close_reason()->kind, c.kind);
        // Holds in both cases: a server with another identity sends a reset too, but its token is
        // not one the client knows, so the client ignores it.
        EXPECT_GE(endpoints[1].stats().stateless_resets, 1u);
        client_side = Connection();
        close_and_expect_nothing_left(endpoints);
    }
}

// The variable is set before the endpoints are made, so it is visible to them from the start, and
// the inner block closes them before the file is examined. A missing file and an empty one both
// pass.
TEST(Endpoint, SessionSecretsNeverReachTheKeyLogFile) {
    test::TempDir dir;
    const auto log = dir.file("keys.log");
    ::setenv("SSLKEYLOGFILE", log.c_str(), 1);
    {
        Loopback net;
        run(connect_pair(net.server(), net.client(), net.config()));
    }
    ::unsetenv("SSLKEYLOGFILE");
    EXPECT_FALSE(std::filesystem::exists(log) && std::filesystem::file_size(log) > 0);
}

// Waits for the idle connection to fail, then for another 600 ms, longer than the 500 ms timeout,
// before looking at the other one. A kept-alive connection that has closed is reported by a suffix
// on the text.
asio::awaitable<std::string> wait_for_idle_close(Connection idle, Connection kept_alive) {
    std::string text;
    try {
        co_await idle.accept_stream();
    } catch (const NetError& error) {
        text = error.text();
    }
    // The kept-alive connection has been quiet just as long; one more idle timeout for good measure.
    co_await sleep_for(600ms);
    if (kept_alive.is_closed()) text += " | kept-alive connection closed too";
    co_return text;
}

// Both connections run between the same endpoints and differ only in keep_alive: 0 ms turns it
// off, while 100 ms fits several times into the 500 ms idle timeout.
TEST(Endpoint, AnIdleConnectionTimesOutUnlessKeptAlive) {
    // Set on both sides, as QUIC applies the smaller of the two announced idle timeouts.
    Loopback net([](ServerConfig& config) { config.transport.idle_timeout = 500ms; });
    ClientConfig quiet = net.config();
    quiet.transport.idle_timeout = 500ms;
    quiet.transport.keep_alive = 0ms;
    ClientConfig chatty = quiet;
    chatty.transport.keep_alive = 100ms;
    auto idle = run(connect_pair(net.server(), net.client(), quiet));
    auto kept = run(connect_pair(net.server(), net.client(), chatty));
    const std::string text = run(wait_for_idle_close(idle.client, kept.client));
    EXPECT_TRUE(contains(text, "connection:") && contains(text, "timed out")) << text;
    EXPECT_FALSE(contains(text, "kept-alive connection closed")) << text;
    EXPECT_EQ(idle.client.close_reason()->kind, CloseKind::IdleTimeout);
}

asio::awaitable<std::string> dial_nothing(Endpoint client, ClientConfig config) {
    // A bound socket that never answers: the handshake can only time out.
    auto silent = bind_loopback();
    // Awaiting here, and not just returning the task, keeps `silent` alive in the frame during the
    // dial. If the port were closed, the system could answer that it is unreachable.
    co_return co_await error_of(client.connect(silent->local_address(), std::move(config)));
}

TEST(Endpoint, ADialToASilentAddressTimesOut) {
    Loopback net;
    ClientConfig config = net.config();
    // Shortened so that the test waits 300 ms and not the configured default.
    config.transport.handshake_timeout = 300ms;
    const std::string error = run(dial_nothing(net.client(), config));
    EXPECT_TRUE(contains(error, "connect:") && contains(error, "timed out")) << error;
}

// Opens streams and writes one byte on each; the server holds every stream it accepts.
asio::awaitable<bool> seventeenth_stream_waits(Connection client, Connection server) {
    std::vector<Stream> opened;
    for (int i = 0; i < 16; ++i) {
        opened.push_back(co_await client.open_stream());
        // Opening a stream sends nothing by itself in QUIC. The byte makes it visible to the
        // server, whose accept_stream() calls below would otherwise keep waiting.
        co_await opened.back().write(Bytes(1, 1));
    }
    std::vector<Stream> held;
    for (int i = 0; i < 16; ++i) held.push_back(co_await server.accept_stream());
    auto open_one = [](Connection connection) -> asio::awaitable<Stream> {
        co_return co_await connection.open_stream();
    };
    // The first to finish wins and the other is cancelled. Index 1 is the timer, so the
    // seventeenth open was still waiting after 300 ms; index 0 would mean that it got through.
    auto result = co_await (open_one(client) || sleep_for(300ms));
    const bool waited = result.index() == 1;
    // Once the server lets one stream go, the peer may open one more.
    Bytes buffer(1);
    // The stream has to end in both directions before it stops counting: the server reads its byte
    // and finishes, the client finishes, and the server reads that end. Only then is the handle
    // dropped.
    co_await held.front().read_exact(buffer);
    co_await held.front().finish();
    co_await opened.front().finish();
    co_await held.front().read_some(buffer);
    held.erase(held.begin());
    // Now succeeds because one of the sixteen has ended; the other fifteen are still held on both
    // sides.
    Stream seventeenth = co_await client.open_stream();
    co_return waited&& seventeenth;
}

TEST(Endpoint, APeerMayOpenAtMostSixteenStreamsAtOnce) {
    Loopback net;
    auto pair = run(connect_pair(net.server(), net.client(), net.config()));
    EXPECT_TRUE(run(seventeenth_stream_waits(pair.client, pair.server)));
}

}  // namespace
}  // namespace vorblen::net::quic
