/*
 * Drives HostSearch by hand, with made-up time points instead of a running clock and datagrams
 * built by make_answer instead of a socket. The tests cover the target list, the choice among
 * several answers, the accepted sender ranges and the edge of the deadline. No test sleeps, since
 * each passes its own times to on_asks_sent(), receive() and done().
 */
#include "vorblen_net/discovery/host_search.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorblen_net/remote/record/address_text.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Clock = HostSearch::Clock;

const DiscoveryKey kSearchKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const DiscoveryKey kSearchOtherKey{9, 9, 9};
const DiscoveryNonce kSearchNonce{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9};
constexpr uint16_t kDiscoveryPort = 18253;

// The text must parse, as the optional is dereferenced directly.
udp::endpoint at(const char* text) {
    return *parse_socket_address(text);
}

Bytes answer_bytes(const AnswerDatagram& answer) {
    return Bytes(answer.begin(), answer.end());
}

TEST(HostSearch, AsksTheLastAddressThenBothBroadcastsOnTheDiscoveryPort) {
    struct Case {
        const char* name;
        const char* last_known;  // nullptr: none
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        {"IPv4 last address",
         "192.168.1.20:40000",
         {"192.168.1.20:18253", "255.255.255.255:18253", "192.168.1.255:18253"}},
        {"no last address", nullptr, {"255.255.255.255:18253"}},
        // Listed, but the IPv4 socket cannot send it: only the broadcast goes out.
        {"IPv6 last address", "[fd00::20]:40000", {"[fd00::20]:18253", "255.255.255.255:18253"}},
        {"last address already a broadcast",
         "10.0.0.255:1",
         {"10.0.0.255:18253", "255.255.255.255:18253", "10.0.0.255:18253"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<udp::endpoint> last;
        if (c.last_known) last = at(c.last_known);
        // The targets and the ask are ready after construction; on_asks_sent() is not needed to
        // read them.
        const HostSearch search(kSearchKey, last, kDiscoveryPort, kSearchNonce);
        std::vector<std::string> targets;
        for (const auto& target : search.targets()) targets.push_back(socket_address_text(target));
        EXPECT_EQ(targets, c.targets);
        // Reading the ask back with the same key must yield the nonce that went in.
        EXPECT_EQ(consume_ask(kSearchKey, search.ask()), kSearchNonce);
    }
}

TEST(HostSearch, TakesTheFirstValidAnswerFromANonGlobalSender) {
    DiscoveryNonce other_nonce = kSearchNonce;
    // One flipped bit (0xa0 becomes 0xa1) is enough to make it the nonce of a different ask.
    other_nonce[0] ^= 0x01;
    // found_after is the state of the search after this datagram, not whether the datagram itself
    // was taken: it stays true for the later answer, which is ignored.
    struct Datagram {
        const char* name;
        Bytes bytes;
        const char* sender;
        bool found_after;
    };
    // In arrival order; only the first valid answer from the LAN counts.
    const Datagram arrivals[] = {
        {"wrong tag",
         [] {
             auto bad = make_answer(kSearchKey, kSearchNonce, 1111);
             bad[30] ^= 0x01;
             return answer_bytes(bad);
         }(),
         "192.168.1.9:18253", false},
        {"other host's key", answer_bytes(make_answer(kSearchOtherKey, kSearchNonce, 2222)), "192.168.1.9:18253",
         false},
        {"answer to another ask", answer_bytes(make_answer(kSearchKey, other_nonce, 3333)), "192.168.1.9:18253", false},
        {"valid, but from a global address", answer_bytes(make_answer(kSearchKey, kSearchNonce, 4444)), "8.8.8.8:18253",
         false},
        {"valid, but from a global IPv6 address", answer_bytes(make_answer(kSearchKey, kSearchNonce, 4445)),
         "[2400::1]:18253", false},
        {"valid from the LAN", answer_bytes(make_answer(kSearchKey, kSearchNonce, 18251)), "192.168.1.30:18253", true},
        {"a later valid answer", answer_bytes(make_answer(kSearchKey, kSearchNonce, 5555)), "192.168.1.31:18253", true},
    };
    // One search takes all arrivals in turn, so a refused datagram must leave it open for the next
    // one.
    HostSearch search(kSearchKey, at("192.168.1.20:18251"), kDiscoveryPort, kSearchNonce);
    const auto start = Clock::time_point{} + 100s;
    search.on_asks_sent(start);
    for (const auto& arrival : arrivals) {
        SCOPED_TRACE(arrival.name);
        // Each datagram arrives 10 ms into the 1500 ms wait, so lateness cannot be the reason for
        // a refusal.
        search.receive(arrival.bytes, at(arrival.sender), start + 10ms);
        EXPECT_EQ(search.result().has_value(), arrival.found_after);
    }
    ASSERT_TRUE(search.result().has_value());
    EXPECT_EQ(socket_address_text(*search.result()), "192.168.1.30:18251") << "sender's IP, announced port";
    // Done with 1490 ms of the wait left, because a result alone ends the search.
    EXPECT_TRUE(search.done(start + 10ms));
}

TEST(HostSearch, AcceptsAnyNonGlobalSender) {
    // The host only answers local networks; the device refuses only what the internet could send.
    for (const char* sender :
         {"127.0.0.1:18253", "10.0.0.7:1", "169.254.1.1:2", "100.64.0.1:3", "[fe80::1]:4", "[fd00::1]:5"}) {
        SCOPED_TRACE(sender);
        HostSearch search(kSearchKey, std::nullopt, kDiscoveryPort, kSearchNonce);
        search.on_asks_sent(Clock::time_point{});
        search.receive(answer_bytes(make_answer(kSearchKey, kSearchNonce, 18251)), at(sender), Clock::time_point{});
        ASSERT_TRUE(search.result().has_value());
        // Only the address comes from the sender; its port differs from the announced one on
        // purpose.
        EXPECT_EQ(search.result()->address(), at(sender).address());
        EXPECT_EQ(search.result()->port(), 18251);
    }
}

TEST(HostSearch, WaitsOneAndAHalfSecondsAfterTheAsks) {
    struct Case {
        const char* name;
        std::chrono::milliseconds arrival;
        bool found;
    };
    // The deadline itself is already too late, because done() compares with >=: 1499 ms is taken,
    // 1500 ms is not.
    const Case cases[] = {
        {"at once", 0ms, true},
        {"just in time", 1499ms, true},
        {"at the deadline", 1500ms, false},
        {"1.6 s late", 1600ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostSearch search(kSearchKey, std::nullopt, kDiscoveryPort, kSearchNonce);
        const auto sent = Clock::time_point{} + 42s;
        search.on_asks_sent(sent);
        EXPECT_EQ(search.deadline(), sent + 1500ms);
        EXPECT_FALSE(search.done(sent));
        search.receive(answer_bytes(make_answer(kSearchKey, kSearchNonce, 18251)), at("192.168.1.30:18253"),
                       sent + c.arrival);
        EXPECT_EQ(search.result().has_value(), c.found);
        // True in every case, but for different reasons: the first two have a result, the last two
        // have reached the deadline.
        EXPECT_TRUE(search.done(sent + c.arrival));
    }
}

}  // namespace
}  // namespace vorblen::net
