#include "vorblen_ffi/api/net/host_notices.h"

#include <atomic>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_ffi/api/net/host_server_functions.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::ffi {
namespace {

// Shared by every server of the process and never reset, so an id names one request for the
// life of the process.
std::atomic<uint64_t> next_request_id{1};

bool coin_flip() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1) != 0;
}

template <typename Map, typename Sender>
void file_request(Map& map, uint64_t id, Sender sender) {
    std::optional<Sender> earlier;  // dropped after the lock
    std::lock_guard lock(map.mutex);
    auto [it, inserted] = map.entries.try_emplace(id, std::move(sender));
    if (!inserted) {
        earlier = std::move(it->second);
        it->second = std::move(sender);
    }
}

template <typename Map>
void forget_request(Map& map, uint64_t id) {
    std::optional<typename decltype(Map::entries)::mapped_type> entry;  // dropped after the lock
    std::lock_guard lock(map.mutex);
    const auto it = map.entries.find(id);
    if (it == map.entries.end()) return;
    entry = std::move(it->second);
    map.entries.erase(it);
}

// Once the device's stream or connection is gone, nobody waits for the answer: its entries go,
// so the maps hold only requests that can still be answered.
void forget_when_handler_gone(const net::ReplySender& reply, uint64_t id, const std::shared_ptr<ReplyMap>& replies,
                              const std::shared_ptr<UpdateMap>& updates) {
    reply.on_handler_gone([id, weak_replies = std::weak_ptr(replies), weak_updates = std::weak_ptr(updates)] {
        if (const auto map = weak_replies.lock()) forget_request(*map, id);
        if (const auto map = weak_updates.lock()) forget_request(*map, id);
    });
}

void file_reply(uint64_t id, net::ReplySender reply, const std::shared_ptr<ReplyMap>& replies,
                const std::shared_ptr<UpdateMap>& updates) {
    forget_when_handler_gone(reply, id, replies, updates);
    file_request(*replies, id, std::move(reply));
    // The device may have gone between the two steps, when the hook found nothing to forget.
    bool gone = false;
    {
        std::lock_guard lock(replies->mutex);
        const auto it = replies->entries.find(id);
        gone = it != replies->entries.end() && it->second.handler_gone();
    }
    if (gone) {
        forget_request(*replies, id);
        forget_request(*updates, id);
    }
}

HostNotice notice_of(net::HostEvent event, const std::shared_ptr<ReplyMap>& replies,
                     const std::shared_ptr<UpdateMap>& updates) {
    return std::visit(
        [&](auto&& e) -> HostNotice {
            using E = std::decay_t<decltype(e)>;
            HostNotice notice;
            if constexpr (std::is_same_v<E, net::HostEvent::Paired>) {
                notice.kind = HostNoticeKind::paired;
                notice.device_key.assign(e.device.begin(), e.device.end());
                notice.device_name = std::move(e.name);
            } else if constexpr (std::is_same_v<E, net::HostEvent::PairingFailed>) {
                notice.kind = HostNoticeKind::pairing_failed;
                notice.detail = std::string(net::refuse_reason_name(e.reason));
            } else if constexpr (std::is_same_v<E, net::HostEvent::Chat>) {
                const uint64_t id = next_request_id.fetch_add(1);
                if (e.updates) file_request(*updates, id, std::move(*e.updates));
                file_reply(id, std::move(e.reply), replies, updates);
                notice.kind = HostNoticeKind::chat;
                notice.id = static_cast<int64_t>(id);
                notice.device_key.assign(e.device.begin(), e.device.end());
                notice.body = std::move(e.body);
                notice.stream = e.stream;
            } else {
                static_assert(std::is_same_v<E, net::HostEvent::Call>);
                const uint64_t id = next_request_id.fetch_add(1);
                file_reply(id, std::move(e.reply), replies, updates);
                notice.kind = HostNoticeKind::call;
                notice.id = static_cast<int64_t>(id);
                notice.device_key.assign(e.device.begin(), e.device.end());
                notice.method = std::move(e.method);
                notice.body = std::move(e.body);
            }
            return notice;
        },
        std::move(event.value));
}

}  // namespace

asio::awaitable<void> ShutdownSignal::wait() {
    while (!ready()) co_await wakeup_.wait();
}

void subscribe_notices(HostServer& server, std::shared_ptr<StreamSink> sink) {
    std::optional<net::HostEventReceiver> notice_rx = server.take_notice_rx();
    if (!notice_rx) throw net::NetError("internal", "already subscribed");  // the sink goes: end of stream
    // On a strand of its own: "vorblen-net" has two threads, and the `||` in the forwarder cancels
    // its losing wait from the winner's completion, which must not run beside that wait.
    asio::co_spawn(asio::make_strand(net::net_runtime().executor()),
                   forward_host_notices(std::move(sink), std::move(*notice_rx), server.replies(), server.updates(),
                                        server.shutdown_signal()),
                   asio::detached);
}

asio::awaitable<void> forward_host_notices(std::shared_ptr<StreamSink> sink, net::HostEventReceiver notice_rx,
                                           std::shared_ptr<ReplyMap> replies, std::shared_ptr<UpdateMap> updates,
                                           std::shared_ptr<ShutdownSignal> shutdown_signal) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // When the permit and an event are both ready, either may go first: a shutdown neither
        // always wins nor always waits for the queue to drain.
        std::optional<net::HostEvent> event = notice_rx.try_receive();
        if (shutdown_signal->ready() && (!event || coin_flip())) break;
        if (!event) {
            auto first = co_await (shutdown_signal->wait() || notice_rx.receive());
            if (first.index() == 0) break;
            event = std::move(std::get<1>(first));
            if (!event) break;  // the server dropped every sending end
        }
        // Filed before it is posted: the application can answer only what it has seen.
        const HostNotice notice = notice_of(std::move(*event), replies, updates);
        if (!sink->add(notice)) {
            // Nobody listens any more. This request was never seen, so it can never be answered:
            // its slot goes now and its device hears that no answer will come.
            if (notice.id != 0) {
                forget_request(*replies, static_cast<uint64_t>(notice.id));
                forget_request(*updates, static_cast<uint64_t>(notice.id));
            }
            break;
        }
    }
    // Queued events go with the receiving end, their sessions told that no answer will come; the
    // sink goes last and ends the stream.
    shutdown_signal.reset();
    { net::HostEventReceiver dropped = std::move(notice_rx); }
    replies.reset();
    updates.reset();
    sink.reset();
}

}  // namespace vorblen::ffi
