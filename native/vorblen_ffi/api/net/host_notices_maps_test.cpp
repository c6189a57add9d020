// The forwarder's request maps and its shutdown signal, in process: an entry lives while someone
// can still answer it, and a given signal is never lost.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/ffi_caller.h"
#include "tests/support/wait_until.h"
#include "vorblen_ffi/api/net/host_notices.h"
#include "vorblen_ffi/wire/posting.h"
#include "vorblen_net/host/request_channel.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::ffi {
namespace {

using namespace std::chrono_literals;
using test::Mailboxes;

// The forwarder changes the map on a "vorblen-net" thread while the test reads it, so even a count
// needs the lock.
size_t entries_of(ReplyMap& map) {
    std::lock_guard lock(map.mutex);
    return map.entries.size();
}

size_t entries_of(UpdateMap& map) {
    std::lock_guard lock(map.mutex);
    return map.entries.size();
}

// Polls for up to 5 seconds, because the forwarder works on another thread than the test.
bool eventually(const std::function<bool()>& condition) {
    return test::wait_until(condition, std::chrono::seconds(5));
}

// Takes the sending ends out of the channel and leaves the receiver with the caller, who thereby
// plays the waiting device.
net::HostEvent chat_event(net::RequestChannel& channel) {
    net::HostEvent::Chat chat;
    chat.body = "{}";
    chat.stream = true;
    chat.reply = std::move(channel.reply);
    chat.updates = std::move(channel.updates);
    return net::HostEvent{std::move(chat)};
}

class HostNoticesMaps : public ::testing::Test {
protected:
    void SetUp() override {
        Mailboxes::set_finalizer([](VorblenPostedMessage m) { std::free(m.ptr); });
        store_post_function(&Mailboxes::post);
    }
    void TearDown() override {
        // The forwarder has its own shared pointers to the maps and the signal, so it may still be
        // finishing when the fixture goes. Where it has already ended, giving the signal does no
        // harm.
        shutdown->give();
        stop_posting();
    }

    // Moves the receiver out of the queue, so a test can call this only once.
    void start_forwarder(int64_t port) {
        asio::co_spawn(asio::make_strand(net::net_runtime().executor()),
                       forward_host_notices(std::make_shared<StreamSink>(port), std::move(queue.receiver), replies,
                                            updates, shutdown),
                       asio::detached);
    }

    net::RequestChannel new_chat() {
        return net::make_request_channel(net::net_runtime().executor(), net::UpdateWants{true, true});
    }

    net::HostEventQueue queue = net::make_host_event_queue(net::net_runtime().executor());
    std::shared_ptr<ReplyMap> replies = std::make_shared<ReplyMap>();
    std::shared_ptr<UpdateMap> updates = std::make_shared<UpdateMap>();
    std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>(net::net_runtime().executor());
};

TEST_F(HostNoticesMaps, AnEntryGoesWhenItsDeviceIsGone) {
    const int64_t port = Mailboxes::open_port();
    start_forwarder(port);
    // On the heap, so that the test can end this one chat at a chosen moment while `waiting` lives
    // on.
    auto gone = std::make_unique<net::RequestChannel>(new_chat());
    net::RequestChannel waiting = new_chat();
    ASSERT_TRUE(queue.sender.try_send(chat_event(*gone)));
    ASSERT_TRUE(queue.sender.try_send(chat_event(waiting)));
    // A request is filed before its notice is posted: once both notices are pending, each map
    // holds 2 entries and the counts below need no polling.
    ASSERT_TRUE(eventually([&] { return Mailboxes::pending(port) == 2; }));
    EXPECT_EQ(entries_of(*replies), 2u);
    EXPECT_EQ(entries_of(*updates), 2u);

    gone.reset();  // the device's stream task ends unanswered
    // The hook clears one map after the other, so a reader may briefly see 1 and 2; the condition
    // waits until both are at 1.
    EXPECT_TRUE(eventually([&] { return entries_of(*replies) == 1 && entries_of(*updates) == 1; }))
        << "replies " << entries_of(*replies) << ", updates " << entries_of(*updates);
    EXPECT_EQ(waiting.receiver.answer(), net::RequestReceiver::Answer::Waiting);
}

TEST_F(HostNoticesMaps, ARequestWhoseNoticeCouldNotBePostedIsDropped) {
    const int64_t port = Mailboxes::open_port();
    // Closed before the forwarder starts, so the very first post fails.
    Mailboxes::close_port(port);
    start_forwarder(port);
    net::RequestChannel chat = new_chat();
    ASSERT_TRUE(queue.sender.try_send(chat_event(chat)));
    // The failed post makes the forwarder forget the request; destroying the filed reply end is
    // what turns the receiver's state to Dropped.
    EXPECT_TRUE(eventually([&] { return chat.receiver.answer() == net::RequestReceiver::Answer::Dropped; }))
        << "the device would wait for an answer nobody can give";
    EXPECT_EQ(entries_of(*replies), 0u);
    EXPECT_EQ(entries_of(*updates), 0u);
}

bool ends_in_time(ShutdownSignal& signal) {
    auto waited = asio::co_spawn(net::net_runtime().executor(), signal.wait(), asio::use_future);
    return waited.wait_for(5s) == std::future_status::ready;
}

// The forwarder waits on the signal or the next event, whichever comes first: a wait that took
// the wake-up and then lost that race must not take the signal with it.
TEST(ShutdownSignal, StaysGivenAfterAWaitHasEnded) {
    ShutdownSignal signal(net::net_runtime().executor());
    EXPECT_FALSE(signal.ready());
    signal.give();
    ASSERT_TRUE(ends_in_time(signal));
    EXPECT_TRUE(signal.ready());
    // wait() looks at the flag before it suspends, so a later wait needs no second wake-up.
    EXPECT_TRUE(ends_in_time(signal));
}

TEST(ShutdownSignal, AWaitBeforeTheSignalEndsWhenItIsGiven) {
    ShutdownSignal signal(net::net_runtime().executor());
    auto waited = asio::co_spawn(net::net_runtime().executor(), signal.wait(), asio::use_future);
    // Still waiting after 50 ms shows that the wait really suspends, so the give() below has a
    // waiter to rouse.
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    std::thread([&] { signal.give(); }).join();
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vorblen::ffi
