// The device connection functions through the built libvorblen_ffi.so, as the application calls
// them, against a host server started through the same library's HostServer functions: real
// QUIC on loopback, the host's answers given by the test through the notices.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>

#include "tests/support/built_library.h"
#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "tests/support/table_host.h"

namespace vorblen::test {
namespace {

using namespace std::chrono_literals;

// Has to fail as an identity. The order tests combine it with other bad arguments and expect the
// bare "key:" error, which differs from the host key's message.
const net::Bytes kUnreadableIdentity(83, 0x42);
// One byte short of a public key, the nearest length that must be refused.
const net::Bytes kShortKey(31, 0x07);

// Arguments are encoded by position, so the sequence here has to match the parameters of
// DeviceConnection_connect. The ticket is optional: an absent one and an empty one are different
// inputs.
ArgEncoder connect_args(const net::Bytes& identity, const std::string& address, const net::Bytes& host_key,
                        const std::optional<net::Bytes>& ticket) {
    ArgEncoder args;
    args.bytes(identity).text(address).bytes(host_key);
    return optional_bytes(args, ticket);
}

// Unlike connect, the addresses form a list and the ticket is plain bytes, because connect_first
// always requires one.
ArgEncoder connect_first_args(const net::Bytes& identity, const std::vector<std::string>& addresses,
                              const net::Bytes& host_key, const net::Bytes& ticket) {
    ArgEncoder args;
    args.bytes(identity);
    text_list(args, addresses).bytes(host_key).bytes(ticket);
    return args;
}

// Action 0 marks success, and only then does the payload hold a result to decode. EXPECT is used
// because ASSERT cannot stand in a function that returns a value; a failure is recorded and an
// empty text returned.
std::string text_of(const Answer& answer) {
    EXPECT_EQ(answer.action, 0) << answer.text();
    return answer.action == 0 ? ResultDecoder(answer.payload).text() : "";
}

// The handle is lent anew for each call. The call gets a reference of its own, and the one the
// test holds stays until release_device_connection.
std::string address_of(uint64_t connection) {
    return text_of(built_library().call_sync(fn::DeviceConnection_address,
                                             ArgEncoder().u64(lend_connection(built_library(), connection))));
}

// The failure value -1 lies outside what a u8 can hold, so it never matches an expected number of
// layers.
int layers_of(uint64_t connection) {
    const Answer answer = built_library().call_sync(fn::DeviceConnection_layers,
                                                    ArgEncoder().u64(lend_connection(built_library(), connection)));
    EXPECT_EQ(answer.action, 0) << answer.text();
    return answer.action == 0 ? ResultDecoder(answer.payload).u8() : -1;
}

bool is_closed(uint64_t connection) {
    const Answer answer = built_library().call_sync(fn::DeviceConnection_is_closed,
                                                    ArgEncoder().u64(lend_connection(built_library(), connection)));
    EXPECT_EQ(answer.action, 0) << answer.text();
    return answer.action == 0 && ResultDecoder(answer.payload).boolean();
}

// A ticket is made for one host and one device. Both keys have the same length, so swapping them
// would go unnoticed here and show only when the host judges the ticket.
Answer remote_ticket(const net::Bytes& master, const net::Bytes& host_key, const net::Bytes& device_key) {
    return built_library().call_sync(fn::remote_ticket, ArgEncoder().bytes(master).bytes(host_key).bytes(device_key));
}

net::Bytes bytes_of(const Answer& answer) {
    EXPECT_EQ(answer.action, 0) << answer.text();
    return answer.action == 0 ? ResultDecoder(answer.payload).bytes() : net::Bytes();
}

net::Bytes new_master() {
    return bytes_of(built_library().call_sync(fn::remote_new_master, ArgEncoder()));
}

// A connection's answer to a call; "error <text>" when it failed.
std::string call_result(uint64_t connection, const std::string& method, const std::string& body) {
    const Answer answer = built_library().call_async(
        fn::DeviceConnection_call,
        ArgEncoder().u64(lend_connection(built_library(), connection)).text(method).text(body));
    // A failure is returned as text instead of failing the test, because the test of a closed
    // connection expects one. A success reads like "200 {}".
    if (answer.action != 0) return "error " + answer.text();
    ResultDecoder decoder(answer.payload);
    const uint16_t status = decoder.u16();
    std::string text = decoder.text();
    // Nothing may follow the status and the body, or the two sides disagree about the layout.
    EXPECT_TRUE(decoder.at_end());
    return std::to_string(status) + " " + text;
}

// Opens a chat stream; the port its items arrive on.
int64_t start_chat(uint64_t connection, const std::string& body, bool stream) {
    // The port is opened before the call, so the first item has somewhere to go however early it
    // comes.
    const int64_t items = Mailboxes::open_port();
    const Answer answer = built_library().call_async(fn::DeviceConnection_chat_stream,
                                                     ArgEncoder()
                                                         .u64(lend_connection(built_library(), connection))
                                                         .text(body)
                                                         .boolean(stream)
                                                         .text(std::to_string(items)));
    // Success here says only that the chat was started. Even on a closed connection the call
    // succeeds, and the failure arrives as an item on the port.
    EXPECT_EQ(answer.action, 0) << answer.text();
    EXPECT_TRUE(answer.payload.empty());
    return items;
}

// Expects success every time, also for a connection that is closed already; the test that closes
// twice relies on it.
void close_connection(uint64_t connection) {
    const Answer answer = built_library().call_async(fn::DeviceConnection_close,
                                                     ArgEncoder().u64(lend_connection(built_library(), connection)));
    EXPECT_EQ(answer.action, 0) << answer.text();
    EXPECT_TRUE(answer.payload.empty());
}

// A device paired with a host of its own (admitted by key, as pairing leaves it).
class HomeRoute : public testing::Test {
protected:
    HomeRoute()
        : device_(generate_identity(built_library())),
          host_(built_library(), TableHost::Options().allow(device_.public_key)) {}

    // A fatal failure in SetUp skips the test body, so no test goes on to dial a host that did not
    // start.
    void SetUp() override { ASSERT_TRUE(host_.started()); }

    // Connects without a ticket unless one is given, which gives two layers. A result of 0 stands
    // for no handle, so callers check for it before going on.
    uint64_t connect_device(const std::optional<net::Bytes>& ticket = std::nullopt) {
        return handle_of(built_library().call_async(
            fn::DeviceConnection_connect,
            connect_args(device_.document, host_.address(), host_.identity().public_key, ticket)));
    }

    // Declared before host_ because members are built in this order and the host's options need
    // the device's public key.
    Identity device_;
    TableHost host_;
};

TEST_F(HomeRoute, ConnectTrimsTheAddressAndReportsTwoLayers) {
    const std::string address = host_.address();
    // The spaces must be gone from the reported address as well, so the comparison below is with
    // the host's own text.
    const uint64_t connection = handle_of(built_library().call_async(
        fn::DeviceConnection_connect,
        connect_args(device_.document, " " + address + " ", host_.identity().public_key, std::nullopt)));
    ASSERT_NE(connection, 0u);
    EXPECT_EQ(address_of(connection), address);
    EXPECT_EQ(layers_of(connection), 2);
    EXPECT_FALSE(is_closed(connection));
    // The estimate itself is the transport's; only that it answers without the network matters.
    EXPECT_EQ(
        built_library()
            .call_sync(fn::DeviceConnection_rtt_ms, ArgEncoder().u64(lend_connection(built_library(), connection)))
            .action,
        0);
    // Each test gives back its reference, as the library is shared by all tests in the process.
    built_library().release_device_connection(connection);
}

TEST(HomeRouteTicket, LayersFollowWhetherTheHostConfirmsTheTicket) {
    const Identity device = generate_identity(built_library());
    const net::Bytes master = new_master();
    TableHost with_master(built_library(), TableHost::Options().allow(device.public_key).with_master(master));
    TableHost without_master(built_library(), TableHost::Options().allow(device.public_key));
    ASSERT_TRUE(with_master.started() && without_master.started());
    // Made with the key of with_master, so it is good for that host only.
    const net::Bytes accepted = bytes_of(remote_ticket(master, with_master.identity().public_key, device.public_key));

    struct Case {
        const char* name;
        const TableHost& host;
        std::optional<net::Bytes> ticket;
        int layers;
    };
    // The third case shows that a ticket the host cannot confirm does not prevent the connection;
    // it just leaves the layers at 2 instead of 3.
    const Case cases[] = {
        {"no ticket", with_master, std::nullopt, 2},
        {"a ticket the host accepts", with_master, accepted, 3},
        {"a random ticket, host without a master", without_master, net::Bytes(32, 0x5a), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t connection = handle_of(built_library().call_async(
            fn::DeviceConnection_connect,
            connect_args(device.document, c.host.address(), c.host.identity().public_key, c.ticket)));
        // Without a handle there is nothing to read or release, and the remaining cases still run.
        if (connection == 0) continue;
        EXPECT_EQ(layers_of(connection), c.layers);
        built_library().release_device_connection(connection);
    }
}

TEST_F(HomeRoute, CallReturnsTheHostsStatusAndBody) {
    const uint64_t connection = connect_device();
    ASSERT_NE(connection, 0u);
    const int64_t reply_port = Mailboxes::open_port();
    // Dispatched without waiting, because the test also plays the host: a blocking call would wait
    // for a reply that this same thread has yet to give.
    built_library().dispatch_async(
        fn::DeviceConnection_call, reply_port,
        ArgEncoder().u64(lend_connection(built_library(), connection)).text("host.info").text(R"({"q":1})"));
    const auto notice = host_.next_notice();
    ASSERT_TRUE(notice);
    // Calls are announced as kind 3 and chats, in the tests further down, as kind 2.
    EXPECT_EQ(notice->kind, 3);
    EXPECT_EQ(notice->method, "host.info");
    EXPECT_EQ(notice->body, R"({"q":1})");
    // The host learns which device is calling from the connection, since the call's arguments do
    // not carry the key.
    EXPECT_EQ(notice->device_key, device_.public_key);
    // 207 is neither the usual 200 nor an error, so a status replaced on the way would be noticed.
    host_.reply(notice->id, 207, R"({"name":"study"})");

    const auto answer = Mailboxes::wait(reply_port);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->action, 0) << answer->text();
    ResultDecoder decoder(answer->payload);
    EXPECT_EQ(decoder.u16(), 207);
    EXPECT_EQ(decoder.text(), R"({"name":"study"})");
    EXPECT_TRUE(decoder.at_end());
    built_library().release_device_connection(connection);
}

TEST_F(HomeRoute, ChatYieldsQueuedPartialAndFinalItemsThenTheEnd) {
    const uint64_t connection = connect_device();
    ASSERT_NE(connection, 0u);
    // The chat has been started when this returns, and its items come later, so the test can
    // answer as the host on the same thread.
    const int64_t items = start_chat(connection, R"({"messages":[]})", true);
    const auto notice = host_.next_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, 2);
    EXPECT_EQ(notice->body, R"({"messages":[]})");
    EXPECT_TRUE(notice->stream);

    // Each answer waits for the item before it, so that the host has nothing to merge.
    host_.queued(notice->id, 2);
    auto item = next_chat_item(items);
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->end || item->done);
    // The queue position given by the host, 2, arrives unchanged. On the partial item below the
    // field is absent, not zero.
    EXPECT_EQ(item->queued, 2u);

    host_.partial(notice->id, "Hel", "thinking");
    item = next_chat_item(items);
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->end || item->done);
    EXPECT_EQ(item->content, "Hel");
    EXPECT_EQ(item->reasoning, "thinking");
    EXPECT_FALSE(item->queued);

    // The reply ends the chat: its status and body arrive in one item marked done, with an empty
    // error.
    host_.reply(notice->id, 200, R"({"choices":[]})");
    item = next_chat_item(items);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->done);
    EXPECT_EQ(item->status, 200);
    EXPECT_EQ(item->text, R"({"choices":[]})");
    EXPECT_EQ(item->error, "");

    item = next_chat_item(items);
    ASSERT_TRUE(item);
    // The end of the stream is a separate message after the final item, so a listener has to read
    // once more after done.
    EXPECT_TRUE(item->end);
    built_library().release_device_connection(connection);
}

// Once the application no longer listens, the host refuses chats; the one whose notice could not be
// posted is refused too, since nobody can answer it.
TEST_F(HomeRoute, ChatTheHostRefusesYieldsOneFailureItem) {
    const uint64_t connection = connect_device();
    ASSERT_NE(connection, 0u);
    // Closed after connecting but before the chat starts, so the link is up and the refusal
    // concerns the chat alone.
    host_.close_notices();
    const std::optional<int64_t> refused = start_chat(connection, "{}", false);
    auto item = next_chat_item(*refused);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->done);
    // No answer came from the host, so the status stays 0 and the reason stands in the error
    // field.
    EXPECT_EQ(item->status, 0);
    EXPECT_EQ(item->error, "refused:unavailable");
    EXPECT_EQ(item->text, "");
    item = next_chat_item(*refused);
    ASSERT_TRUE(item);
    // A refused chat ends like a finished one: one item marked done, then the end.
    EXPECT_TRUE(item->end);
    built_library().release_device_connection(connection);
}

TEST_F(HomeRoute, CloseTwiceThenCallsAndChatsFailWithAConnectionError) {
    const uint64_t connection = connect_device();
    ASSERT_NE(connection, 0u);
    // Read while the connection is open, to compare with what the handle reports after closing.
    const std::string address = address_of(connection);
    close_connection(connection);
    // The second close has to succeed too, so an application need not remember whether it closed
    // before.
    close_connection(connection);
    EXPECT_TRUE(is_closed(connection));
    // Address and layers describe how the connection was made and stay readable after it is
    // closed.
    EXPECT_EQ(address_of(connection), address);
    EXPECT_EQ(layers_of(connection), 2);

    // Only the beginning is compared, since the rest of the text after "connection:" is left open
    // by this test.
    EXPECT_EQ(call_result(connection, "host.info", "{}").rfind("error connection:", 0), 0u)
        << call_result(connection, "host.info", "{}");

    const int64_t items = start_chat(connection, "{}", true);
    auto item = next_chat_item(items);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->done);
    // The same kind of error as for a call, but delivered as the chat's final item, since the
    // start itself succeeded.
    EXPECT_EQ(item->error.rfind("connection:", 0), 0u) << item->error;
    item = next_chat_item(items);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->end);
    built_library().release_device_connection(connection);
}

TEST_F(HomeRoute, ChatGoesOnToItsFinalItemAfterTheHandleIsReleased) {
    const uint64_t connection = connect_device();
    ASSERT_NE(connection, 0u);
    const int64_t items = start_chat(connection, "{}", true);
    const auto notice = host_.next_notice();
    ASSERT_TRUE(notice);
    // Released before the first item exists, so everything that follows depends on the running
    // chat holding the link itself.
    built_library().release_device_connection(connection);

    host_.partial(notice->id, "still", "");
    auto item = next_chat_item(items);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->content, "still");
    host_.reply(notice->id, 200, "done");
    item = next_chat_item(items);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->done);
    EXPECT_EQ(item->text, "done");
    // The end still arrives, which shows that the sink outlived the handle as well.
    item = next_chat_item(items);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->end);
}

TEST_F(HomeRoute, CallInFlightKeepsTheHandleEntryUntilItAnswers) {
    const uint64_t connection = connect_device();
    ASSERT_NE(connection, 0u);
    const std::string address = address_of(connection);
    const int64_t reply_port = Mailboxes::open_port();
    // Left unanswered on purpose: while it waits for the host, the call holds its own reference to
    // the handle.
    built_library().dispatch_async(
        fn::DeviceConnection_call, reply_port,
        ArgEncoder().u64(lend_connection(built_library(), connection)).text("host.info").text("{}"));
    const auto notice = host_.next_notice();
    ASSERT_TRUE(notice);

    built_library().release_device_connection(connection);  // the application's reference
    EXPECT_EQ(address_of(connection), address);             // the call's reference keeps the entry

    host_.reply(notice->id, 200, "{}");
    const auto answer = Mailboxes::wait(reply_port);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->action, 0) << answer->text();
    // With the answer out, the call's reference is gone and so is the entry; the same number is
    // now unknown.
    const Answer unknown = built_library().call_sync(fn::DeviceConnection_address,
                                                     ArgEncoder().u64(lend_connection(built_library(), connection)));
    // An unknown handle gives action 3, apart from the action 1 of a function that failed with an
    // error of its own.
    EXPECT_EQ(unknown.action, 3);
    EXPECT_NE(unknown.text().find("unknown DeviceConnection handle"), std::string::npos) << unknown.text();
}

// ---------------------------------------------------------------------------------------------
// Argument checks: the first failing rule in the functions' order wins, before any network work.

TEST(DeviceConnectionChecks, ConnectChecksInOrder) {
    const Identity device = generate_identity(built_library());
    // Right in length but belonging to no host in this test, which is enough because the checks
    // end before anything is dialled.
    const net::Bytes host_key(32, 0x11);
    struct Case {
        const char* name;
        net::Bytes identity;
        std::string address;
        net::Bytes host_key;
        std::optional<net::Bytes> ticket;
        std::string error;
    };
    const Case cases[] = {
        {"unreadable identity before everything", kUnreadableIdentity, "127.0.0.1", kShortKey, net::Bytes(16, 1),
         "key:"},
        {"empty identity", {}, "127.0.0.1:1", host_key, std::nullopt, "key:"},
        {"address before the host key", device.document, "127.0.0.1", kShortKey, std::nullopt, "address:127.0.0.1"},
        {"host name, spaces kept", device.document, " myhost:18251 ", host_key, std::nullopt, "address: myhost:18251 "},
        {"31-byte host key", device.document, "127.0.0.1:1", kShortKey, std::nullopt,
         "key:public key must be 32 bytes"},
        {"host key before the ticket", device.document, "127.0.0.1:1", net::Bytes(33, 1), net::Bytes(16, 1),
         "key:public key must be 32 bytes"},
        {"16-byte ticket", device.document, "127.0.0.1:1", host_key, net::Bytes(16, 1), "remote:ticket"},
        {"empty ticket given", device.document, "127.0.0.1:1", host_key, net::Bytes(), "remote:ticket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = built_library().call_async(fn::DeviceConnection_connect,
                                                         connect_args(c.identity, c.address, c.host_key, c.ticket));
        EXPECT_EQ(answer.action, 1);
        // The whole text is compared, spaces included: the address error repeats the argument as
        // it was given, untrimmed.
        EXPECT_EQ(answer.text(), c.error);
    }
}

TEST(DeviceConnectionChecks, ConnectFirstChecksInOrder) {
    const Identity device = generate_identity(built_library());
    const net::Bytes host_key(32, 0x11);
    const net::Bytes ticket(32, 0x22);
    // Stands in the lists as a candidate that could be dialled, so that a datagram sent too early
    // would land here and be counted.
    SilentSocket target;
    struct Case {
        const char* name;
        net::Bytes identity;
        std::vector<std::string> addresses;
        net::Bytes host_key;
        net::Bytes ticket;
        std::string error;
    };
    // Bad addresses never cause an error of their own here. They are dropped, and a list with
    // nothing left ends like an empty one, but only after the ticket has passed its check.
    const Case cases[] = {
        {"unreadable identity first", kUnreadableIdentity, {}, kShortKey, {}, "key:"},
        {"host key before the list and the ticket",
         device.document,
         {},
         kShortKey,
         {},
         "key:public key must be 32 bytes"},
        {"empty ticket before any datagram", device.document, {target.address()}, host_key, {}, "remote:ticket"},
        {"16-byte ticket", device.document, {"x", target.address()}, host_key, net::Bytes(16, 1), "remote:ticket"},
        {"an empty list", device.document, {}, host_key, ticket, "connect:no address to try"},
        {"nothing parses",
         device.document,
         {"x", "myhost:18251", "127.0.0.1", ""},
         host_key,
         ticket,
         "connect:no address to try"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = built_library().call_async(
            fn::DeviceConnection_connect_first, connect_first_args(c.identity, c.addresses, c.host_key, c.ticket));
        EXPECT_EQ(answer.action, 1);
        EXPECT_EQ(answer.text(), c.error);
    }
    // Checked once after all cases: none of the refused calls that listed this socket sent it
    // anything.
    EXPECT_EQ(target.drain(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The remote route on loopback: candidates that are test sockets, and a host with a master.

class RemoteRoute : public testing::Test {
protected:
    // The host admits both devices by key, so when the other device's ticket is refused the cause
    // is the ticket and not an unknown key. The master has to exist before the host, whose options
    // take it.
    RemoteRoute()
        : device_(generate_identity(built_library())),
          other_device_(generate_identity(built_library())),
          master_(new_master()),
          host_(built_library(),
                TableHost::Options().allow(device_.public_key).allow(other_device_.public_key).with_master(master_)) {}

    void SetUp() override { ASSERT_TRUE(host_.started()); }

    net::Bytes ticket_for(const Identity& device) {
        return bytes_of(remote_ticket(master_, host_.identity().public_key, device.public_key));
    }

    // Always connects as device_, whichever ticket it is given; that is how a test can offer a
    // ticket made for another device.
    Answer connect_first(const std::vector<std::string>& addresses, const net::Bytes& ticket) {
        return built_library().call_async(
            fn::DeviceConnection_connect_first,
            connect_first_args(device_.document, addresses, host_.identity().public_key, ticket));
    }

    Identity device_;
    Identity other_device_;
    net::Bytes master_;
    TableHost host_;
};

TEST_F(RemoteRoute, SkipsWhatDoesNotParseAndWinsOnTheHostBehindASilentCandidate) {
    SilentSocket silent;
    // Three candidates, three fates: "x" is dropped, the silent socket receives datagrams but
    // never answers, and the host wins although it is last.
    const uint64_t connection = handle_of(connect_first({"x", silent.address(), host_.address()}, ticket_for(device_)));
    ASSERT_NE(connection, 0u);
    EXPECT_EQ(address_of(connection), host_.address());
    // Three layers, because this route carries a ticket that the host can confirm with its master.
    EXPECT_EQ(layers_of(connection), 3);
    EXPECT_GT(silent.drain(), 0u);  // the first candidate was tried first, and got no answer
    built_library().release_device_connection(connection);
}

TEST_F(RemoteRoute, OnlyTheFirstEightCandidatesAreTriedInListOrder) {
    std::vector<std::unique_ptr<SilentSocket>> sockets;
    std::vector<std::string> addresses;
    // Ten sockets are two more than the expected limit of eight, so the last two show whether it
    // holds.
    for (int i = 0; i < 10; ++i) {
        sockets.push_back(std::make_unique<SilentSocket>());
        addresses.push_back(sockets.back()->address());
    }
    const int64_t reply_port = Mailboxes::open_port();
    // Dispatched without waiting, since the test has to watch the sockets while the race is
    // running.
    built_library().dispatch_async(
        fn::DeviceConnection_connect_first, reply_port,
        connect_first_args(device_.document, addresses, host_.identity().public_key, ticket_for(device_)));

    // The order in which the sockets got their first datagram.
    std::vector<size_t> first_reached;
    std::vector<bool> reached(sockets.size(), false);
    const auto started = std::chrono::steady_clock::now();
    std::optional<Answer> answer;
    // Runs until the connect call has answered. Each round waits at most 50 ms for a datagram, so
    // the reply port is looked at regularly even when the sockets are quiet.
    while (!answer) {
        std::vector<pollfd> fds;
        for (const auto& socket : sockets) fds.push_back({socket->fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
        for (size_t i = 0; i < sockets.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            // Draining comes first in the condition so that sockets already counted are emptied
            // too; otherwise poll would return at once on each following round. Only the first
            // datagram of a socket is recorded.
            if (sockets[i]->drain() > 0 && !reached[i]) {
                reached[i] = true;
                first_reached.push_back(i);
                std::printf("candidate %zu reached after %lld ms\n", i,
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - started)
                                                       .count()));
            }
        }
        // Asks whether a reply is there before fetching it, so the loop does not block while
        // sockets still need watching.
        if (Mailboxes::pending(reply_port) > 0) answer = Mailboxes::wait(reply_port);
        ASSERT_LT(std::chrono::steady_clock::now() - started, 60s) << "the race did not end";
    }
    EXPECT_EQ(answer->action, 1);
    // No candidate answered, so the call must fail, and with a connect error rather than one from
    // the checks.
    EXPECT_EQ(answer->text().rfind("connect:", 0), 0u) << answer->text();
    // Compares both the set and the order: the first eight indices, each once, as they stood in
    // the list.
    EXPECT_EQ(first_reached, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Looks once more for datagrams that came in after the last round of the loop.
    EXPECT_EQ(sockets[8]->drain() + sockets[9]->drain(), 0u);
}

TEST_F(RemoteRoute, AnotherDevicesTicketIsRefused) {
    const Answer answer = connect_first({host_.address()}, ticket_for(other_device_));
    EXPECT_EQ(answer.action, 1);
    // The refusal names the ticket, so it is told apart from a failed connection, whose text
    // begins with "connect:".
    EXPECT_EQ(answer.text(), "refused:ticket");
}

}  // namespace
}  // namespace vorblen::test
