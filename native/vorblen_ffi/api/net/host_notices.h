// The hand-over between a host server and the application: one forwarder task per server turns
// the server's HostEvents into HostNotices on the application's stream, gives every chat and
// call a request id, and files the ends on which the waiting device session listens, so that
// HostServer_reply, _partial and _queued can find them by that id.
//
// Guarantees: ids come from one counter for the whole process, starting at 1, never reused; a
// request is filed before its notice is posted, so an answer always finds its slot; notices are
// posted in queue order. A server has at most one notices stream in its life.
// Not guaranteed: delivery of events still queued when shutdown is signalled.
//
// The forwarder runs on "vorblen-net"; the maps and the signal may be used from any thread. No
// code holds both map locks at once, and no lock is held while a notice is posted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vorblen_ffi/handles/stream_sink.h"
#include "vorblen_net/host/host_event.h"
#include "vorblen_net/host/wakeup.h"

namespace vorblen::ffi {

class HostServer;

// The reply slots of the chats and calls the application has not answered yet.
struct ReplyMap {
    std::mutex mutex;
    std::unordered_map<uint64_t, net::ReplySender> entries;
};

// The live update ends of the streamed chats among them.
struct UpdateMap {
    std::mutex mutex;
    std::unordered_map<uint64_t, net::UpdateSender> entries;
};

// Once given, stays given: ready() is true from then on and every wait() returns at once. The
// wake-up only rouses a waiter, which then looks at the flag: a wake-up taken by a wait that lost
// an `||` race takes nothing with it. Any thread.
class ShutdownSignal {
public:
    explicit ShutdownSignal(const asio::any_io_executor& executor) : wakeup_(executor) {}

    void give() {
        given_.store(true);
        wakeup_.notify();
    }
    bool ready() const { return given_.load(); }
    // Returns once the signal is given. May be cancelled.
    asio::awaitable<void> wait();

private:
    std::atomic<bool> given_{false};
    net::Wakeup wakeup_;
};

// Takes the server's notice queue and starts the forwarder for it on "vorblen-net". A server
// whose queue was taken before: NetError("internal", "already subscribed"), the sink dropped.
void subscribe_notices(HostServer& server, std::shared_ptr<StreamSink> sink);

// Spawned on a strand: its waits are cancelled from another wait's completion.
asio::awaitable<void> forward_host_notices(std::shared_ptr<StreamSink> sink, net::HostEventReceiver notice_rx,
                                           std::shared_ptr<ReplyMap> replies, std::shared_ptr<UpdateMap> updates,
                                           std::shared_ptr<ShutdownSignal> shutdown_signal);

}  // namespace vorblen::ffi
