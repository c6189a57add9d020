/*
 * Exercises the two channels between the network side and the application: the one that carries a
 * single request's updates and reply, and the bounded queue of host events. The request tests play
 * both ends, sending through the channel's senders and polling its receiver, and move or replace
 * one end to imitate a side that has gone away. The queue tests run real coroutines on the shared
 * runtime, because a send that waits for room has to be suspended while the test goes on
 * receiving.
 */
#include "vorblen_net/host/host_event.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/run_task.h"
#include "vorblen_net/host/request_channel.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

using test::run;

HostEvent failed(RefuseReason reason) {
    return HostEvent{HostEvent::PairingFailed{reason}};
}

// Text adds up while positions overwrite each other: 5, 4, 2 leaves 2. Taking empties the slot, so
// the second take of either kind finds nothing.
TEST(RequestChannel, PartialTextIsCoalescedAndOnlyTheNewestPositionKept) {
    RequestChannel channel = make_request_channel(net_runtime().executor(), UpdateWants{true, true});
    for (const char* piece : {"a", "b", "c"})
        EXPECT_TRUE(channel.updates->send(RequestUpdate{piece, "r", std::nullopt}));
    for (uint32_t position : {5u, 4u, 2u}) EXPECT_TRUE(channel.updates->send(RequestUpdate{"", "", position}));
    EXPECT_EQ(channel.receiver.take_position(), 2u);
    EXPECT_EQ(channel.receiver.take_position(), std::nullopt);
    const auto partial = channel.receiver.take_partial();
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->content, "abc");
    EXPECT_EQ(partial->reasoning, "rrr");
    EXPECT_FALSE(channel.receiver.take_partial());
}

TEST(RequestChannel, PartialTextPastTheLimitStopsPartialsInsteadOfLeavingAGap) {
    // The first flag asks for partial text, the second for queue positions.
    RequestChannel channel = make_request_channel(net_runtime().executor(), UpdateWants{true, false});
    EXPECT_TRUE(channel.updates->send(RequestUpdate{std::string(kPendingPartialLimit - 1, 'x'), "", std::nullopt}));
    // One byte below the limit is pending, so two more would make limit + 1. The failing send also
    // throws away the text already held, as the empty take below shows.
    EXPECT_FALSE(channel.updates->send(RequestUpdate{"yy", "", std::nullopt}));
    EXPECT_FALSE(channel.receiver.take_partial());
    // Later, small pieces would follow a gap: they are refused too.
    EXPECT_FALSE(channel.updates->send(RequestUpdate{"z", "", std::nullopt}));
    EXPECT_FALSE(channel.receiver.take_partial());
}

TEST(RequestChannel, RefusesUpdatesTheChatDidNotAskFor) {
    RequestChannel queue_only = make_request_channel(net_runtime().executor(), UpdateWants{false, true});
    EXPECT_FALSE(queue_only.updates->send(RequestUpdate{"text", "", std::nullopt}));
    EXPECT_TRUE(queue_only.updates->send(RequestUpdate{"", "", 1}));
    // With nothing wanted there is no update sender at all, so callers have to test the optional
    // before using it.
    RequestChannel none = make_request_channel(net_runtime().executor(), UpdateWants{});
    EXPECT_FALSE(none.updates.has_value());
}

TEST(RequestChannel, ReplyIsDeliveredOnce) {
    RequestChannel channel = make_request_channel(net_runtime().executor(), UpdateWants{});
    EXPECT_EQ(channel.receiver.answer(), RequestReceiver::Answer::Waiting);
    EXPECT_TRUE(channel.reply.send(RequestReply{200, "one"}));
    EXPECT_FALSE(channel.reply.send(RequestReply{200, "two"}));
    EXPECT_EQ(channel.receiver.answer(), RequestReceiver::Answer::Replied);
    EXPECT_EQ(channel.receiver.take_reply().body, "one");
}

TEST(RequestChannel, DroppedSenderAndGoneHandlerAreTold) {
    {
        RequestChannel channel = make_request_channel(net_runtime().executor(), UpdateWants{});
        // Assigning an empty sender destroys the real one without a reply, which the receiver
        // tells apart from still Waiting.
        channel.reply = ReplySender();
        EXPECT_EQ(channel.receiver.answer(), RequestReceiver::Answer::Dropped);
    }
    int hook_runs = 0;
    ReplySender sender;
    std::optional<UpdateSender> updates;
    {
        RequestChannel channel = make_request_channel(net_runtime().executor(), UpdateWants{true, true});
        // With both senders moved out, the closing brace destroys the receiver alone. That is how
        // a handler that ended early looks to the application.
        sender = std::move(channel.reply);
        updates = std::move(channel.updates);
        sender.on_handler_gone([&] { ++hook_runs; });
        EXPECT_FALSE(sender.handler_gone());
    }
    EXPECT_EQ(hook_runs, 1);
    EXPECT_TRUE(sender.handler_gone());
    EXPECT_FALSE(sender.send(RequestReply{200, "late"}));
    EXPECT_FALSE(updates->send(RequestUpdate{"late", "", std::nullopt}));
    sender.on_handler_gone([&] { ++hook_runs; });  // registered after the task went: runs at once
    EXPECT_EQ(hook_runs, 2);
}

// The receiver dies at the end of the block here too, but the reply was sent first, so the hook
// stays silent.
TEST(RequestChannel, HookDoesNotRunForAnAnsweredRequest) {
    int hook_runs = 0;
    ReplySender sender;
    {
        RequestChannel channel = make_request_channel(net_runtime().executor(), UpdateWants{});
        sender = std::move(channel.reply);
        sender.on_handler_gone([&] { ++hook_runs; });
        EXPECT_TRUE(sender.send(RequestReply{200, "ok"}));
    }
    EXPECT_EQ(hook_runs, 0);
}

// The sender is a by-value parameter, so the coroutine frame owns a copy for as long as the send
// is suspended.
asio::awaitable<bool> send_event(HostEventSender sender, RefuseReason reason) {
    co_return co_await sender.send(failed(reason));
}

TEST(HostEventQueue, FullQueueDropsNonWaitingSendsAndHoldsWaitingOnes) {
    HostEventQueue queue = make_host_event_queue(net_runtime().executor(), 2);
    EXPECT_TRUE(queue.sender.try_send(failed(RefuseReason::Full)));
    EXPECT_TRUE(queue.sender.try_send(failed(RefuseReason::WrongCode)));
    EXPECT_FALSE(queue.sender.try_send(failed(RefuseReason::BadRequest)));
    auto waiting = net_runtime().spawn(send_event(queue.sender, RefuseReason::PairingClosed));
    // Still unfinished after 50 ms: both slots are taken, so the send is suspended rather than
    // refused.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    std::vector<RefuseReason> order;
    for (int i = 0; i < 3; ++i) {
        // The first receive frees a slot for the suspended send, which is why a third event
        // arrives. BadRequest was dropped by try_send and does not appear.
        const std::optional<HostEvent> event = run(queue.receiver.receive());
        ASSERT_TRUE(event);
        order.push_back(std::get<HostEvent::PairingFailed>(event->value).reason);
    }
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(order, (std::vector{RefuseReason::Full, RefuseReason::WrongCode, RefuseReason::PairingClosed}));
}

TEST(HostEventQueue, GoneReceiverFailsSendsAndGoneSendersEndReceive) {
    {
        HostEventQueue queue = make_host_event_queue(net_runtime().executor(), 1);
        EXPECT_TRUE(queue.sender.try_send(failed(RefuseReason::Full)));
        // The queue's one slot is taken, so this send cannot finish. Whether it is suspended or
        // not yet started when the receiver goes, it has to return false.
        auto waiting = net_runtime().spawn(send_event(queue.sender, RefuseReason::WrongCode));
        queue.receiver = HostEventReceiver();
        EXPECT_FALSE(waiting.get());
        EXPECT_FALSE(queue.sender.try_send(failed(RefuseReason::Full)));
    }
    {
        HostEventQueue queue = make_host_event_queue(net_runtime().executor(), 4);
        HostEventSender copy = queue.sender;
        EXPECT_TRUE(copy.try_send(failed(RefuseReason::Full)));
        // Both copies are replaced, so no sender is left and the receiver can reach the end of the
        // queue.
        queue.sender = HostEventSender();
        copy = HostEventSender();
        EXPECT_TRUE(run(queue.receiver.receive()).has_value());  // what was queued still arrives
        EXPECT_FALSE(run(queue.receiver.receive()).has_value());
    }
}

}  // namespace
}  // namespace vorblen::net
