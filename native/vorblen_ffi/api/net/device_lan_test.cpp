// Host discovery and the remote route through the built libvorblen_ffi.so, in a network namespace
// that this process makes for itself before it loads the library (tests/support/network_lab.h).
// Nothing leaves the namespace. Needs root; every test skips with the reason otherwise.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/built_library.h"
#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "tests/support/network_lab.h"
#include "tests/support/remote_route.h"
#include "tests/support/table_host.h"

namespace vorblen::test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kDiscoveryPort = 18253;
constexpr const char* kLanAddress = kLabLanAddress;
constexpr const char* kGlobalAddress = kLabGlobalAddress;

class LabEnvironment : public testing::Environment {
public:
    // Only this thread moves; the library's threads are made from it later and follow.
    void SetUp() override { lab_problem() = enter_network_lab(); }
};

// The initializer runs before main, so the environment is registered by the time the tests start.
// googletest owns the object and deletes it itself.
const auto* const kLab = testing::AddGlobalTestEnvironment(new LabEnvironment);

// A socket on the discovery port that notes where each datagram was addressed to.
class AskObserver {
public:
    // IP_PKTINFO makes the kernel attach the destination address to a received datagram. Without
    // it the loop in collect finds no matching control message and destinations_ stays empty.
    AskObserver() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        // The address stays zero, which is INADDR_ANY. Bound to the LAN address alone, the socket
        // would not be given the broadcasts.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(kDiscoveryPort);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    }
    ~AskObserver() { ::close(fd_); }
    AskObserver(const AskObserver&) = delete;
    AskObserver& operator=(const AskObserver&) = delete;

    // Reads what arrives within `wait`, noting each destination address.
    void collect(std::chrono::milliseconds wait) {
        pollfd fd{fd_, POLLIN, 0};
        // The wait starts anew after each datagram, so this returns after `wait` of silence, not
        // after `wait` in total. Zero takes what is already queued and returns.
        while (::poll(&fd, 1, static_cast<int>(wait.count())) > 0) {
            char data[512];
            char control[256];
            iovec vector{data, sizeof data};
            // Built anew for each datagram: recvmsg overwrites msg_controllen with the length it
            // filled in, and a reused header would offer the next call only that much room.
            msghdr header{};
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            const ssize_t size = ::recvmsg(fd_, &header, 0);
            if (size < 0) break;
            sizes_.insert(static_cast<size_t>(size));
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char text[INET_ADDRSTRLEN];
                ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
                destinations_.push_back(text);
            }
        }
    }

    const std::vector<std::string>& destinations() const { return destinations_; }
    const std::set<size_t>& sizes() const { return sizes_; }

private:
    int fd_;
    std::vector<std::string> destinations_;
    std::set<size_t> sizes_;
};

// The answer of find_host: the text, "absent", or "error <text>".
std::string find_result(const Answer& answer) {
    if (answer.action != 0) return "error " + answer.text();
    ResultDecoder decoder(answer.payload);
    // A flag comes first and the text follows only when it is set; at_end then catches bytes left
    // over in either case.
    const bool present = decoder.boolean();
    std::string result = present ? decoder.text() : "absent";
    EXPECT_TRUE(decoder.at_end());
    return result;
}

ArgEncoder find_args(const net::Bytes& key, const std::string& last) {
    // The order is that of find_host's parameters: key, address, port.
    return std::move(ArgEncoder().bytes(key).text(last).u16(kDiscoveryPort));
}

// Runs find_host while the observer listens; its answer.
std::string observed_search(AskObserver& observer, const std::string& last) {
    const int64_t port = Mailboxes::open_port();
    const auto started = std::chrono::steady_clock::now();
    // The key has the 32 bytes that the argument check asks for, so the call gets past it and the
    // search really runs.
    built_library().dispatch_async(fn::find_host, port, find_args(net::Bytes(32, 0x3c), last));
    std::optional<Answer> answer;
    while (!answer) {
        // Listening and looking for the answer take turns on this thread. The mailbox is asked
        // with pending first, so that wait does not hold up the listening.
        observer.collect(50ms);
        if (Mailboxes::pending(port) > 0) answer = Mailboxes::wait(port);
        if (std::chrono::steady_clock::now() - started > 30s) return "no answer";
    }
    std::printf(
        "search ended after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
    // Picks up asks still queued on the socket when the answer came.
    observer.collect(0ms);
    return find_result(*answer);
}

TEST(FindHostLan, AsksTheLastAddressAndBothBroadcastsThenGivesNothing) {
    SKIP_WITHOUT_LAB();
    AskObserver observer;
    std::string address = kLanAddress;
    // The observer is on 18253, so seeing this ask shows that the search uses the discovery port,
    // not the 18251 given with the address.
    address += ":18251";
    EXPECT_EQ(observed_search(observer, address), "absent");
    // A multiset ignores the order of the asks but counts repeats, so a second ask to the same
    // address would fail the comparison.
    const std::multiset<std::string> destinations(observer.destinations().begin(), observer.destinations().end());
    EXPECT_EQ(destinations, (std::multiset<std::string>{kLanAddress, "255.255.255.255", "192.168.1.255"}));
    EXPECT_EQ(observer.sizes(), (std::set<size_t>{29}));  // asks only
}

TEST(FindHostLan, AnIpv6LastAddressGetsTheBroadcastAskOnly) {
    SKIP_WITHOUT_LAB();
    AskObserver observer;
    EXPECT_EQ(observed_search(observer, "[" + std::string(kGlobalAddress) + "]:18251"), "absent");
    EXPECT_EQ(observer.destinations(), (std::vector<std::string>{"255.255.255.255"}));
}

TEST(FindHostLan, FindsARunningHostAtItsConnectionPort) {
    SKIP_WITHOUT_LAB();
    TableHost host(built_library(), TableHost::Options().bind_to("0.0.0.0:0").discovery_on(kDiscoveryPort));
    ASSERT_TRUE(host.started());
    // The last address names port 1, so the host.port() expected below has to come from the search
    // and not from the argument.
    const Answer answer = built_library().call_async(
        fn::find_host, find_args(host.identity().public_key, std::string(kLanAddress) + ":1"));
    EXPECT_EQ(find_result(answer), std::string(kLanAddress) + ":" + std::to_string(host.port()));
}

// ---------------------------------------------------------------------------------------------
// The remote route: the host's record sealed and opened through the table, then the race.

TEST(RemoteRouteLan, ConnectsFirstToTheCandidatesOfAnOpenedRecord) {
    SKIP_WITHOUT_LAB();
    const Identity device = generate_identity(built_library());
    // One time serves the sealing, the lookup keys and the opening, so a run across midnight
    // cannot put them on different days.
    const int64_t now = std::time(nullptr);
    RemoteHost remote;
    ASSERT_NO_FATAL_FAILURE(start_remote_host(built_library(), device, now, remote));

    // The device's side: the record is found under one of today's lookup keys, then opened.
    const Answer keys_answer =
        built_library().call_sync(fn::remote_lookup_keys, ArgEncoder().bytes(remote.ticket).i64(now));
    ASSERT_EQ(keys_answer.action, 0) << keys_answer.text();
    ResultDecoder keys(keys_answer.payload);
    bool listed = false;
    // The payload is a count followed by that many keys. After a match the short circuit stops
    // reading and the loop only counts down, so the decoder may be left before its end.
    for (int32_t n = keys.i32(); n > 0; --n) listed = listed || keys.bytes() == remote.sealed.public_key;
    EXPECT_TRUE(listed);
    std::vector<std::string> addresses;
    ASSERT_NO_FATAL_FAILURE(open_candidates(built_library(), remote.ticket, remote.sealed, now, addresses));
    ASSERT_EQ(addresses, std::vector<std::string>{remote.candidate});

    ASSERT_NO_FATAL_FAILURE(expect_connects_first(built_library(), device, addresses,
                                                  remote.host->identity().public_key, remote.ticket, remote.candidate));
}

}  // namespace
}  // namespace vorblen::test
