// The whole remote route through the built libvorblen_ffi.so, with the DHT in the middle: the
// host publishes its sealed record, the device finds it, opens it and races its candidates.
// The process enters the DHT lab (tests/support/dht_lab.h) before it loads the library. Needs
// root; the test skips with the reason otherwise.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/built_library.h"
#include "tests/support/dht_lab.h"
#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "tests/support/hex.h"
#include "tests/support/remote_route.h"
#include "tests/support/table_host.h"

namespace vorblen::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sent by the test to show that the witness sees what goes out; nothing holds it.
constexpr const char* kControlAddress = "192.0.2.1";

class RemoteDhtLab : public testing::Environment {
public:
    // Still one thread here: the library is loaded only by the first test.
    void SetUp() override { lab_problem() = enter_dht_lab(); }
};

const auto* const kLab = testing::AddGlobalTestEnvironment(new RemoteDhtLab);

// Every frame sent out on the lab's outward interface, where anything addressed beyond the
// namespace is routed. Notes where each IPv4 datagram, ARP request and IPv6 datagram other than
// the kernel's own neighbour and multicast housekeeping was headed.
class OutwardWitness {
public:
    OutwardWitness() : fd_(::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL))) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        sockaddr_ll local{};
        local.sll_family = AF_PACKET;
        local.sll_protocol = htons(ETH_P_ALL);
        local.sll_ifindex = static_cast<int>(::if_nametoindex(kLabInterface));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    }
    ~OutwardWitness() { ::close(fd_); }
    OutwardWitness(const OutwardWitness&) = delete;
    OutwardWitness& operator=(const OutwardWitness&) = delete;

    // Reads frames until one headed to `last` has been seen (or a deadline that only guards a
    // wedged test), and gives every destination seen.
    std::set<std::string> destinations_through(const std::string& last) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (destinations_.count(last) == 0 && std::chrono::steady_clock::now() < until) {
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            uint8_t frame[2048];
            ssize_t size;
            sockaddr_ll from{};
            socklen_t from_size = sizeof from;
            while ((size = ::recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &from_size)) >
                   0) {
                if (from.sll_pkttype == PACKET_OUTGOING) note(frame, static_cast<size_t>(size));
                from_size = sizeof from;
            }
        }
        return destinations_;
    }

private:
    void note(const uint8_t* frame, size_t size) {
        constexpr size_t kEthernet = 14;
        if (size < kEthernet) return;
        const unsigned type = frame[12] << 8 | frame[13];
        const uint8_t* packet = frame + kEthernet;
        const size_t length = size - kEthernet;
        char text[INET6_ADDRSTRLEN] = {};
        if (type == ETH_P_IP && length >= 20) {
            ::inet_ntop(AF_INET, packet + 16, text, sizeof text);
        } else if (type == ETH_P_ARP && length >= 28) {
            ::inet_ntop(AF_INET, packet + 24, text, sizeof text);  // the address asked for
        } else if (type == ETH_P_IPV6 && length >= 40) {
            const uint8_t next = packet[6];
            if (next == IPPROTO_ICMPV6 || next == IPPROTO_HOPOPTS) return;
            ::inet_ntop(AF_INET6, packet + 24, text, sizeof text);
        } else {
            return;
        }
        destinations_.insert(text);
    }

    int fd_;
    std::set<std::string> destinations_;
};

// Sends one datagram to the control address, which only the witness will see.
void send_control() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, kControlAddress, &to.sin_addr);
    const char probe[] = "control";
    EXPECT_EQ(::sendto(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof probe))
        << std::strerror(errno);
    ::close(fd);
}

// The lookup's answer: the record it found, nothing, or (with a test failure) nothing on an error.
std::optional<SealedRecord> looked_up(const Answer& answer) {
    EXPECT_EQ(answer.action, 0) << answer.text();
    if (answer.action != 0) return std::nullopt;
    ResultDecoder decoder(answer.payload);
    if (!decoder.boolean()) return std::nullopt;
    SealedRecord found = read_sealed(decoder);
    EXPECT_TRUE(decoder.at_end());
    return found;
}

TEST(RemoteRouteDht, TheDeviceFindsTheHostsPublishedRecordAndConnectsWithItsTicket) {
    SKIP_WITHOUT_LAB();
    OutwardWitness witness;
    DhtRouterSwarm swarm;
    const int64_t now = std::time(nullptr);

    // The host: a master, the ticket it gives the device, its record on the DHT.
    const Identity device = generate_identity(built_library());
    RemoteHost remote;
    ASSERT_NO_FATAL_FAILURE(start_remote_host(built_library(), device, now, remote));
    const SealedRecord& sealed = remote.sealed;
    const net::Bytes& ticket = remote.ticket;
    const Answer published = built_library().call_async(fn::dht_publish, sealed_args(sealed));
    ASSERT_EQ(published.action, 0) << published.text();
    EXPECT_GE(ResultDecoder(published.payload).u32(), 1u);
    // Read back by the other implementation, whose own check of the signature must pass.
    const json theirs = swarm.ask({{"op", "get"}, {"key", hex(sealed.public_key)}});
    EXPECT_EQ(theirs.value("valid", false), true) << theirs.dump();
    EXPECT_EQ(theirs.value("value", ""), hex(sealed.value));
    EXPECT_EQ(theirs.value("seq", int64_t{-1}), sealed.seq);
    // The device is another process in real use: its lookups must not lean on the host's node.
    ASSERT_EQ(built_library().call_sync(fn::dht_stop, ArgEncoder()).action, 0);

    // The device: today's key finds the record, the day before's finds nothing.
    const Answer keys_answer = built_library().call_sync(fn::remote_lookup_keys, ArgEncoder().bytes(ticket).i64(now));
    ASSERT_EQ(keys_answer.action, 0) << keys_answer.text();
    ResultDecoder keys(keys_answer.payload);
    ASSERT_EQ(keys.i32(), 2);
    const net::Bytes today = keys.bytes();
    const net::Bytes yesterday = keys.bytes();
    const std::optional<SealedRecord> found =
        looked_up(built_library().call_async(fn::dht_lookup, ArgEncoder().bytes(today)));
    ASSERT_TRUE(found.has_value()) << "the record was not found under today's key";
    EXPECT_EQ(found->public_key, sealed.public_key);
    EXPECT_EQ(found->seq, sealed.seq);
    EXPECT_EQ(found->value, sealed.value);
    EXPECT_EQ(found->signature, sealed.signature);
    EXPECT_FALSE(looked_up(built_library().call_async(fn::dht_lookup, ArgEncoder().bytes(yesterday))).has_value());

    std::vector<std::string> addresses;
    ASSERT_NO_FATAL_FAILURE(open_candidates(built_library(), ticket, *found, now, addresses));
    ASSERT_EQ(addresses, std::vector<std::string>{remote.candidate});

    ASSERT_NO_FATAL_FAILURE(expect_connects_first(built_library(), device, addresses,
                                                  remote.host->identity().public_key, ticket, remote.candidate));
    EXPECT_EQ(built_library().call_sync(fn::dht_stop, ArgEncoder()).action, 0);

    // Nothing was headed beyond the namespace but the test's own control datagram.
    send_control();
    EXPECT_EQ(witness.destinations_through(kControlAddress), std::set<std::string>{kControlAddress});
}

}  // namespace
}  // namespace vorblen::test
