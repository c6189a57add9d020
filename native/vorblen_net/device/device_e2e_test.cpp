// The device side against the real host server over loopback, with the test in the place of the
// application: it answers the host's events through their reply and update ends. Pairing by code,
// a session with calls and a streamed chat, the ticket layer, the race, removal.
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "tests/support/wait_until.h"
#include "vorblen_net/device/device_calls.h"
#include "vorblen_net/device/device_connection.h"
#include "vorblen_net/device/pairing_client.h"
#include "vorblen_net/device/testing/scripted_host.h"
#include "vorblen_net/host/host_server.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/pairing/pairing_code.h"
#include "vorblen_net/quic/testing/quic_testing.h"
#include "vorblen_net/remote/ticket/remote_ticket.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using test::error_text_of;
using test::new_device_identity;
using test::run;

// The application's side of the host: answers every chat with two queue positions, the text in
// two partials and a final answer; every call with its method and body; keeps the pairings.
// The host drops partial text that is still waiting for its tick when the answer comes, so the
// answer waits until the device has seen the partial.
std::atomic<bool> g_partial_seen{false};

// Looks at g_partial_seen every 10 ms. After 1000 rounds, about 10 s, it answers regardless, so a
// partial that never arrives ends in a failed comparison and not in a hang. The reply end and the
// body are taken by value because this coroutine outlives the event they came from.
asio::awaitable<void> answer_after_partial(ReplySender reply, std::string body) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && !g_partial_seen.load(); ++i) {
        poll.expires_after(10ms);
        co_await poll.async_wait(asio::use_awaitable);
    }
    reply.send({200, "answer to " + body});
}

// Serves one event after another until receive gives an empty optional, which is how the loop ends
// normally.
asio::awaitable<void> application(std::shared_ptr<HostEventReceiver> events,
                                  std::shared_ptr<std::promise<HostEvent::Paired>> paired) {
    for (;;) {
        std::optional<HostEvent> event = co_await events->receive();
        if (!event) co_return;
        if (auto* pairing = std::get_if<HostEvent::Paired>(&event->value)) {
            if (paired) paired->set_value(*pairing);
            // A promise takes one value and throws on a second, so dropping the pointer lets later
            // pairings pass unrecorded.
            paired.reset();
        } else if (auto* chat = std::get_if<HostEvent::Chat>(&event->value)) {
            // Without an update end there is no partial to wait for, so the answer goes out at
            // once.
            if (!chat->updates) {
                chat->reply.send({200, "answer to " + chat->body});
                continue;
            }
            // The fields are content, reasoning and queue position. The chat test expects
            // positions 2 and 1 here, then "Hel" and "lo" joined to "Hello" with the reasoning
            // "hm".
            chat->updates->send({{}, {}, 2});
            chat->updates->send({{}, {}, 1});
            chat->updates->send({"Hel", "hm", std::nullopt});
            chat->updates->send({"lo", {}, std::nullopt});
            // Spawned, not awaited: waiting here would keep the loop from serving other events
            // until the partial is seen.
            asio::co_spawn(co_await asio::this_coro::executor,
                           answer_after_partial(std::move(chat->reply), std::move(chat->body)), asio::detached);
        } else if (auto* call = std::get_if<HostEvent::Call>(&event->value)) {
            call->reply.send({200, call->method + " " + call->body});
        }
    }
}

// One running host server with its application, made afresh by each test or table row. allowed
// lists the device keys that count as already paired; a master adds the remote settings that
// tickets need. The constructor starts the server before it spawns the application, and events
// wait in the queue in between.
struct Host {
    explicit Host(std::vector<crypto::Ed25519PublicKey> allowed = {}, std::optional<RemoteKey> master = std::nullopt,
                  quic::Address bind = quic::Address(asio::ip::make_address("127.0.0.1"), 0))
        : identity(new_device_identity()) {
        HostEventQueue queue = make_host_event_queue(net_runtime().executor());
        auto receiver = std::make_shared<HostEventReceiver>(std::move(queue.receiver));
        HostConfig config{identity, bind, std::move(allowed), std::nullopt};
        if (master) config.remote = RemoteSettings{{}, *master};
        server = run(start_host_server(net_runtime().executor(), std::move(config), queue.sender));
        // The default bind asks for port 0, so the real port is known only once the server has
        // started. The IP address is kept as given, with its scope id, which a link-local connect
        // needs.
        address = quic::Address(bind.address(), host_local_port(*server));
        // get_future may be called only once per promise, so the future is taken here and kept as
        // a member for the test.
        paired_future = paired->get_future();
        asio::co_spawn(net_runtime().context(), application(receiver, paired), asio::detached);
    }
    ~Host() { run(host_shutdown(server)); }

    const crypto::Ed25519PublicKey& key() const { return host_public_key(*server); }

    IdentityKey identity;
    std::shared_ptr<HostServer> server;
    quic::Address address;
    std::shared_ptr<std::promise<HostEvent::Paired>> paired = std::make_shared<std::promise<HostEvent::Paired>>();
    std::future<HostEvent::Paired> paired_future;
};

// Runs one streamed chat and blocks until its done item arrives, then returns the items in order
// of arrival. The record is shared with the callback, so a callback that comes after the 30 s
// limit still writes to live memory.
std::vector<ChatChunk> chat(const std::shared_ptr<const DeviceSession>& session, std::string body) {
    struct Record {
        std::mutex mutex;
        std::vector<ChatChunk> items;
        std::promise<void> last;
    };
    auto record = std::make_shared<Record>();
    auto last = record->last.get_future();
    start_chat_stream(session, std::move(body), true, [record](ChatChunk item) {
        std::lock_guard lock(record->mutex);
        // Read before the item is moved into the list below.
        const bool done = item.done;
        // Releases answer_after_partial: non-empty content proves that the partial reached the
        // device, so the host may now send the final answer without dropping it.
        if (!item.content.empty()) g_partial_seen = true;
        record->items.push_back(std::move(item));
        if (done) record->last.set_value();
        return true;
    });
    // EXPECT, since ASSERT cannot be used in a function that returns a value. After a timeout the
    // items so far are still returned, and the caller's comparison shows what is absent.
    EXPECT_EQ(last.wait_for(30s), std::future_status::ready);
    // The lock is held until the returned copy is made, because after a timeout the callback may
    // still be appending.
    std::lock_guard lock(record->mutex);
    return record->items;
}

// Follows one device through its whole course: pairing gives it the host's key, that key is pinned
// for the connect, and the session then carries a call and a chat.
TEST(DeviceAgainstHost, ANewDevicePairsThenCallsAndStreamsAChat) {
    Host host;
    host_open_pairing(*host.server, pairing_code_normalize("Amber Fox 42"), 60);
    const IdentityKey device = new_device_identity();

    // Typed in another case, with other separators.
    const auto learned = run(pair_with_host(device, host.address, "  amber_FOX-42 ", "Kitchen tablet"));
    EXPECT_EQ(learned, host.key());
    // ASSERT, because get() below would block without limit if the application had never seen the
    // pairing.
    ASSERT_EQ(host.paired_future.wait_for(10s), std::future_status::ready);
    const HostEvent::Paired paired = host.paired_future.get();
    EXPECT_EQ(paired.device, device.public_key());
    EXPECT_EQ(paired.name, "Kitchen tablet");

    const DeviceConnection connection = run(device_connect(host.address, device, learned, std::nullopt));
    // Two layers without a ticket; the ticket test below expects three.
    EXPECT_EQ(connection.layers(), 2);
    EXPECT_EQ(connection.address_text(), "127.0.0.1:" + std::to_string(host.address.port()));
    EXPECT_EQ(run(device_call(connection.session(), "host.info", "{}")), (ChatAnswer{200, "host.info {}"}));

    std::vector<ChatChunk> items = chat(connection.session(), "{\"messages\":[]}");
    // The host keeps only the newest queue position while one waits to be written: 2 may have
    // been overtaken by 1 before it went out.
    if (!items.empty() && items[0].queue_position == 2u) items.erase(items.begin());
    ChatChunk second, partial, last;
    second.queue_position = 1;
    // Both pieces were added before the host's tick: they travel as one partial.
    partial.content = "Hello";
    partial.reasoning = "hm";
    last.done = true;
    last.status = 200;
    last.text = "answer to {\"messages\":[]}";
    // Either arrival order ends here with three items: 2, 1, "Hello", answer loses its first item
    // above, while 1, "Hello", answer is left as it is.
    EXPECT_EQ(items, (std::vector<ChatChunk>{second, partial, last}));

    run(device_close(connection.session()));
    EXPECT_TRUE(connection.is_closed());
}

// Each row spoils one condition of a pairing that would otherwise succeed: the code ends in 43 and
// not 42, the window is never opened, or the list of paired devices is full. A new Host per row
// keeps one refusal from affecting the next.
TEST(DeviceAgainstHost, PairingIsRefusedAsTheHostSays) {
    struct Case {
        const char* name;
        bool window_open;
        size_t already_paired;
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"wrong code", true, 0, "amber-fox-43", "refused:wrong_code"},
        {"window closed", false, 0, "amber-fox-42", "refused:pairing_closed"},
        {"host full", true, kMaxPairedDevices, "amber-fox-42", "refused:full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<crypto::Ed25519PublicKey> allowed;
        // Fills the host up to its limit with keys of devices that never connect.
        for (size_t i = 0; i < c.already_paired; ++i) allowed.push_back(new_device_identity().public_key());
        Host host(allowed);
        if (c.window_open) host_open_pairing(*host.server, "amber-fox-42", 60);
        EXPECT_EQ(error_text_of(pair_with_host(new_device_identity(), host.address, c.code, "x")), c.error);
    }
}

TEST(DeviceAgainstHost, ATicketTheHostTakesAddsTheThirdLayer) {
    RemoteKey master;
    master.fill(7);
    const IdentityKey device = new_device_identity();
    Host host({device.public_key()}, master);
    // The ticket is bound to both public keys, so it can be derived only after the Host exists.
    // Host and test use the same master, which is what lets the host recognise it.
    const RemoteKey ticket = remote_ticket(master, host.key(), device.public_key());

    const DeviceConnection home = run(device_connect(host.address, device, host.key(), ticket));
    EXPECT_EQ(home.layers(), 3);
    EXPECT_EQ(run(device_call(home.session(), "a", "b")), (ChatAnswer{200, "a b"}));
    run(device_close(home.session()));

    // The race through the veil: two silent addresses before the live one.
    auto silent_one = test::bind_loopback();
    // Both sockets stay bound through the race but nothing reads them, so datagrams sent there get
    // no answer.
    auto silent_two = test::bind_loopback();
    const DeviceConnection raced = run(device_connect_first(
        {silent_one->local_address(), silent_two->local_address(), host.address}, device, host.key(), ticket));
    EXPECT_EQ(raced.address(), host.address);
    EXPECT_EQ(raced.layers(), 3);
    EXPECT_EQ(run(device_call(raced.session(), "c", "d")), (ChatAnswer{200, "c d"}));
    run(device_close(raced.session()));
}

TEST(DeviceAgainstHost, ADeviceTheHostRemovesSeesRemoved) {
    const IdentityKey device = new_device_identity();
    Host host({device.public_key()});
    const DeviceConnection connection = run(device_connect(host.address, device, host.key(), std::nullopt));
    // An empty list removes the only device. The connection closes some time later, hence the
    // wait.
    host_set_allowed(*host.server, {});
    ASSERT_TRUE(test::wait_until([&] { return connection.is_closed(); }));
    const auto reason = connection.session()->connection.close_reason();
    // close_reason gives an optional; stop here and do not dereference an empty one.
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, 1u);
    EXPECT_EQ(reason->reason, "removed");
    const std::vector<ChatChunk> items = chat(connection.session(), "{}");
    // A chat on a closed session still ends properly: a single item that carries the error and has
    // done set, or chat() would have run into its time limit.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error.rfind("connection:", 0), 0u) << items[0].error;
    // A removed device is not let in again.
    EXPECT_EQ(error_text_of(device_connect(host.address, device, host.key(), std::nullopt)).rfind("connect:", 0), 0u);
}

// An IPv6 link-local address of this machine with its interface, if any is up.
std::optional<asio::ip::address_v6> link_local_address() {
    // getifaddrs allocates the list and freeifaddrs must release it. The match is copied into
    // found, so it stays valid after the release.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<asio::ip::address_v6> found;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before its
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !(entry->ifa_flags & IFF_UP)) continue;
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
        // The scope id names the interface. A link-local address is ambiguous without it, as the
        // same prefix exists on every link.
        asio::ip::address_v6 address(bytes, in6->sin6_scope_id);
        if (address.is_link_local() && in6->sin6_scope_id != 0) found = address;
    }
    freeifaddrs(list);
    return found;
}

// Checks that the scope id survives the way from the bind address through the connect to the
// address text. Machines without such an address skip the test.
TEST(DeviceAgainstHost, AScopedLinkLocalAddressConnects) {
    const auto link_local = link_local_address();
    if (!link_local) GTEST_SKIP() << "no interface with an IPv6 link-local address is up";
    const IdentityKey device = new_device_identity();
    Host host({device.public_key()}, std::nullopt, quic::Address(*link_local, 0));
    const DeviceConnection connection = run(device_connect(host.address, device, host.key(), std::nullopt));
    // With scope id 3 the text must contain "%3]:", that is the numeric scope, the closing bracket
    // and then the port.
    EXPECT_NE(connection.address_text().find("%" + std::to_string(link_local->scope_id()) + "]:"), std::string::npos)
        << connection.address_text();
    EXPECT_EQ(run(device_call(connection.session(), "a", "b")), (ChatAnswer{200, "a b"}));
    run(device_close(connection.session()));
}

}  // namespace
}  // namespace vorblen::net
