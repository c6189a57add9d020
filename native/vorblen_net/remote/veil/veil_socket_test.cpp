// QUIC endpoints of a device and a host over veil sockets on loopback: the connection works as it
// does without the veil, what crosses the wire is veiled, and what the veil refuses never reaches
// the transport. A socket between the host's UDP socket and its veil makes senders appear from
// the address a test chooses, as a NAT in front of the host would.
#include "vorblen_net/remote/veil/veil_socket.h"

#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/testing/quic_testing.h"
#include "vorblen_net/remote/veil/host_veil.h"
#include "vorblen_net/remote/veil/ticket_veil.h"

namespace vorblen::net {
namespace {

using namespace quic;
using namespace test;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Offered by veiled devices; plain ones offer kAlpn, and the host accepts both.
constexpr const char* kRemoteAlpn = "h3";

// Every sender appears from `apparent` with its own port; replies to it go back to loopback.
class ApparentSourceSocket final : public DatagramSocket {
public:
    ApparentSourceSocket(std::shared_ptr<DatagramSocket> inner, asio::ip::address apparent)
        : inner_(std::move(inner)), apparent_(apparent) {}
    Address local_address() const override { return inner_->local_address(); }
    asio::awaitable<std::optional<ReceivedDatagram>> receive(MutableByteView buffer) override {
        auto received = co_await inner_->receive(buffer);
        // Only the address changes. The port stays real, so send() can find the way back and two
        // senders behind the same apparent address remain distinct.
        if (received) received->source = Address(apparent_, received->source.port());
        co_return received;
    }
    asio::awaitable<void> send(Transmit transmit) override {
        if (transmit.destination.address() == apparent_) transmit.destination = loopback(transmit.destination.port());
        co_await inner_->send(transmit);
    }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<DatagramSocket> inner_;
    asio::ip::address apparent_;
};

// A host server's endpoint over one veil socket, with one paired device.
struct VeiledHost {
    // Builds from the inside out: the master key must be filled before the veil takes it. Both
    // identities already exist, as their member initialisers run before this body.
    explicit VeiledHost(std::optional<std::string> apparent = std::nullopt) {
        crypto::fill_random(master);
        paired = std::make_shared<PairedKeys>(std::vector{device_identity.public_key});
        veil = std::make_shared<HostVeil>(paired, master, host_identity.public_key);
        std::shared_ptr<DatagramSocket> udp = bind_loopback();
        // Sits below the veil, so the veil judges the made-up address and not loopback.
        if (apparent) udp = std::make_shared<ApparentSourceSocket>(udp, asio::ip::make_address(*apparent));
        socket = std::make_shared<VeilSocket>(udp, veil);
        ServerConfig config = server_config(host_identity);
        config.alpn = {kAlpn, kRemoteAlpn};
        config.transport.max_udp_payload_size = kVeilMaxUdpPayloadSize;
        endpoints.push_back(Endpoint::server(net_runtime().executor(), socket, std::move(config)));
    }
    // Runs while the veil and the sockets still exist; the members are destroyed only after this
    // body has closed the endpoints.
    ~VeiledHost() { close_and_expect_nothing_left(endpoints); }

    // The constructor puts the host's endpoint at index 0 and add_device() appends behind it.
    // Growing the vector can invalidate the reference, so fetch it anew after adding a device.
    Endpoint& server() { return endpoints[0]; }

    // A device endpoint: veiled with the ticket of `device` when given, plain otherwise.
    Endpoint add_device(std::optional<PublicKey> device, std::shared_ptr<CapturingSocket>* wire = nullptr) {
        std::shared_ptr<DatagramSocket> udp = bind_loopback();
        if (wire) {
            *wire = std::make_shared<CapturingSocket>(udp);
            udp = *wire;
        }
        if (device) {
            // The ticket comes from the same master key the host veil holds. A key that is not in
            // `paired` still yields a well-formed ticket, but one the host does not know.
            const RemoteKey ticket = derive_ticket_key(master, host_identity.public_key, *device);
            udp = std::make_shared<VeilSocket>(udp, std::make_shared<TicketVeil>(ticket));
        }
        endpoints.push_back(Endpoint::client(net_runtime().executor(), udp));
        return endpoints.back();
    }

    // The flag must match the way the device was added, since it picks both the ALPN and the
    // payload limit. The identity is the paired one in either case, so a test with a foreign
    // ticket differs in the veil alone.
    ClientConfig device_config(bool veiled) const {
        ClientConfig config = client_config(device_identity, host_identity.public_key);
        config.alpn = {veiled ? kRemoteAlpn : kAlpn};
        config.transport.max_udp_payload_size = veiled ? kVeilMaxUdpPayloadSize : kHomeMaxUdpPayloadSize;
        return config;
    }

    RemoteKey master;
    Ed25519Identity host_identity = new_identity();
    Ed25519Identity device_identity = new_identity();
    std::shared_ptr<PairedKeys> paired;
    std::shared_ptr<HostVeil> veil;
    std::shared_ptr<VeilSocket> socket;
    std::vector<Endpoint> endpoints;
};

asio::awaitable<std::string> dial_error(Endpoint server, Endpoint client, ClientConfig config) {
    try {
        co_await client.connect(server.local_address(), std::move(config));
    } catch (const NetError& error) {
        co_return error.text();
    }
    co_return std::string("connected");
}

// Serves the streams one after another. The count is returned because && leaves void results out
// of its tuple, and the callers unpack one value per operand.
asio::awaitable<int> echo_streams(Connection connection, int count) {
    for (int i = 0; i < count; ++i) co_await echo_stream(connection);
    co_return count;
}

asio::awaitable<std::vector<Bytes>> three_requests(Connection device, Connection host, std::vector<Bytes> bodies) {
    // The host's echo has to run alongside the requests, which wait for its answers. Results come
    // in the order of the operands, so a, b and c belong to bodies 0, 1 and 2 whichever stream
    // ends first.
    auto [a, b, c, echoed] = co_await (request(device, bodies[0]) && request(device, bodies[1]) &&
                                       request(device, bodies[2]) && echo_streams(host, 3));
    (void)echoed;
    co_return std::vector<Bytes>{a, b, c};
}

asio::awaitable<Bytes> round_trip(Endpoint server, Endpoint client, ClientConfig config, Bytes body) {
    auto pair = co_await connect_pair(server, client, std::move(config));
    auto [answer, echoed] = co_await (request(pair.client, std::move(body)) && echo_streams(pair.server, 1));
    (void)echoed;
    co_return answer;
}

// The device learns of the close by waiting for a stream: accept_stream() throws, and the error's
// text carries the reason. An empty string means that a stream arrived instead.
asio::awaitable<std::string> close_seen_by_device(Pair pair, uint64_t code, std::string reason) {
    pair.server.close(code, reason);
    try {
        co_await pair.client.accept_stream();
    } catch (const NetError& error) {
        co_return error.text();
    }
    co_return std::string();
}

// Both ends of one TLS session derive equal values for the same label and length, so equal results
// show that device and host share the session.
asio::awaitable<std::vector<Bytes>> exporters(Connection connection) {
    std::vector<Bytes> values;
    for (const char* label : {"EXPORTER-vorblen-ticket-v1", "EXPORTER-vorblen-pq-v2"}) {
        values.push_back(co_await connection.export_keying_material(label, 32));
    }
    co_return values;
}

// What the tests expect echo_stream to answer: the request backwards, so that a body merely
// reflected does not pass.
Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

TEST(VeilSocket, AConnectionRunsThroughTheVeilAsWithoutIt) {
    VeiledHost host;
    std::shared_ptr<CapturingSocket> wire;
    Endpoint device = host.add_device(host.device_identity.public_key, &wire);
    auto pair = run(connect_pair(host.server(), device, host.device_config(true)));
    EXPECT_EQ(pair.client.alpn(), kRemoteAlpn);
    EXPECT_EQ(pair.server.peer_public_key(), host.device_identity.public_key);
    EXPECT_EQ(pair.client.peer_public_key(), host.host_identity.public_key);
    EXPECT_EQ(run(exporters(pair.client)), run(exporters(pair.server)));

    const std::vector<Bytes> bodies = {pattern(1, 1), pattern(70000, 2), pattern(1 << 20, 3)};
    const auto answers = run(three_requests(pair.client, pair.server, bodies));
    for (size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_TRUE(answers[i] == reversed(bodies[i])) << "stream " << i;
    }

    const std::string closed = run(close_seen_by_device(pair, 1, "removed"));
    EXPECT_NE(closed.find("removed"), std::string::npos) << closed;
    const auto reason = pair.client.close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind, CloseKind::Application);
    EXPECT_EQ(reason->code, 1u);
    EXPECT_EQ(host.socket->dropped(), 0u);

    // Every datagram on the wire opens under its direction's key, within the receiver's limits.
    const RemoteKey ticket =
        derive_ticket_key(host.master, host.host_identity.public_key, host.device_identity.public_key);
    const auto to_host = veil_direction_key(ticket, VeilDirection::DeviceToHost);
    const auto to_device = veil_direction_key(ticket, VeilDirection::HostToDevice);
    // Read once, after the traffic. The opener allows 5 minutes of distance, so the datagrams
    // captured a little earlier still open.
    const uint16_t minute = veil_minute(system_veil_clock().unix_seconds());
    const auto captured = wire->captured();
    // Keeps the loop below from passing on an empty capture. Bodies and answers come to 2,237,154
    // bytes, and at no more than 1468 payload bytes per datagram that takes over 1500 datagrams.
    ASSERT_GT(captured.size(), 1000u);
    size_t largest = 0;
    for (const auto& datagram : captured) {
        const bool outgoing = datagram.source == device.local_address();
        VeilPlaintext plaintext;
        const auto opened = veil_open_datagram(outgoing ? to_host : to_device, datagram.bytes, minute, plaintext);
        ASSERT_TRUE(opened) << (outgoing ? "device to host, " : "host to device, ") << datagram.bytes.size()
                            << " bytes";
        largest = std::max(largest, datagram.bytes.size());
    }
    EXPECT_LE(largest, kVeilMaxUdpPayloadSize + kVeilOverhead);
}

TEST(VeilSocket, WhoGetsThroughDependsOnTheVeilAndTheApparentSource) {
    struct Case {
        const char* name;
        std::optional<std::string> apparent;  // the device's address as the host sees it; none: loopback
        bool veiled;
        bool own_ticket;  // veiled with the paired device's ticket, else with an unpaired one's
        bool connects;
    };
    // own_ticket has no effect in the plain cases. With an unpaired ticket from loopback the veil
    // lets the sealed bytes pass as plain local traffic, and the endpoint behind it can make
    // nothing of them, so the dial times out just as it does from the internet, where the veil
    // drops them.
    const Case cases[] = {
        {"veiled from loopback", std::nullopt, true, true, true},
        {"veiled from the internet", "8.8.8.8", true, true, true},
        {"plain from loopback", std::nullopt, false, false, true},
        {"plain from the home network", "192.168.1.50", false, false, true},
        {"plain from carrier-grade NAT", "100.64.1.2", false, false, true},
        {"plain from the internet", "8.8.8.8", false, false, false},
        {"plain from a documentation address", "198.51.100.20", false, false, false},
        {"unpaired ticket from the internet", "8.8.8.8", true, false, false},
        {"unpaired ticket from loopback", std::nullopt, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VeiledHost host(c.apparent);
        std::optional<PublicKey> veil_key;
        if (c.veiled) veil_key = c.own_ticket ? host.device_identity.public_key : new_identity().public_key;
        Endpoint device = host.add_device(veil_key);
        ClientConfig config = host.device_config(c.veiled);
        if (c.connects) {
            EXPECT_TRUE(run(round_trip(host.server(), device, config, pattern(5000, 7))) == reversed(pattern(5000, 7)));
        } else {
            config.transport.handshake_timeout = 700ms;  // it can only time out
            const std::string error = run(dial_error(host.server(), device, config));
            EXPECT_NE(error.find("timed out"), std::string::npos) << error;
            EXPECT_EQ(host.server().stats().connections, 0u);
        }
    }
}

Bytes random_bytes_of(size_t size, std::mt19937& random) {
    Bytes out(size);
    for (auto& byte : out) byte = static_cast<uint8_t>(random());
    return out;
}

// The header of an Initial (version 1) or of an unknown version, which an endpoint would answer.
Bytes long_header_junk(uint8_t version_byte, size_t size, std::mt19937& random) {
    // Needs a size of at least 6; the smallest used is 7. 0xc0 sets the long-header and fixed
    // bits, bytes 1 to 4 hold the version, and byte 5 announces an 8-byte destination connection
    // ID. The rest stays random.
    Bytes junk = random_bytes_of(size, random);
    junk[0] = 0xc0;
    junk[1] = junk[2] = junk[3] = 0;
    junk[4] = version_byte;
    junk[5] = 8;
    return junk;
}

// A long header with version 0 marks Version Negotiation in QUIC. Seven bytes are the least it can
// have: first byte, version and two connection ID lengths.
bool is_version_negotiation(ByteView packet) {
    return packet.size() >= 7 && (packet[0] & 0x80) && packet[1] == 0 && packet[2] == 0 && packet[3] == 0 &&
           packet[4] == 0;
}

TEST(VeilSocket, JunkFromTheInternetIsDroppedUnanswered) {
    VeiledHost host("8.8.8.8");
    RawSocket raw;
    const Address server = host.server().local_address();
    // The raw socket also holds the paired device's ticket: a veiled packet of an unknown version
    // is the one thing the host answers, and the answer says that everything before was handled.
    TicketVeil device(derive_ticket_key(host.master, host.host_identity.public_key, host.device_identity.public_key));
    std::mt19937 random(7);
    // 1200 bytes is the smallest datagram QUIC allows for a client's Initial; a server may ignore
    // an unknown version in anything shorter. The host remembers nonces, so each marker is sealed
    // afresh.
    auto marker = [&] { return *device.seal(server, long_header_junk(0x1a, 1200, random)); };
    // A failed ASSERT leaves only this lambda; the test itself goes on.
    auto expect_veiled_answer = [&] {
        auto answer = raw.receive();
        ASSERT_TRUE(answer);
        const auto size = device.open(server, *answer);
        ASSERT_TRUE(size) << "the answer is veiled for the device";
        EXPECT_TRUE(is_version_negotiation(ByteView(*answer).first(*size)));
    };

    uint64_t junk = 0;
    auto send_junk = [&](const Bytes& datagram) {
        raw.send_to(server, datagram);
        ++junk;
    };
    // In batches that fit the socket's receive buffer, each closed by a marker.
    for (int batch = 0; batch < 20; ++batch) {
        // Sizes 1 to 1600 fall on both sides of the 32- and 1500-byte limits; the list below hits
        // the limits and their neighbours exactly. With 50 here and 14 there, a batch holds 64
        // junk datagrams.
        for (int i = 0; i < 50; ++i) send_junk(random_bytes_of(1 + random() % 1600, random));
        for (size_t size : {7, 31, 32, 1200, 1500, 1501, 9000}) {
            send_junk(long_header_junk(1, size, random));
            send_junk(long_header_junk(0x1a, size, random));
        }
        raw.send_to(server, marker());
        expect_veiled_answer();
    }
    // The same sealed bytes go out twice: the first copy is answered, the second is refused as a
    // replay and counts as junk. The marker after them shows that the second copy was handled
    // before the counters are read, so two answers are due.
    const Bytes replayed = marker();
    raw.send_to(server, replayed);
    raw.send_to(server, replayed);
    ++junk;
    raw.send_to(server, marker());
    expect_veiled_answer();
    expect_veiled_answer();
    EXPECT_FALSE(raw.receive(false)) << "one answer per marker, none to the rest";

    // 20 batches of 64 and the replayed copy: 1281.
    EXPECT_EQ(host.socket->dropped(), junk);
    const auto stats = host.server().stats();
    // 20 batch markers, the first copy of the replayed one and the last marker.
    EXPECT_EQ(stats.version_negotiations, 22u) << "only the markers reached the endpoint";
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(stats.pending_attempts, 0u);

    Endpoint real = host.add_device(host.device_identity.public_key);
    EXPECT_TRUE(run(round_trip(host.server(), real, host.device_config(true), pattern(300, 1))) ==
                reversed(pattern(300, 1)));
    EXPECT_EQ(host.veil->sizes_for_testing().peers, 2u) << "the raw socket's address and the device's";
}

// Records every send it is given and delivers nothing; offers segmentation offload like a kernel
// socket that has it.
class CountingSocket final : public DatagramSocket {
public:
    Address local_address() const override { return loopback(1); }
    asio::awaitable<std::optional<ReceivedDatagram>> receive(MutableByteView) override { co_return std::nullopt; }
    asio::awaitable<void> send(Transmit transmit) override {
        // Copied, because VeilSocket takes its send buffer back and reuses it once this send has
        // finished.
        sends.push_back({Bytes(transmit.contents.begin(), transmit.contents.end()), transmit.segment_size});
        co_return;
    }
    size_t max_send_segments() const override { return 64; }
    void close() override {}

    struct Send {
        Bytes contents;
        size_t segment_size;
    };
    std::vector<Send> sends;
};

TEST(VeilSocket, EqualDatagramsLeaveAsOneSegmentedSendEachSealedAlone) {
    RemoteKey ticket;
    crypto::fill_random(ticket);
    auto inner = std::make_shared<CountingSocket>();
    VeilSocket socket(inner, std::make_shared<TicketVeil>(ticket));
    EXPECT_EQ(socket.max_send_segments(), 64u) << "the inner socket's offload shows through";

    // Ten full-size QUIC datagrams (no veil padding above 1000 bytes) and a shorter last one.
    constexpr size_t kSegment = kVeilMaxUdpPayloadSize;
    constexpr size_t kCount = 10;
    // Eleven datagrams in all. The last has 1100 bytes: above the padding limit, so its sealed
    // size is exact too, and shorter than the rest, which a run allows at its end.
    Bytes contents = pattern(kSegment * kCount + 1100, 3);
    run(socket.send(Transmit{loopback(4433), contents, kSegment}));

    ASSERT_EQ(inner->sends.size(), 1u) << "one call for the whole run";
    const auto& sent = inner->sends.front();
    const size_t sealed_size = kSegment + kVeilOverhead;
    EXPECT_EQ(sent.segment_size, sealed_size);
    ASSERT_EQ(sent.contents.size(), kCount * sealed_size + 1100 + kVeilOverhead);

    // On the wire every datagram still opens by itself under the device's key.
    const RemoteKey key = veil_direction_key(ticket, VeilDirection::DeviceToHost);
    const uint16_t minute = veil_minute(system_veil_clock().unix_seconds());
    for (size_t i = 0, offset = 0; offset < sent.contents.size(); ++i, offset += sealed_size) {
        SCOPED_TRACE(i);
        const size_t length = std::min(sealed_size, sent.contents.size() - offset);
        VeilPlaintext plaintext;
        const auto opened = veil_open_datagram(key, ByteView(sent.contents).subspan(offset, length), minute, plaintext);
        ASSERT_TRUE(opened);
        const ByteView original =
            ByteView(contents).subspan(i * kSegment, std::min(kSegment, contents.size() - i * kSegment));
        EXPECT_TRUE(std::equal(opened->payload.begin(), opened->payload.end(), original.begin(), original.end()));
    }
}

// Short datagrams get random padding, so their sealed sizes differ: each size run is its own send,
// and nothing is lost or reordered on the way.
TEST(VeilSocket, UnequalSealedSizesSplitTheRunInOrder) {
    RemoteKey ticket;
    crypto::fill_random(ticket);
    auto inner = std::make_shared<CountingSocket>();
    VeilSocket socket(inner, std::make_shared<TicketVeil>(ticket));
    constexpr size_t kSegment = 200;
    constexpr size_t kCount = 20;
    const Bytes contents = pattern(kSegment * kCount, 9);
    // Each payload of 200 bytes gets 0 to 63 bytes of padding and seals to 232 to 295. Sealed
    // sizes of 250, 250, 240 and 260 would leave as two sends: the first three with segment size
    // 250, since a shorter one may end a run, then the 260 alone.
    run(socket.send(Transmit{loopback(4433), contents, kSegment}));

    const RemoteKey key = veil_direction_key(ticket, VeilDirection::DeviceToHost);
    const uint16_t minute = veil_minute(system_veil_clock().unix_seconds());
    Bytes delivered;
    for (const auto& sent : inner->sends) {
        const size_t segment = sent.segment_size;
        // A segment size of 0 would keep the loop below from advancing.
        ASSERT_GT(segment, 0u);
        for (size_t offset = 0; offset < sent.contents.size(); offset += segment) {
            const size_t length = std::min(segment, sent.contents.size() - offset);
            VeilPlaintext plaintext;
            const auto opened =
                veil_open_datagram(key, ByteView(sent.contents).subspan(offset, length), minute, plaintext);
            ASSERT_TRUE(opened);
            // Appended in the order of sending, so the comparison at the end catches a lost,
            // doubled or swapped datagram. The copy is needed, as the payload lies in an array
            // that ends with this iteration.
            delivered.insert(delivered.end(), opened->payload.begin(), opened->payload.end());
        }
    }
    EXPECT_EQ(delivered, contents);
}

}  // namespace
}  // namespace vorblen::net
