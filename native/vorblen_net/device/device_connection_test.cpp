// The dial and the session handshake against a scripted host: every answer the host may give to
// the kem decides the outcome, the keys both sides derive seal a real request, and the race of
// connect_first picks the right outcome among several hosts.
#include "vorblen_net/device/device_connection.h"

#include <atomic>
#include <mutex>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/device/device_calls.h"
#include "vorblen_net/device/testing/scripted_host.h"
#include "vorblen_net/messages/hex.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/testing/quic_testing.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using namespace test;
using test::error_text_of;
using test::run;

RemoteKey random_key() {
    RemoteKey key;
    crypto::fill_random(key);
    return key;
}

TEST(DeviceConnection, RttIsWholeMillisecondsSaturated) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds rtt;
        uint32_t ms;
    };
    // The cases sit on both sides of each edge. 4294967294 ms is the last value below the cap and
    // must come back unchanged, while 50 days, 4,320,000,000 ms, must come back as the cap.
    const Case cases[] = {
        {"none yet", 0ns, 0},
        {"just under one", 999'999ns, 0},
        {"rounded down", 1'999'999ns, 1},
        {"largest that fits", std::chrono::milliseconds(4294967294), 4294967294u},
        {"fifty days", std::chrono::hours(24 * 50), 4294967295u},
        {"longest possible", std::chrono::nanoseconds::max(), 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rtt_milliseconds(c.rtt), c.ms);
    }
}

TEST(DeviceConnection, AddressTextIsTheStandardForm) {
    struct Case {
        const char* name;
        quic::Address address;
        const char* text;
    };
    // Sets the scope id apart from the text, so that a case can give it as a number without
    // depending on how the platform parses "%3".
    auto v6 = [](const char* text, unsigned long scope) {
        auto address = asio::ip::make_address_v6(text);
        address.scope_id(scope);
        return quic::Address(address, 18251);
    };
    const Case cases[] = {
        {"ipv4", quic::Address(asio::ip::make_address("192.168.1.5"), 18251), "192.168.1.5:18251"},
        {"ipv6 compressed", v6("2001:db8:0:0:0:0:0:1", 0), "[2001:db8::1]:18251"},
        {"link-local with its scope", v6("fe80::1", 3), "[fe80::1%3]:18251"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null session will do, because address_text reads only the address.
        EXPECT_EQ(DeviceConnection(c.address, nullptr).address_text(), c.text);
    }
}

// What the scripted host answers to the kem.
enum class KemAnswerKind { Good, ConfirmTicket, ConfirmWithoutTicket, ShortCiphertext, Pong, RefuseFull, Close };

// The address a device dialled one host from, for another host to wait on.
struct DialedFrom {
    // The address is written in the coroutine of one host and read in that of another, which may
    // be on different threads.
    std::mutex mutex;
    // Empty until the recording host has read a kem; a host waiting on it keeps polling until
    // then.
    std::optional<quic::Address> address;
};

// Waits until the device has dialled from `from` and that address is gone: each attempt of the
// race has an endpoint of its own, closed once the attempt has ended. A datagram to a closed
// loopback port comes back as "connection refused" on the sender's connected socket. Ends too
// when the host's own connection does.
asio::awaitable<void> until_dial_ended(std::shared_ptr<DialedFrom> from, quic::Connection own) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // Opened only once the address is known, then kept for all later rounds. It has to be
    // connected, since the system reports a refused datagram only to a connected UDP socket.
    std::optional<asio::ip::udp::socket> probe;
    for (;;) {
        // The pause opens each round, also while there is no address yet, so the loop never spins.
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
        // The way out when the awaited dial doesn't end: once the device has dropped this host
        // too, there is nobody left to answer.
        if (own.is_closed()) co_return;
        if (!probe) {
            // Held only inside this block, which has no co_await; the continue releases it as
            // well.
            std::lock_guard lock(from->mutex);
            if (!from->address) continue;
            probe.emplace(executor, asio::ip::udp::v4());
            probe->connect(*from->address);
            // Without this, receive would block the thread when no datagram has come, and with it
            // the other coroutines on that thread.
            probe->non_blocking(true);
        }
        asio::error_code error;
        char byte = 0;
        // The refusal comes back some time after a send, so it is usually the next operation on
        // the socket that reports it. Both receive and send are therefore checked. Other errors,
        // such as "would block", only mean another round.
        probe->receive(asio::buffer(&byte, 1), 0, error);
        if (error == asio::error::connection_refused) co_return;
        probe->send(asio::buffer("?", 1), 0, error);
        if (error == asio::error::connection_refused) co_return;
    }
}

struct KemScript {
    crypto::Ed25519PublicKey device_key;
    // Having a ticket here doesn't make the host confirm it; that takes the kind ConfirmTicket.
    std::optional<RemoteKey> ticket;
    // The script is copied into the host and its coroutine. The counter below is shared by all
    // copies, so the test can read it from its own: -1 until a kem was read, then 1 if it carried
    // a ticket and 0 if not.
    KemAnswerKind kind;
    // What the host saw, for the test to look at afterwards.
    std::shared_ptr<std::atomic<int>> kem_had_ticket = std::make_shared<std::atomic<int>>(-1);
    std::shared_ptr<DialedFrom> record_dial = nullptr;   // set: where the device dialled from goes here
    std::shared_ptr<DialedFrom> answer_after = nullptr;  // set: the answer waits until that dial has ended
};

// Answers the kem as told, then every sealed call with call_reply {200, method + " " + body}.
asio::awaitable<void> run_kem_script(KemScript script, crypto::Ed25519PublicKey host_key, quic::Connection connection) {
    // The order in this coroutine matters. The kem is read, what the host saw is recorded, and
    // only then may the host wait for another dial, so a test or a later host finds the records
    // even while this one holds back its answer.
    KemRequest request = co_await read_kem(connection);
    script.kem_had_ticket->store(request.kem.ticket ? 1 : 0);
    if (script.record_dial) {
        std::lock_guard lock(script.record_dial->mutex);
        script.record_dial->address = connection.remote_address();
    }
    if (script.answer_after) co_await until_dial_ended(script.answer_after, connection);
    // Ends the connection with no answer to the kem, which lets the device report the host's code
    // and reason.
    if (script.kind == KemAnswerKind::Close) {
        connection.close(7, "gone");
        co_return;
    }
    StreamChannel plain;
    const bool confirm = script.kind == KemAnswerKind::ConfirmTicket;
    // Goes into the key derivation as well as the reply. Only when the host really mixes the
    // ticket in do both sides reach three layers and open each other's messages.
    const std::optional<RemoteKey> confirmed = confirm ? script.ticket : std::nullopt;
    // Computed for all kinds that get this far, also for those whose reply is replaced below and
    // whose keys the device never comes to use.
    KemAnswer answer = co_await kem_answer(connection, request.kem, host_key, script.device_key, confirmed);
    HostMessage reply{HostMessage::KemReply{hex_encode(answer.ciphertext), confirm}};
    switch (script.kind) {
        case KemAnswerKind::ConfirmWithoutTicket:
            // Claims a confirmed ticket although the keys above were derived without one.
            reply = HostMessage{HostMessage::KemReply{hex_encode(answer.ciphertext), true}};
            break;
        case KemAnswerKind::ShortCiphertext:
            // Cut by one byte before encoding, so the text is still well-formed hex and only the
            // length is wrong.
            reply = HostMessage{HostMessage::KemReply{hex_encode(ByteView(answer.ciphertext).first(1567)), false}};
            break;
        case KemAnswerKind::Pong:
            reply = HostMessage{HostMessage::Pong{}};
            break;
        case KemAnswerKind::RefuseFull:
            reply = HostMessage{HostMessage::Refused{RefuseReason::Full}};
            break;
        // Good and ConfirmTicket keep the reply built above; Close has already returned.
        default:
            break;
    }
    co_await send_host_message(plain, request.stream, reply);
    co_await request.stream.finish();
    // Hosts with a bad answer come here as well. They then wait for a request on a connection that
    // the device closes.
    for (;;) {
        SealedRequest call = co_await read_request(connection, answer.keys);
        const auto* message = std::get_if<DeviceMessage::Call>(&call.message.value);
        // The script answers calls only; any other request ends it.
        if (!message) co_return;
        const HostMessage call_reply{HostMessage::CallReply{200, message->method + " " + message->body}};
        co_await send_host_message(call.channel, call.stream, call_reply);
        co_await call.stream.finish();
    }
}

// The handler captures this, so the object must not be moved or copied once built. The race test
// keeps its hosts behind unique_ptr for that reason.
struct HostWithScript {
    explicit HostWithScript(KemScript script, std::optional<RemoteKey> master = std::nullopt,
                            std::optional<quic::Ed25519Identity> identity = std::nullopt)
        : script(script),
          host(
              [this](quic::Connection connection) {
                  // this->script is the member; the constructor's parameter of the same name is
                  // gone by the time a connection arrives.
                  return run_kem_script(this->script, host.public_key(), std::move(connection));
              },
              master, script.device_key, identity) {}
    // Declared before host, whose construction reads script.device_key and whose handler reads the
    // member later.
    KemScript script;
    ScriptedHost host;
};

// Each case dials a fresh host. A dial that should fail is judged by its error and by how the
// device closed; one that should succeed must also carry a sealed call there and back, which works
// only if both sides hold the same keys.
TEST(DeviceConnection, TheHostsKemAnswerDecidesTheSession) {
    struct Case {
        const char* name;
        bool offer_ticket;
        bool require_ticket;
        KemAnswerKind answer;
        const char* error;  // nullptr: the dial succeeds
        // Looked at only when the dial succeeds; the failing cases carry 0.
        int layers;
    };
    const Case cases[] = {
        {"no ticket", false, false, KemAnswerKind::Good, nullptr, 2},
        {"ticket offered at home, not taken", true, false, KemAnswerKind::Good, nullptr, 2},
        {"ticket confirmed", true, false, KemAnswerKind::ConfirmTicket, nullptr, 3},
        {"ticket required, not taken", true, true, KemAnswerKind::Good, "refused:ticket", 0},
        {"confirmed although never offered", false, false, KemAnswerKind::ConfirmWithoutTicket, "refused:ticket", 0},
        {"ciphertext one byte short", false, false, KemAnswerKind::ShortCiphertext, "protocol:", 0},
        {"pong to the kem", false, false, KemAnswerKind::Pong, "protocol:", 0},
        {"refused", false, false, KemAnswerKind::RefuseFull, "refused:full", 0},
        {"closed by the host", false, false, KemAnswerKind::Close, "connection:closed by peer with code 7: gone", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IdentityKey device = new_device_identity();
        // Each script gets a ticket, and the case decides whether the device offers it and whether
        // the host confirms it. In "ticket required, not taken" the host sees it, answers without
        // it, and the device gives up with "refused:ticket".
        KemScript script{device.public_key(), random_key(), c.answer};
        HostWithScript scripted(script);
        // The last flag is the veil, off here, so the host is built without a master key.
        const TicketUse use{c.offer_ticket ? script.ticket : std::nullopt, c.require_ticket, false};
        std::shared_ptr<const DeviceSession> session;
        std::string error = "no error";
        try {
            session = run(connect_device(scripted.host.address(), device, scripted.host.public_key(), use));
        } catch (const NetError& e) {
            error = e.text();
        }
        // Holds for the failing cases too, as the host stores this before it answers or closes.
        EXPECT_EQ(script.kem_had_ticket->load(), c.offer_ticket ? 1 : 0);
        if (c.error) {
            EXPECT_EQ(error, c.error);
            // In this case the host closed first, so there is no "bye" from the device to look
            // for.
            if (c.answer == KemAnswerKind::Close) continue;
            // The dial may have failed before the host has noticed the close, so the test waits
            // for it rather than reading the list at once.
            ASSERT_TRUE(scripted.host.wait_for_closes(1));
            EXPECT_EQ(scripted.host.closes()[0].code, 0u);
            EXPECT_EQ(scripted.host.closes()[0].reason, "bye");
            continue;
        }
        // Stops here on a failed dial and prints its error; the lines below would dereference a
        // null session.
        ASSERT_TRUE(session) << error;
        const DeviceConnection connection(scripted.host.address(), session);
        EXPECT_EQ(connection.layers(), c.layers);
        EXPECT_FALSE(connection.is_closed());
        // Both sides derived the same layers: a sealed call goes through and back.
        const ChatAnswer answer = run(device_call(session, "host.info", "{}"));
        EXPECT_EQ(answer, (ChatAnswer{200, "host.info {}"}));
        run(device_close(session));
        // The handle shares the session that was closed, so it sees the change without being told.
        EXPECT_TRUE(connection.is_closed());
        run(device_close(session));  // a second close only waits for the endpoint
    }
}

// Runs for the real limit of ten seconds, as the host takes the kem and then stays silent.
TEST(DeviceConnection, AHostThatAcceptsButNeverAnswersTheKemTimesOut) {
    const IdentityKey device = new_device_identity();
    ScriptedHost host([](quic::Connection connection) -> asio::awaitable<void> {
        // Kept in the coroutine until the connection closes, so the host does not let go of the
        // stream while the device waits on it.
        KemRequest request = co_await read_kem(connection);
        co_await test::until_closed(connection);
    });
    EXPECT_EQ(error_text_of(connect_device(host.address(), device, host.public_key(), {})), "connect:timed out");
    ASSERT_TRUE(host.wait_for_closes(1));
    EXPECT_EQ(host.closes()[0].reason, "bye");
}

TEST(DeviceConnection, AHostWithAnotherKeyIsNotDialled) {
    const IdentityKey device = new_device_identity();
    const KemScript script{device.public_key(), std::nullopt, KemAnswerKind::Good};
    HostWithScript scripted(script);
    crypto::Ed25519PublicKey other = scripted.host.public_key();
    // Flips a single bit, which leaves a key of the right length that is not the host's.
    other[31] ^= 1;
    const std::string error = error_text_of(connect_device(scripted.host.address(), device, other, {}));
    // Only the area is compared, since the rest of the text comes from the failed TLS handshake.
    EXPECT_EQ(error.rfind("connect:", 0), 0u) << error;
    EXPECT_EQ(script.kem_had_ticket->load(), -1);  // the session handshake never started
}

TEST(DeviceConnection, AVeilDialWithoutATicketSendsNothing) {
    const IdentityKey device = new_device_identity();
    // Nobody listens: a dial that sent anything would end in a timeout, not a refusal.
    const quic::Address nowhere(asio::ip::make_address("127.0.0.1"), 9);
    // The device's own key stands in for the host's. Any key would do, because the missing ticket
    // is noticed before the address or the key is used.
    EXPECT_EQ(error_text_of(connect_device(nowhere, device, device.public_key(), TicketUse{std::nullopt, true, true})),
              "refused:ticket");
}

// The race over the veil: hosts that each know the device's ticket.
struct RaceHost {
    // The ticket is derived from the master key, the host's public key and the device's. Hosts
    // built with the same three values therefore share one ticket, which the race needs because it
    // sends the same ticket to all addresses.
    RaceHost(const IdentityKey& device, const RemoteKey& master, const quic::Ed25519Identity& identity,
             KemAnswerKind kind, std::shared_ptr<DialedFrom> record_dial = nullptr,
             std::shared_ptr<DialedFrom> answer_after = nullptr)
        : scripted(
              KemScript{device.public_key(), derive_ticket_key(master, identity.public_key, device.public_key()), kind,
                        std::make_shared<std::atomic<int>>(-1), std::move(record_dial), std::move(answer_after)},
              master, identity) {}
    // The constructor always fills in the ticket, so the optional can be dereferenced.
    const RemoteKey& ticket() const { return *scripted.script.ticket; }
    HostWithScript scripted;
};

// The live host is third in the list, so its attempt starts 500 ms after the first. By then the
// two silent addresses are still being tried, and its success has to cancel them instead of
// waiting for them.
TEST(ConnectFirst, PicksTheLiveAddressAmongDeadOnes) {
    const IdentityKey device = new_device_identity();
    const RemoteKey master = random_key();
    RaceHost live(device, master, test::new_identity(), KemAnswerKind::ConfirmTicket);
    // Bound but silent: these attempts would only time out.
    auto dead_one = test::bind_loopback();
    // Both sockets stay in scope to the end of the test. Closed ports could refuse the datagrams,
    // which is a different case from silence.
    auto dead_two = test::bind_loopback();
    const std::vector<quic::Address> targets = {dead_one->local_address(), dead_two->local_address(),
                                                live.scripted.host.address()};
    const DeviceConnection connection =
        run(device_connect_first(targets, device, live.scripted.host.public_key(), live.ticket()));
    EXPECT_EQ(connection.address(), live.scripted.host.address());
    // Three layers, because a race requires the ticket.
    EXPECT_EQ(connection.layers(), 3);
    EXPECT_EQ(run(device_call(connection.session(), "m", "b")), (ChatAnswer{200, "m b"}));
    run(device_close(connection.session()));
}

// In the first case "refused:full" is kept and the later "protocol:" can't replace it. In the
// second "protocol:" comes first and gives way to the refusal. The last two use the same two
// failures in both orders, so the outcome must follow the order of arrival and not the kind.
TEST(ConnectFirst, TheEarliestRefusalElseTheLastFailureIsTheOutcome) {
    struct Case {
        const char* name;
        std::vector<KemAnswerKind> hosts;  // in list order; each answers once the one before has failed
        const char* error;
    };
    const Case cases[] = {
        {"a refusal outweighs a later failure", {KemAnswerKind::RefuseFull, KemAnswerKind::Pong}, "refused:full"},
        {"the host must confirm the ticket", {KemAnswerKind::Pong, KemAnswerKind::Good}, "refused:ticket"},
        {"without refusals the last failure", {KemAnswerKind::Close, KemAnswerKind::Pong}, "protocol:"},
        {"the last failure, the other way round",
         {KemAnswerKind::Pong, KemAnswerKind::Close},
         "connection:closed by peer with code 7: gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IdentityKey device = new_device_identity();
        const RemoteKey master = random_key();
        // One identity for all hosts of a case: the race pins a single host key, as for one host
        // reachable at several addresses.
        const quic::Ed25519Identity identity = test::new_identity();
        std::vector<std::unique_ptr<RaceHost>> hosts;
        std::vector<quic::Address> targets;
        // The stagger alone does not order the failures: on a busy machine an earlier attempt
        // can take longer than the pause before the next one starts.
        std::shared_ptr<DialedFrom> before;
        // Links the hosts into a chain. Each records its own dial and holds its answer until the
        // dial to the host before it has ended; the first has nothing to wait for and answers at
        // once.
        for (const auto kind : c.hosts) {
            auto dial = std::make_shared<DialedFrom>();
            hosts.push_back(std::make_unique<RaceHost>(device, master, identity, kind, dial, before));
            before = dial;
        }
        // Same order as the hosts, so attempt i meets the kind at place i of the case.
        for (const auto& host : hosts) targets.push_back(host->scripted.host.address());
        EXPECT_EQ(error_text_of(device_connect_first(targets, device, identity.public_key, hosts[0]->ticket())),
                  c.error);
    }
}

// The list is checked before an attempt is spawned, so the keys and the ticket are never used and
// may be arbitrary.
TEST(ConnectFirst, AnEmptyListHasNoAddressToTry) {
    const IdentityKey device = new_device_identity();
    EXPECT_EQ(error_text_of(device_connect_first({}, device, device.public_key(), random_key())),
              "connect:no address to try");
}

}  // namespace
}  // namespace vorblen::net
