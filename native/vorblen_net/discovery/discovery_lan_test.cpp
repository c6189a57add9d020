// LAN discovery between network namespaces that each test makes itself: a host and a device
// (and where needed a forger) on one bridge, broadcasting to each other. Nothing leaves the lab.
#include <array>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "vorblen_net/discovery/discovery_responder.h"
#include "vorblen_net/discovery/find_host.h"
#include "vorblen_net/discovery/testing/discovery_testing.h"
#include "vorblen_net/discovery/testing/lan_lab.h"
#include "vorblen_net/remote/record/address_text.h"

namespace vorblen::net {
namespace {

using asio::ip::udp;
using test::LanLab;
using test::run_on;
using test::TestSocket;

constexpr uint16_t kDiscoveryPort = 18253;
const DiscoveryKey kKey{0x5a, 0x11, 0xce, 0x42, 0x07};
const DiscoveryKey kOtherKey{0x5a, 0x11, 0xce, 0x42, 0x08};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so from a helper the test
// itself would go on. It also leaves lab declared in the test's own scope, alive until the test
// ends.
#define REQUIRE_LAB(lab) \
    LanLab lab;          \
    if (!lab.made()) GTEST_SKIP() << "cannot make network namespaces and a bridge here (needs root and ip)"

udp::endpoint at(const char* text) {
    return *parse_socket_address(text);
}
udp::endpoint any(uint16_t port) {
    return udp::endpoint(asio::ip::address_v4::any(), port);
}

// Searches once without a hint, then moves the host from .2 to .20 and to a new port and searches
// again with the old endpoint as the hint. The hint leads nowhere by then, so the second search
// can succeed only through a broadcast.
TEST(DiscoveryLan, FindsAHostThatMovedToAnotherAddressAndPort) {
    REQUIRE_LAB(lab);
    const auto host = lab.add_member({"192.168.50.2/24"});
    const auto device = lab.add_member({"192.168.50.3/24"});
    ASSERT_TRUE(host && device);
    auto host_runtime = lab.runtime_in(*host);
    auto device_runtime = lab.runtime_in(*device);
    ASSERT_TRUE(host_runtime && device_runtime);

    // The host's main endpoint listens on every address, as it does by default; its discovery
    // socket follows it.
    std::unique_ptr<TestSocket> endpoint;
    // On Linux a socket belongs to the network namespace it is created in, so it is made inside
    // run_in; made outside, it would not be on the bridge.
    lab.run_in(*host, [&] { endpoint = std::make_unique<TestSocket>(any(0)); });
    auto slot = std::make_shared<DiscoverySlot>();
    run_on(*host_runtime, serve_discovery(slot, endpoint->local(), kKey, kDiscoveryPort));
    const auto first = run_on(*device_runtime, find_host(kKey, std::nullopt, kDiscoveryPort));
    ASSERT_TRUE(first.has_value());
    // An answer carries a port but no address, so the address expected here is the one the answer
    // was sent from.
    EXPECT_EQ(*first, udp::endpoint(asio::ip::make_address("192.168.50.2"), endpoint->local().port()));

    // A new lease and a restart on another port.
    ASSERT_TRUE(lab.ip(*host, {"addr", "del", "192.168.50.2/24", "dev", host->interface}));
    ASSERT_TRUE(lab.ip(*host, {"addr", "add", "192.168.50.20/24", "dev", host->interface}));
    // stop() only posts the close, so the discovery port may still be taken when the next
    // serve_discovery binds. Its retries, 20 at 50 ms each, bridge that gap.
    slot->stop();
    std::unique_ptr<TestSocket> moved_endpoint;
    lab.run_in(*host, [&] { moved_endpoint = std::make_unique<TestSocket>(any(0)); });
    // The old endpoint stays open while the new one picks a port. If the two were equal, the last
    // check could not tell the new port from the old one.
    ASSERT_NE(moved_endpoint->local().port(), endpoint->local().port());
    run_on(*host_runtime, serve_discovery(slot, moved_endpoint->local(), kKey, kDiscoveryPort));

    const auto found = run_on(*device_runtime, find_host(kKey, *first, kDiscoveryPort));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, udp::endpoint(asio::ip::make_address("192.168.50.20"), moved_endpoint->local().port()));
    slot->stop();
}

TEST(DiscoveryLan, ForgedAnswersAreIgnored) {
    REQUIRE_LAB(lab);
    // The forger also holds a global address: it knows the host's key, which is no secret.
    const auto forger = lab.add_member({"192.168.50.2/24", "198.20.0.7/24"});
    const auto device = lab.add_member({"192.168.50.3/24"});
    ASSERT_TRUE(forger && device);
    ASSERT_TRUE(lab.ip(*device, {"route", "add", "198.20.0.0/24", "dev", device->interface}));
    auto device_runtime = lab.runtime_in(*device);
    ASSERT_TRUE(device_runtime);

    std::unique_ptr<TestSocket> listener, from_lan, from_global, probe;
    lab.run_in(*forger, [&] {
        listener = std::make_unique<TestSocket>(any(kDiscoveryPort));
        from_lan = std::make_unique<TestSocket>(udp::endpoint(asio::ip::make_address("192.168.50.2"), 0));
        from_global = std::make_unique<TestSocket>(udp::endpoint(asio::ip::make_address("198.20.0.7"), 0));
    });
    lab.run_in(*device, [&] { probe = std::make_unique<TestSocket>(any(0)); });
    // The global sender's datagrams do reach the device, so ignoring them is the search's doing.
    const Bytes hello{'h', 'i'};
    from_global->send(hello, udp::endpoint(asio::ip::make_address("192.168.50.3"), probe->local().port()));
    udp::endpoint probe_sender;
    ASSERT_EQ(probe->receive(&probe_sender), hello);
    ASSERT_EQ(probe_sender.address(), asio::ip::make_address("198.20.0.7"));

    // Spawned, not run to its end: the search has to be waiting while this thread catches its ask
    // and answers it.
    auto search = device_runtime->spawn(find_host(kKey, std::nullopt, kDiscoveryPort));
    udp::endpoint asker;
    const auto ask = listener->receive(&asker);
    ASSERT_TRUE(ask.has_value());
    const auto nonce = consume_ask(kKey, *ask);
    ASSERT_TRUE(nonce.has_value());
    DiscoveryNonce other_nonce = *nonce;
    other_nonce[7] ^= 0x10;
    auto wrong_tag = make_answer(kKey, *nonce, 1111);
    wrong_tag[27] ^= 0x01;

    // The answers that must lose go out before the valid one, each with its own port, so a wrong
    // result names the check that let it through: 1111 the tag, 2222 the key, 3333 the nonce, 4444
    // the sender's address.
    from_lan->send(wrong_tag, asker);
    from_lan->send(make_answer(kOtherKey, *nonce, 2222), asker);
    from_lan->send(make_answer(kKey, other_nonce, 3333), asker);
    from_global->send(make_answer(kKey, *nonce, 4444), asker);
    from_lan->send(make_answer(kKey, *nonce, 5555), asker);  // the only one that counts

    ASSERT_EQ(search.wait_for(test::kGuard), std::future_status::ready);
    const auto found = search.get();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(socket_address_text(*found), "192.168.50.2:5555");
}

// Records where each datagram arriving on the discovery port was addressed (IP_PKTINFO).
class AskObserver {
public:
    AskObserver() : socket_(context_, udp::v4()) {
        // Set between open and bind, because the option acts at bind time. With it off, a second
        // socket cannot share the port and take some of the asks.
        socket_.set_option(asio::socket_base::reuse_address(false));
        const int on = 1;
        setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        socket_.bind(any(kDiscoveryPort));
    }

    struct Arrival {
        std::string destination;
        Bytes bytes;
    };
    // Every datagram up to the end marker, in arrival order.
    std::vector<Arrival> until_marker(ByteView marker) {
        std::vector<Arrival> arrivals;
        for (;;) {
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(test::kGuard).count())) <= 0) {
                ADD_FAILURE() << "the end marker never came";
                return arrivals;
            }
            std::array<uint8_t, 1500> buffer{};
            std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
            iovec vector{buffer.data(), buffer.size()};
            // Built anew for each datagram, because recvmsg overwrites msg_controllen with the
            // length it delivered.
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            const ssize_t size = recvmsg(socket_.native_handle(), &message, 0);
            if (size < 0) continue;
            Bytes bytes(buffer.begin(), buffer.begin() + size);
            if (bytes == Bytes(marker.begin(), marker.end())) return arrivals;
            std::string destination = "?";
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    asio::ip::address_v4::bytes_type ip{};
                    std::memcpy(ip.data(), &info.ipi_addr, 4);
                    destination = asio::ip::address_v4(ip).to_string();
                }
            }
            arrivals.push_back({destination, std::move(bytes)});
        }
    }

private:
    asio::io_context context_;
    udp::socket socket_;
};

TEST(DiscoveryLan, AsksGoToTheLastAddressThenBothBroadcasts) {
    REQUIRE_LAB(lab);
    const auto observer_side = lab.add_member({"192.168.50.2/24"});
    const auto device = lab.add_member({"192.168.50.3/24"});
    ASSERT_TRUE(observer_side && device);
    auto device_runtime = lab.runtime_in(*device);
    ASSERT_TRUE(device_runtime);
    std::unique_ptr<AskObserver> observer;
    lab.run_in(*observer_side, [&] { observer = std::make_unique<AskObserver>(); });
    std::unique_ptr<TestSocket> marker_sender;
    lab.run_in(*device, [&] { marker_sender = std::make_unique<TestSocket>(any(0)); });

    struct Case {
        const char* name;
        std::optional<udp::endpoint> last_known;
        std::vector<std::string> destinations;
    };
    const Case cases[] = {
        {"IPv4 last address, its port not used",
         at("192.168.50.2:40000"),
         {"192.168.50.2", "255.255.255.255", "192.168.50.255"}},
        {"IPv6 last address", at("[fd00::2]:40000"), {"255.255.255.255"}},
        {"no last address", std::nullopt, {"255.255.255.255"}},
    };
    const Bytes marker{'e', 'n', 'd'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No responder runs in this lab, so the search ends with nothing, and run_on returns only
        // when it has ended. The marker sent afterwards therefore follows its asks in the
        // observer's queue.
        EXPECT_FALSE(run_on(*device_runtime, find_host(kKey, c.last_known, kDiscoveryPort)).has_value());
        marker_sender->send(marker, udp::endpoint(asio::ip::make_address("192.168.50.2"), kDiscoveryPort));
        const auto arrivals = observer->until_marker(marker);
        std::vector<std::string> destinations;
        for (const auto& arrival : arrivals) {
            destinations.push_back(arrival.destination);
            // Two refused asks would compare equal as empty optionals, hence the separate check
            // that a nonce is there.
            EXPECT_EQ(consume_ask(kKey, arrival.bytes), consume_ask(kKey, arrivals.front().bytes))
                << "one ask, the same nonce to every target";
            EXPECT_TRUE(consume_ask(kKey, arrival.bytes).has_value());
        }
        EXPECT_EQ(destinations, c.destinations);
    }
}

}  // namespace
}  // namespace vorblen::net
