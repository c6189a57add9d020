// The notices stream of the host server through the built libvorblen_ffi.so, over real QUIC on
// loopback: request ids, delivery of events queued before the subscription, the one subscription
// per server, and the end of the stream at shutdown.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/built_library.h"
#include "tests/support/child_process.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/hex.h"
#include "tests/support/table_host.h"

namespace vorblen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A host that admits the given peers, each connected once.
struct Admitting {
    TableHost host{built_library()};
    std::vector<int> conns;

    // Only EXPECT checks are possible here, since gtest's ASSERT macros return from the function
    // and a constructor cannot use them. A peer that fails to connect gets 0 in `conns`, which
    // keeps the indexes in step with `peers`.
    explicit Admitting(const std::vector<DevicePeer*>& peers) {
        std::vector<net::Bytes> keys;
        for (auto* peer : peers) keys.push_back(unhex(peer->key()));
        EXPECT_EQ(host.set_allowed(keys).action, kSuccess);
        for (auto* peer : peers) {
            const json connected =
                peer->request({{"op", "connect"}, {"address", host.address()}, {"host_key", host.public_key_hex()}});
            EXPECT_TRUE(connected.contains("conn")) << connected.dump();
            conns.push_back(connected.value("conn", 0));
        }
    }
};

// Does not wait for the answer: the returned tag is what the test later hands to peer.answer().
std::string send_call(DevicePeer& peer, int conn, const std::string& body) {
    return peer.send({{"op", "call"}, {"conn", conn}, {"method", "echo"}, {"body", body}});
}

// The half of FirstRequestIdIsOne that runs in the process it starts.
TEST(ChildProcess, FirstRequestIdInAFreshProcess) {
    if (std::getenv("VORBLEN_FRESH_PROCESS") == nullptr) GTEST_SKIP() << "runs inside FirstRequestIdIsOne";
    DevicePeer peer;
    Admitting admitting({&peer});
    Notices notices(built_library(), admitting.host.id());
    const std::string tag = send_call(peer, admitting.conns[0], "first");
    const HostNotice call = notices.expect(kCall);
    // Nothing in this process has drawn an id before, so the call gets the counter's starting
    // value.
    EXPECT_EQ(call.id, 1);
    EXPECT_EQ(admitting.host.reply(call.id, 200, "").action, kSuccess);
    EXPECT_TRUE(peer.answer(tag));
    EXPECT_EQ(admitting.host.shutdown().action, kSuccess);
}

TEST(HostNoticesIds, FirstRequestIdIsOne) {
    // A process of its own: the counter belongs to the process, and other tests here use it.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The test binary starts itself again: env sets the variable that lifts the skip, and the
    // filter keeps every other test out, so none can draw an id first.
    const auto result = run_process(
        {"/usr/bin/env", "VORBLEN_FRESH_PROCESS=1", self, "--gtest_filter=ChildProcess.FirstRequestIdInAFreshProcess"},
        {}, 120s);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // The exit code alone proves little: gtest also returns 0 when the filter matches nothing or
    // the test was skipped. Only a test that really ran is counted as passed here.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

TEST(HostNoticesIds, TwoChatsGetConsecutiveIds) {
    DevicePeer first_peer, second_peer;
    Admitting admitting({&first_peer, &second_peer});
    Notices notices(built_library(), admitting.host.id());
    const std::string first_tag =
        first_peer.send({{"op", "chat"}, {"conn", admitting.conns[0]}, {"body", "one"}, {"stream", false}});
    // Awaited before the second chat is sent. Ids are drawn when the forwarder handles an event,
    // and two chats under way on separate connections could reach the queue in either order.
    const HostNotice first = notices.expect(kChat);
    const std::string second_tag =
        second_peer.send({{"op", "chat"}, {"conn", admitting.conns[1]}, {"body", "two"}, {"stream", true}});
    const HostNotice second = notices.expect(kChat);
    EXPECT_EQ(first.body, "one");
    EXPECT_EQ(hex(first.device_key), first_peer.key());
    EXPECT_EQ(second.body, "two");
    EXPECT_EQ(hex(second.device_key), second_peer.key());
    EXPECT_GT(first.id, 0);
    // Streamed or not, chats draw from the same counter, and nothing else in the process asks for
    // an id between these two.
    EXPECT_EQ(second.id, first.id + 1);
    EXPECT_EQ(admitting.host.shutdown().action, kSuccess);
}

TEST(HostNoticesIds, SecondServerContinuesTheCount) {
    DevicePeer peer;
    int64_t last = 0;
    // Each round builds a new server while the process, and with it the counter, stays the same:
    // if round 0 sees id 5, round 1 must see 6.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Admitting admitting({&peer});
        Notices notices(built_library(), admitting.host.id());
        const std::string tag = send_call(peer, admitting.conns[0], "x");
        const HostNotice call = notices.expect(kCall);
        if (round == 1) {
            EXPECT_EQ(call.id, last + 1);
        }
        last = call.id;
        EXPECT_EQ(admitting.host.reply(call.id, 200, "").action, kSuccess);
        EXPECT_TRUE(peer.answer(tag));
        EXPECT_EQ(admitting.host.shutdown().action, kSuccess);
    }
}

TEST(HostNoticesQueue, EventsMadeBeforeSubscribingArriveInOrder) {
    // Pairings, one after the other, enter the queue in a known order; each name tells which.
    DevicePeer peer;
    TableHost host{built_library()};
    constexpr int kEvents = 32;  // the queue's capacity
    // Nothing leaves the queue until someone subscribes, so all 32 events have to wait in it
    // together. Each request is answered before the next one starts, which fixes their order.
    for (int i = 0; i < kEvents; ++i) {
        host.open_pairing("amber-falcon", 300);  // a window admits one pairing
        const json paired = peer.request(
            {{"op", "pair"}, {"address", host.address()}, {"code", "amber-falcon"}, {"name", std::to_string(i)}}, 60s);
        ASSERT_EQ(paired.value("host_key", ""), host.public_key_hex()) << paired.dump();
    }
    Notices notices(built_library(), host.id());
    ASSERT_EQ(notices.subscribed().action, kSuccess);
    for (int i = 0; i < kEvents; ++i) {
        SCOPED_TRACE(i);
        const HostNotice notice = notices.expect(kPaired);
        EXPECT_EQ(notice.device_name, std::to_string(i));
        // One peer makes all the pairings, so the key is the same each time and only the name
        // shows a swapped or missing event.
        EXPECT_EQ(hex(notice.device_key), peer.key());
    }
    // And what comes after them follows on the same stream.
    DevicePeer other;
    host.open_pairing("amber-falcon", 300);
    const json refused =
        other.request({{"op", "pair"}, {"address", host.address()}, {"code", "maple-otter"}, {"name", "x"}}, 60s);
    EXPECT_EQ(refused.value("error", ""), "refused:wrong_code");
    // Both sides get the same reason: the device with "refused:" in front, the application as the
    // bare name.
    EXPECT_EQ(notices.expect(kPairingFailed).detail, "wrong_code");
    EXPECT_EQ(host.shutdown().action, kSuccess);
}

TEST(HostNoticesSubscription, SecondSubscriptionIsRefusedAndTheFirstGoesOn) {
    DevicePeer peer;
    Admitting admitting({&peer});
    Notices first(built_library(), admitting.host.id());
    ASSERT_EQ(first.subscribed().action, kSuccess);
    Notices second(built_library(), admitting.host.id());
    EXPECT_EQ(second.subscribed().action, kError);
    EXPECT_EQ(second.subscribed().text(), "internal:already subscribed");
    // The refused subscription drops its sink, so this stream ends without carrying a single
    // notice.
    EXPECT_FALSE(second.next().has_value());
    EXPECT_TRUE(second.ended());

    const std::string tag = send_call(peer, admitting.conns[0], "still here");
    // The refused attempt found the queue already taken and touched nothing else, so the first
    // forwarder still delivers and its requests can be answered.
    const HostNotice call = first.expect(kCall);
    EXPECT_EQ(call.body, "still here");
    EXPECT_EQ(admitting.host.reply(call.id, 200, "yes").action, kSuccess);
    EXPECT_TRUE(peer.answer(tag));
    EXPECT_EQ(admitting.host.shutdown().action, kSuccess);
}

TEST(HostNoticesSubscription, RefusedAfterTheFirstStreamEnded) {
    struct Case {
        const char* name;
        bool by_shutdown;  // else the application closed the stream's port
    };
    const Case cases[] = {{"ended by shutdown", true}, {"ended by a closed port", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevicePeer peer;
        Admitting admitting({&peer});
        {
            Notices first(built_library(), admitting.host.id());
            ASSERT_EQ(first.subscribed().action, kSuccess);
            if (c.by_shutdown) {
                EXPECT_EQ(admitting.host.shutdown().action, kSuccess);
                // Shutdown gives the signal; with no event queued the forwarder leaves its loop
                // and drops the sink, which ends the stream.
                EXPECT_FALSE(first.next().has_value());
                EXPECT_TRUE(first.ended());
            } else {
                Mailboxes::close_port(first.sink_port());
                // The forwarder learns of the closed port when its next post fails, and ends. Of
                // two calls, the one it did not take finds no receiver and is refused at once.
                const std::vector<std::string> tags{send_call(peer, admitting.conns[0], "one"),
                                                    send_call(peer, admitting.conns[0], "two")};
                // Lines with "closed" are passed over, so that the end of a connection is not
                // taken for the answer to a call.
                const auto refused = peer.wait_any(tags, [](const json& line) { return !line.contains("closed"); });
                ASSERT_TRUE(refused);
                EXPECT_TRUE(refused->contains("error")) << refused->dump();
            }
        }
        Notices again(built_library(), admitting.host.id());
        // The first subscription emptied the server's slot for the receiving end and nothing fills
        // it again, so it makes no difference how that stream ended.
        EXPECT_EQ(again.subscribed().action, kError);
        EXPECT_EQ(again.subscribed().text(), "internal:already subscribed");
        EXPECT_FALSE(again.next().has_value());
        EXPECT_TRUE(again.ended());
        (void)admitting.host.shutdown();
    }
}

TEST(HostNoticesShutdown, EventsQueuedBeforeShutdownEndWithTheStream) {
    DevicePeer peer;
    Admitting admitting({&peer});
    std::vector<std::string> tags;
    for (int i = 0; i < 3; ++i) tags.push_back(send_call(peer, admitting.conns[0], std::to_string(i)));
    // Without a subscriber the test has no notice by which to tell that the calls have reached the
    // queue, so it gives them time instead.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(admitting.host.shutdown().action, kSuccess);

    Notices notices(built_library(), admitting.host.id());
    // Shutdown does not take the receiving end, so a first subscription still succeeds afterwards.
    ASSERT_EQ(notices.subscribed().action, kSuccess);
    int delivered = 0;
    while (notices.next().has_value()) ++delivered;
    EXPECT_TRUE(notices.ended());
    // The signal is already given, so the forwarder flips a coin for each event it finds and stops
    // on the first loss. With three queued, none is delivered in one case out of two and all three
    // in one out of eight; any count from 0 to 3 is right.
    EXPECT_LE(delivered, 3);
    // No call waits for an answer that cannot come.
    for (const auto& tag : tags) {
        // Holds for delivered and undelivered calls alike, since the test replies to none of them.
        const auto answer = peer.answer(tag);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->contains("error")) << answer->dump();
    }
}

}  // namespace
}  // namespace vorblen::test
