/*
 * Checks the responder in three steps: answer_ask alone on a table of senders, then served sockets
 * on loopback, then find_host against a responder in a network of its own. The socket tests serve
 * on port 0 and ask on the port they get back, so they need no fixed free port. Stopping finishes
 * in the background, so a released port is waited for instead of being checked once.
 */
#include "vorblen_net/discovery/discovery_responder.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait_until.h"
#include "vorblen_net/discovery/find_host.h"
#include "vorblen_net/discovery/testing/discovery_testing.h"
#include "vorblen_net/discovery/testing/lan_lab.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/remote/record/address_text.h"

namespace vorblen::net {
namespace {

using asio::ip::udp;
using test::run_on;
using test::TestSocket;

const DiscoveryKey kResponderKey{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a,
                                 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
                                 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f};
const DiscoveryKey kResponderOtherKey{0x21};
const DiscoveryNonce kResponderNonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Nothing has to listen on 4433: the responder takes its bind address from here and only announces
// the port.
const udp::endpoint kMainEndpoint(asio::ip::address_v4::loopback(), 4433);

Bytes changed_ask(ByteView datagram, const std::function<void(Bytes&)>& change) {
    Bytes out(datagram.begin(), datagram.end());
    change(out);
    return out;
}

TEST(DiscoveryResponder, AnswersOnlyValidAsksFromLocalNetworks) {
    const auto ask = make_ask(kResponderKey, kResponderNonce);
    const Bytes valid(ask.begin(), ask.end());
    struct Case {
        const char* name;
        Bytes datagram;
        const char* sender;
        bool answered;
    };
    // Rows about the sender use the valid ask and rows about the bytes use a private sender, so
    // each refusal has a single cause.
    const Case cases[] = {
        {"private IPv4", valid, "192.168.1.20", true},
        {"other private block", valid, "10.1.2.3", true},
        {"loopback", valid, "127.0.0.1", true},
        {"IPv4 link-local", valid, "169.254.7.7", true},
        {"IPv6 link-local", valid, "fe80::1", true},
        {"unique local", valid, "fd12:3456::1", true},
        {"private IPv4 mapped into IPv6", valid, "::ffff:192.168.1.20", true},
        {"public IPv4", valid, "8.8.8.8", false},
        {"carrier-grade NAT", valid, "100.64.0.1", false},
        {"global IPv6", valid, "2400::1", false},
        {"documentation", valid, "192.0.2.1", false},
        {"broadcast as sender", valid, "255.255.255.255", false},
        {"28 bytes", Bytes(ask.begin(), ask.end() - 1), "192.168.1.20", false},
        {"30 bytes", changed_ask(ask, [](Bytes& b) { b.push_back(0); }), "192.168.1.20", false},
        {"other magic", changed_ask(ask, [](Bytes& b) { b[0] = 'X'; }), "192.168.1.20", false},
        {"another host's key",
         [] {
             const auto other = make_ask(kResponderOtherKey, kResponderNonce);
             return Bytes(other.begin(), other.end());
         }(),
         "192.168.1.20", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = answer_ask(kResponderKey, 18251, c.datagram, asio::ip::make_address(c.sender));
        ASSERT_EQ(answer.has_value(), c.answered);
        if (answer) {
            // consume_answer yields a port only for the nonce it is given, so one comparison
            // covers both.
            EXPECT_EQ(consume_answer(kResponderKey, kResponderNonce, *answer), 18251) << "same nonce, announced port";
        }
    }
}

// Each test owns its runtime: its threads end with the test, and their crypto state with them.
uint16_t serve(Runtime& runtime, const std::shared_ptr<DiscoverySlot>& slot, uint16_t port) {
    return run_on(runtime, serve_discovery(slot, kMainEndpoint, kResponderKey, port));
}

// The responder answers in order, so the first answer that comes back shows which ask it took.
std::optional<uint16_t> announced_port(TestSocket& device, uint16_t discovery_port, const DiscoveryNonce& nonce) {
    device.send(make_ask(kResponderKey, nonce), udp::endpoint(asio::ip::address_v4::loopback(), discovery_port));
    const auto answer = device.receive();
    // No answer and an answer to another nonce both end as an empty result.
    if (!answer) return std::nullopt;
    return consume_answer(kResponderKey, nonce, *answer);
}

// The socket is closed once its port can be bound again (the close runs on the responder's strand).
bool port_released(uint16_t port) {
    return test::wait_until(
        [&] {
            try {
                // The bind fails with a system_error while the port is taken, which counts as not
                // yet, so wait_until tries again.
                TestSocket probe(udp::endpoint(asio::ip::address_v4::loopback(), port));
                return true;
            } catch (const std::system_error&) {
                return false;
            }
        },
        test::kGuard);
}

TEST(DiscoveryResponder, AnswersAValidAskAfterIgnoringBadOnes) {
    Runtime runtime("disc-test", 2);
    // Declared after the runtime, so destroyed first: a responder left in the slot posts its stop
    // to a strand of that runtime.
    auto slot = std::make_shared<DiscoverySlot>();
    const uint16_t port = serve(runtime, slot, 0);
    EXPECT_EQ(slot->port(), port);

    TestSocket device;
    const auto ask = make_ask(kResponderKey, kResponderNonce);
    const udp::endpoint responder(asio::ip::address_v4::loopback(), port);
    device.send(Bytes(ask.begin(), ask.end() - 1), responder);
    device.send(changed_ask(ask, [](Bytes& b) { b.push_back(0); }), responder);
    // Turns VBN2? into VBN2!, the magic of an answer, at the length of an ask.
    device.send(changed_ask(ask, [](Bytes& b) { b[4] = '!'; }), responder);
    device.send(make_ask(kResponderOtherKey, kResponderNonce), responder);
    device.send(Bytes(1500, 'V'), responder);

    // The bad asks above carry kResponderNonce, apart from the filler. An answer to one of them
    // would arrive first and fail consume_answer for the fresh nonce, so the check below would see
    // no port.
    DiscoveryNonce fresh = kResponderNonce;
    fresh[0] = 0xee;
    EXPECT_EQ(announced_port(device, port, fresh), kMainEndpoint.port()) << "the first answer is to the valid ask";
    slot->stop();
    EXPECT_TRUE(port_released(port));
}

TEST(DiscoveryResponder, NeedsARunningHost) {
    Runtime runtime("disc-test", 2);
    auto slot = std::make_shared<DiscoverySlot>();
    try {
        run_on(runtime, serve_discovery(slot, std::nullopt, kResponderKey, 0));
        ADD_FAILURE() << "served without a host";
    } catch (const NetError& error) {
        EXPECT_EQ(error.text(), "connect:host stopped");
    }
    EXPECT_FALSE(slot->port().has_value());
}

TEST(DiscoveryResponder, ServingAgainOnAnotherPortLeavesOneResponder) {
    Runtime runtime("disc-test", 2);
    auto slot = std::make_shared<DiscoverySlot>();
    const uint16_t first = serve(runtime, slot, 0);
    // The first responder still holds its port while this one binds, so the system has to pick
    // another.
    const uint16_t second = serve(runtime, slot, 0);
    ASSERT_NE(first, second);
    EXPECT_EQ(slot->port(), second);
    EXPECT_TRUE(port_released(first)) << "the first responder ended";
    TestSocket device;
    EXPECT_EQ(announced_port(device, second, kResponderNonce), kMainEndpoint.port());
    slot->stop();
}

TEST(DiscoveryResponder, ABusyPortFailsAfterItsRetriesAndTheFirstKeepsAnswering) {
    Runtime runtime("disc-test", 2);
    auto slot = std::make_shared<DiscoverySlot>();
    const uint16_t port = serve(runtime, slot, 0);
    try {
        // The new socket is bound before the old responder stops, so the port is blocked by the
        // slot's own responder. The call throws after 20 pauses of 50 ms, about 1 second.
        serve(runtime, slot, port);
        ADD_FAILURE() << "bound a port that was in use";
    } catch (const NetError& error) {
        EXPECT_EQ(error.area(), "io");
        // The text is the system's message, so only its presence is checked.
        EXPECT_FALSE(error.detail().empty());
    }
    EXPECT_EQ(slot->port(), port);
    TestSocket device;
    EXPECT_EQ(announced_port(device, port, kResponderNonce), kMainEndpoint.port());
    slot->stop();
}

TEST(FindHost, FindsAResponderOnLoopback) {
    // Inside a namespace of its own: the search also broadcasts, and that must not leave the machine.
    std::optional<udp::endpoint> found, not_found;
    // Results are carried out of the lambda and checked after it, since ASSERT_TRUE and GTEST_SKIP
    // return only from the function they stand in.
    const bool made = test::run_in_loopback_network([&] {
        Runtime runtime("disc-loopback", 2);
        auto slot = std::make_shared<DiscoverySlot>();
        const uint16_t port = run_on(runtime, serve_discovery(slot, kMainEndpoint, kResponderKey, 0));
        // Port 9 is not the discovery port: the search uses just the address and asks on the port
        // it is given, so 4433 in the result comes from the answer.
        const udp::endpoint last_known(asio::ip::address_v4::loopback(), 9);
        found = run_on(runtime, find_host(kResponderKey, last_known, port));
        not_found = run_on(runtime, find_host(kResponderOtherKey, last_known, port));
        slot->stop();
    });
    if (!made) GTEST_SKIP() << "cannot make a network namespace here (needs root)";
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(socket_address_text(*found), "127.0.0.1:4433");
    EXPECT_FALSE(not_found.has_value()) << "a host answers only asks made with its own key";
}

}  // namespace
}  // namespace vorblen::net
