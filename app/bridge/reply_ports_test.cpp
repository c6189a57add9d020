/*
 * Checks how ReplyPorts takes, orders, delivers and gives back posted messages. postText plays the
 * library by posting heap bytes, and releaseMessage counts each return in g_released, which the
 * tests compare with what their handlers saw. Posting only queues, so nothing is delivered until a
 * test runs the event loop through spinUntil or spinFor; checks placed before that see the state
 * between acceptance and delivery.
 */
#include "app/bridge/reply_ports.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// Messages as the library posts them: heap bytes that the receiver gives back once.
std::atomic<int> g_released{0};

// Frees what postText allocated, so a message released twice would be a double free as well as a
// wrong count.
void releaseMessage(VorblenPostedMessage message) {
    ++g_released;
    std::free(message.ptr);
}

// Posts a copy of `text` the way the library does: the struct is overwritten right after the
// call, and refused bytes stay with the poster, who frees them.
bool postText(ReplyPorts& ports, int64_t port, const std::string& text) {
    // The extra byte keeps the request above zero, for which malloc may return null; it is not
    // part of the message.
    auto* bytes = static_cast<uint8_t*>(std::malloc(text.size() + 1));
    std::memcpy(bytes, text.data(), text.size());
    VorblenPostedMessage message{bytes, static_cast<int32_t>(text.size())};
    const bool taken = ports.post(port, &message);
    // Delivery comes later, so a queue that kept the struct's address instead of a copy would now
    // read zeros.
    std::memset(&message, 0, sizeof message);
    if (!taken) std::free(bytes);
    return taken;
}

class ReplyPortsTest : public ::testing::Test {
protected:
    // The counter is global, so without the reset a test would start with the releases of the one
    // before it.
    void SetUp() override { g_released = 0; }
};

TEST_F(ReplyPortsTest, DeliversOnTheMainThreadInPostingOrderNeverInline) {
    ReplyPorts ports(&releaseMessage);
    std::vector<std::string> received;
    bool allOnMainThread = true;
    const int64_t port = ports.open([&](std::string_view message) {
        received.emplace_back(message);
        allOnMainThread = allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });

    // From the main thread, as the library answers a request that fails to decode.
    ASSERT_TRUE(postText(ports, port, "first"));
    EXPECT_TRUE(received.empty()) << "delivered inside post()";

    // With "first" this makes 901 queued messages, far above the 64 delivered per turn, so the
    // drain has to reschedule itself: 14 full turns carry 896 and a 15th the last 5.
    constexpr int kPerThread = 300;
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        posters.emplace_back([&ports, port, t] {
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_TRUE(postText(ports, port, std::to_string(t) + ":" + std::to_string(i)));
            }
        });
    }
    // Joining before the loop runs puts the whole backlog in the queue before the first delivery.
    for (auto& poster : posters) poster.join();

    ASSERT_TRUE(vorblen::test::spinUntil([&] { return received.size() == 1 + 3 * kPerThread; }));
    EXPECT_TRUE(allOnMainThread);
    EXPECT_EQ(received.front(), "first");
    // Each poster's messages keep their order.
    std::vector<int> next(3, 0);
    // Starts at 1 because "first" has no thread prefix. Threads may interleave freely, so only the
    // order within each is checked: "2:17" must arrive when next[2] is 17.
    for (size_t i = 1; i < received.size(); ++i) {
        const int t = received[i][0] - '0';
        EXPECT_EQ(received[i], std::to_string(t) + ":" + std::to_string(next[t])) << "at " << i;
        ++next[t];
    }
    // A drain releases each message right after its handler, before returning to the loop, so the
    // last one is counted by now.
    EXPECT_EQ(g_released, static_cast<int>(received.size()));
    ports.close(port);
}

TEST_F(ReplyPortsTest, RefusesWhatNoOpenPortCanTake) {
    ReplyPorts ports(&releaseMessage);
    int delivered = 0;
    const auto count = [&](std::string_view) { ++delivered; };

    const int64_t closed = ports.open(count);
    ports.close(closed);
    const int64_t once = ports.openOnce(count);
    ASSERT_TRUE(postText(ports, once, "the one"));
    // A one-shot port counts as closed once it accepts its message, here before delivery.
    EXPECT_FALSE(ports.isOpen(once));

    struct Case {
        const char* name;
        int64_t port;
    };
    // Port numbers count up from 1, so this test holds only 1 and 2, and 999'999 is unknown.
    const Case cases[] = {
        {"never opened", 999'999},
        {"closed", closed},
        {"a one-shot port that took its message", once},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(postText(ports, c.port, "refused"));
    }

    ASSERT_TRUE(vorblen::test::spinUntil([&] { return delivered == 1; }));
    // Gives a second, wrongly queued delivery time to show up before the count is checked again.
    vorblen::test::spinFor(20ms);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(g_released, 1) << "refused bytes stay with the poster";
    EXPECT_EQ(ports.openCount(), 0u);
}

TEST_F(ReplyPortsTest, AMessageForAPortClosedBeforeDeliveryIsReleasedUndelivered) {
    ReplyPorts ports(&releaseMessage);
    int delivered = 0;
    const int64_t port = ports.open([&](std::string_view) { ++delivered; });
    const int64_t other = ports.open([&](std::string_view) { ++delivered; });
    ASSERT_TRUE(postText(ports, port, "late"));
    // Closing falls between acceptance and delivery: the message is already queued but no longer
    // has a handler.
    ports.close(port);
    ASSERT_TRUE(postText(ports, other, "on time"));

    // Waits for releases, not deliveries, because both messages are given back but only one
    // reaches a handler.
    ASSERT_TRUE(vorblen::test::spinUntil([&] { return g_released == 2; }));
    EXPECT_EQ(delivered, 1);
    ports.close(other);
}

TEST_F(ReplyPortsTest, AfterShutdownEveryPostIsRefusedAndNothingQueuedArrives) {
    int delivered = 0;
    {
        // The inner scope destroys the ports while their drain event is still queued; `delivered`
        // sits outside so that it can be read afterwards.
        ReplyPorts ports(&releaseMessage);
        const int64_t port = ports.open([&](std::string_view) { ++delivered; });
        ASSERT_TRUE(postText(ports, port, "queued before the end"));
        ports.shutdown();
        EXPECT_EQ(g_released, 1) << "what was taken is given back at shutdown";
        EXPECT_FALSE(postText(ports, port, "after the end"));
        EXPECT_FALSE(ports.isOpen(port));
    }
    vorblen::test::spinFor(20ms);  // the queued delivery must not touch the destroyed ports
    EXPECT_EQ(delivered, 0);
    // Still 1: the destructor calls shutdown() again, which returns early and releases nothing
    // twice.
    EXPECT_EQ(g_released, 1);
}

TEST_F(ReplyPortsTest, WithoutAReleaseFunctionNothingIsTaken) {
    ReplyPorts ports;
    int delivered = 0;
    const int64_t port = ports.open([&](std::string_view) { ++delivered; });
    // The refusal leaves the port open, so the same port can take a message once a release
    // function is set.
    EXPECT_FALSE(postText(ports, port, "could not be given back"));
    ports.setRelease(&releaseMessage);
    EXPECT_TRUE(postText(ports, port, "now"));
    ASSERT_TRUE(vorblen::test::spinUntil([&] { return delivered == 1; }));
    ports.close(port);
}

TEST_F(ReplyPortsTest, AHandlerMayCloseItsOwnPortAndOpenAnother) {
    ReplyPorts ports(&releaseMessage);
    std::vector<std::string> received;
    int64_t second = 0;
    int64_t first = 0;
    // `first` is captured by reference and assigned before the loop can run the handler. Handlers
    // run without the lock held, so close() and openOnce() do not deadlock, and drain() holds its
    // own reference to the handler, which therefore survives the closing of its port.
    first = ports.open([&](std::string_view message) {
        received.emplace_back(message);
        ports.close(first);
        second = ports.openOnce([&](std::string_view reply) { received.emplace_back(reply); });
    });
    ASSERT_TRUE(postText(ports, first, "a"));
    // Accepted, because the port closes only when "a" is delivered; this message is then released
    // without a handler.
    ASSERT_TRUE(postText(ports, first, "dropped: closed by the handler of a"));
    // Port numbers are never 0, so a non-zero `second` shows that the handler has run.
    ASSERT_TRUE(vorblen::test::spinUntil([&] { return second != 0; }));
    ASSERT_TRUE(postText(ports, second, "b"));
    ASSERT_TRUE(vorblen::test::spinUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));
    // Three releases for two deliveries: "a", the dropped message and "b".
    ASSERT_TRUE(vorblen::test::spinUntil([&] { return g_released == 3; }));
    EXPECT_EQ(ports.openCount(), 0u);
}

}  // namespace
}  // namespace vorblen
