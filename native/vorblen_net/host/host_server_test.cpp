/*
 * Runs a real host on loopback and drives it with scripted devices, checking what the device is
 * answered, which event the application gets and why a connection closes. In the request tests a
 * message goes from the device to the host's event queue, the test takes the event and answers
 * through its reply sender, and the device reads the result. A device needs a fixed order of
 * steps: its key is admitted or the window is open, then it connects, then it agrees session keys
 * before sealed messages work. Most tests use the real clock; the expiry test moves a manual one.
 */
#include "vorblen_net/host/host_server.h"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"
#include "vorblen_net/crypto/mlkem/mlkem.h"
#include "vorblen_net/host/testing/scripted_device.h"
#include "vorblen_net/messages/hex.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/testing/quic_testing.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

using test::describe;
using test::run;
using test::ScriptedDevice;
using test::TicketProofMode;

constexpr const char* kCode = "amber-falcon";

// Owns the host under test together with the receiving end of its events. `server` stays null
// until a start succeeds.
struct Host {
    IdentityKey identity = test::new_identity_key();
    HostEventQueue queue = make_host_event_queue(net_runtime().executor());
    std::shared_ptr<HostServer> server;
    std::vector<crypto::Ed25519PublicKey> admitted;  // what session_device keeps admitted

    // host_local_port throws after shutdown, so an address needed later has to be taken before it.
    quic::Address address() const {
        return quic::Address(asio::ip::make_address("127.0.0.1"), host_local_port(*server));
    }
    const crypto::Ed25519PublicKey& key() const { return identity.public_key(); }
    void connect(ScriptedDevice& device) const { run(device.connect(address(), key())); }

    // Blocks until an event arrives, so call it where one is due. If the queue has ended, the test
    // is marked failed and a placeholder is returned, which saves the caller from reading an empty
    // optional.
    HostEvent next_event() {
        std::optional<HostEvent> event = run(queue.receiver.receive());
        EXPECT_TRUE(event.has_value());
        return event ? std::move(*event) : HostEvent{HostEvent::PairingFailed{}};
    }

    // Waits for the full shutdown, so a test does not leave its port or connections to the next
    // one.
    ~Host() {
        if (server) run(host_shutdown(server));
    }
};

// Port 0 lets the system pick a free port, which address() then reads back. Passing a master turns
// remote access on, with no IPv6 endpoint.
std::unique_ptr<Host> start_host(std::vector<crypto::Ed25519PublicKey> allowed = {},
                                 std::optional<RemoteKey> master = std::nullopt, std::string bind = "127.0.0.1:0",
                                 std::shared_ptr<Clock> clock = steady_clock_source()) {
    auto host = std::make_unique<Host>();
    const auto colon = bind.rfind(':');
    HostConfig config{host->identity,
                      quic::Address(asio::ip::make_address(bind.substr(0, colon)),
                                    static_cast<uint16_t>(std::stoi(bind.substr(colon + 1)))),
                      std::move(allowed), std::nullopt, std::move(clock)};
    if (master) config.remote = RemoteSettings{{}, *master};
    host->server = run(start_host_server(net_runtime().executor(), std::move(config), host->queue.sender));
    return host;
}

// A host whose pairing window is open for kCode.
std::unique_ptr<Host> start_pairing_host(std::vector<crypto::Ed25519PublicKey> allowed = {}) {
    auto host = start_host(std::move(allowed));
    // This window runs on the real clock, so a test has 30 seconds before it closes by itself.
    host_open_pairing(*host->server, kCode, 30);
    return host;
}

// Different fill bytes give different masters, which is how a test makes a ticket that belongs to
// another host.
RemoteKey test_master(uint8_t fill) {
    RemoteKey master;
    master.fill(fill);
    return master;
}

// Stands for a paired device that does not connect. It is there to take up a place in the admitted
// set.
crypto::Ed25519PublicKey some_key(uint8_t fill) {
    crypto::Ed25519PublicKey key;
    key.fill(fill);
    return key;
}

DeviceMessage pair_message(std::string spake) {
    return DeviceMessage{DeviceMessage::Pair{std::move(spake), "x"}};
}
DeviceMessage chat_message(std::string body, bool stream, bool queue) {
    return DeviceMessage{DeviceMessage::Chat{std::move(body), stream, queue}};
}
DeviceMessage call_message(std::string method, std::string body = "{}") {
    return DeviceMessage{DeviceMessage::Call{std::move(method), std::move(body)}};
}

// A device that is admitted, connected and has its session keys.
std::unique_ptr<ScriptedDevice> session_device(Host& host) {
    auto device = std::make_unique<ScriptedDevice>();
    // host_set_allowed replaces the whole set, so the keys of earlier devices are passed again.
    // Passing the new key alone would disconnect them.
    host.admitted.push_back(device->key());
    host_set_allowed(*host.server, host.admitted);
    // No window is open here, so connecting before the key is admitted would fail in the
    // handshake.
    host.connect(*device);
    const HostMessage reply = run(device->start_session());
    EXPECT_EQ(describe(reply), "kem_reply");
    return device;
}

std::optional<quic::CloseReason> wait_closed(ScriptedDevice& device) {
    run(test::until_closed(device.connection()));
    return device.connection().close_reason();
}

// On another kind of event the test is marked failed and NotPaired comes back, a reason that none
// of the callers expects from an event.
RefuseReason failure_reason(const HostEvent& event) {
    const auto* failed = std::get_if<HostEvent::PairingFailed>(&event.value);
    EXPECT_NE(failed, nullptr);
    return failed ? failed->reason : RefuseReason::NotPaired;
}

TEST(HostPairing, ClosedWindowIsRefusedAndReported) {
    ScriptedDevice device;
    // The device's key is admitted, so it can connect without a window. The refusal therefore
    // comes from the pairing step and not from the handshake.
    auto host = start_host({device.key()});
    host->connect(device);
    const auto outcome = run(device.pair(kCode, "phone"));
    EXPECT_EQ(describe(outcome.last), "refused:pairing_closed");
    EXPECT_EQ(failure_reason(host->next_event()), RefuseReason::PairingClosed);
}

TEST(HostPairing, UnadmittedKeyConnectsOnlyWhileWindowIsOpen) {
    auto host = start_host();
    ScriptedDevice stranger;
    // An unknown key is turned away during the TLS handshake, so the dial itself throws and there
    // is no close reason to read.
    EXPECT_THROW(host->connect(stranger), NetError);
    host_open_pairing(*host->server, kCode, 30);
    EXPECT_TRUE(host_pairing_open(*host->server));
    ScriptedDevice pairing;
    host->connect(pairing);
    // The window let this key in, so closing the window also ends its connection.
    host_close_pairing(*host->server);
    const auto reason = wait_closed(pairing);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, kClosePairingClosed);
    EXPECT_EQ(reason->reason, "pairing closed");
}

// One wrong guess closes the window, so a code cannot be tried repeatedly.
TEST(HostPairing, WrongCodeUsesUpTheWindow) {
    auto host = start_pairing_host();
    ScriptedDevice device;
    ScriptedDevice bystander;
    host->connect(device);
    host->connect(bystander);

    const auto outcome = run(device.pair("wrong-code", "phone"));
    // The host answers the first pairing message before it can tell that the code is wrong; the
    // mismatch shows in the confirmation step.
    EXPECT_TRUE(outcome.got_reply);
    EXPECT_EQ(describe(outcome.last), "refused:wrong_code");
    EXPECT_EQ(failure_reason(host->next_event()), RefuseReason::WrongCode);
    EXPECT_FALSE(host_pairing_open(*host->server));

    // The bystander is dropped; the failing device keeps its connection but finds pairing closed.
    const auto reason = wait_closed(bystander);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, kClosePairingClosed);
    // Even the right code is refused now, which shows that the window is gone and not just this
    // attempt.
    const auto again = run(device.pair(kCode, "phone"));
    EXPECT_EQ(describe(again.last), "refused:pairing_closed");
    EXPECT_EQ(failure_reason(host->next_event()), RefuseReason::PairingClosed);
}

TEST(HostPairing, DeviceThatFinishesInsteadOfConfirmingCountsAsWrongCode) {
    auto host = start_pairing_host();
    ScriptedDevice device;
    host->connect(device);
    // With false the device ends the stream after the host's reply instead of confirming. Leaving
    // at that point costs the window just as a wrong code does.
    const auto outcome = run(device.pair(kCode, "phone", false));
    EXPECT_EQ(describe(outcome.last), "refused:wrong_code");
    EXPECT_EQ(failure_reason(host->next_event()), RefuseReason::WrongCode);
}

TEST(HostPairing, RightCodeAdmitsTheKeyAndReportsPaired) {
    auto host = start_pairing_host();
    ScriptedDevice device;
    ScriptedDevice bystander;
    host->connect(device);
    host->connect(bystander);

    // 30 + 1 + 40 makes 71 characters. Without the tab 70 are left, and cutting to 64 keeps the 30
    // a's and 34 of the b's.
    const std::string name = std::string(30, 'a') + "\t" + std::string(40, 'b');
    const auto outcome = run(device.pair(kCode, name));
    ASSERT_EQ(describe(outcome.last), "pair_done");

    const HostEvent event = host->next_event();
    const auto* paired = std::get_if<HostEvent::Paired>(&event.value);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->name, std::string(30, 'a') + std::string(34, 'b'));
    EXPECT_EQ(paired->device, device.key());

    // The newly admitted device goes on to a session over the connection it paired on, with no new
    // dial.
    EXPECT_EQ(describe(run(device.start_session())), "kem_reply");
    // A successful pairing closes the window too, so the other unknown key is dropped.
    const auto reason = wait_closed(bystander);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, kClosePairingClosed);
    const auto online = host_online_devices(*host->server);
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].device, device.key());
}

TEST(HostPairing, SixthDeviceIsFullButAnAdmittedOneMayPairAgain) {
    struct Case {
        const char* name;
        bool device_already_admitted;
        const char* outcome;
        // No reason here means that a Paired event is expected.
        std::optional<RefuseReason> event;
    };
    const Case cases[] = {
        {"new device at five", false, "refused:full", RefuseReason::Full},
        {"admitted device at five", true, "pair_done", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        std::vector<crypto::Ed25519PublicKey> allowed;
        // Both cases end with five admitted keys: five strangers, or four strangers and the device
        // itself. The difference is whether pairing would add a sixth.
        for (uint8_t i = 1; allowed.size() < (c.device_already_admitted ? 4u : 5u); ++i) allowed.push_back(some_key(i));
        if (c.device_already_admitted) allowed.push_back(device.key());
        auto host = start_pairing_host(allowed);
        host->connect(device);
        EXPECT_EQ(describe(run(device.pair(kCode, "phone")).last), c.outcome);
        const HostEvent event = host->next_event();
        if (c.event) {
            EXPECT_EQ(failure_reason(event), *c.event);
        } else {
            EXPECT_TRUE(std::holds_alternative<HostEvent::Paired>(event.value));
        }
    }
}

// A malformed pairing message is reported to the application as well as refused, unlike the
// misplaced messages in FirstMessageIsDispatchedByPhase, which leave the queue empty.
TEST(HostPairing, PairWithSpakeThatIsNotHexIsBadRequest) {
    auto host = start_pairing_host();
    ScriptedDevice device;
    host->connect(device);
    auto stream = run(device.send_plain(pair_message("not hex")));
    EXPECT_EQ(describe(run(device.receive(stream))), "refused:bad_request");
    EXPECT_EQ(failure_reason(host->next_event()), RefuseReason::BadRequest);
}

TEST(HostPairing, ExpiredWindowClosesByItself) {
    auto clock = std::make_shared<test::ManualClock>();
    auto host = start_host({}, std::nullopt, "127.0.0.1:0", clock);
    host_open_pairing(*host->server, kCode, 1);
    ScriptedDevice device;
    host->connect(device);
    // The timer is spawned on the runtime, so time is moved once it is known to be sleeping.
    ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() == 1; })) << "the window's timer waits";
    // 999 of the window's 1000 ms leave it open. The next millisecond reaches the deadline exactly
    // and closes it.
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(host_pairing_open(*host->server));
    clock->advance(std::chrono::milliseconds(1));
    // Waiting for the drop first makes the last check reliable, because the timer clears the flag
    // before it drops connections.
    const auto reason = wait_closed(device);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, kClosePairingClosed);
    EXPECT_FALSE(host_pairing_open(*host->server));
}

// Which first messages are accepted depends on whether the stream is plain or sealed. Two devices
// stay connected throughout, one without session keys and one with them, and a refused stream must
// not harm the later ones.
TEST(HostSession, FirstMessageIsDispatchedByPhase) {
    struct Case {
        const char* name;
        bool keyed;
        DeviceMessage message;
        const char* answer;
    };
    const std::string ek = hex_encode(crypto::mlkem_generate().encapsulation_key);
    // The short key loses two hex digits, which is one byte, so it still decodes as hex and has to
    // fail on its length.
    const Case cases[] = {
        {"pair_confirm, no keys", false, DeviceMessage{DeviceMessage::PairConfirm{"00"}}, "refused:bad_request"},
        {"chat, no keys", false, chat_message("hi", false, false), "refused:bad_request"},
        {"ping, no keys", false, DeviceMessage{DeviceMessage::Ping{}}, "refused:bad_request"},
        {"call, no keys", false, call_message("models.list"), "refused:bad_request"},
        {"kem with short ek", false, DeviceMessage{DeviceMessage::Kem{ek.substr(2), std::nullopt}},
         "refused:bad_request"},
        {"kem with ek not hex", false, DeviceMessage{DeviceMessage::Kem{"xyz", std::nullopt}}, "refused:bad_request"},
        {"pair, keys", true, pair_message("00"), "refused:bad_request"},
        {"pair_confirm, keys", true, DeviceMessage{DeviceMessage::PairConfirm{"00"}}, "refused:bad_request"},
        {"kem, keys", true, DeviceMessage{DeviceMessage::Kem{ek, std::nullopt}}, "refused:bad_request"},
        {"ping, keys", true, DeviceMessage{DeviceMessage::Ping{}}, "pong"},
    };
    auto host = start_host();
    ScriptedDevice plain;
    host->admitted.push_back(plain.key());
    host_set_allowed(*host->server, host->admitted);
    host->connect(plain);
    auto keyed = session_device(*host);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = c.keyed ? run(keyed->send_sealed(c.message)) : run(plain.send_plain(c.message));
        EXPECT_EQ(stream.channel.keys != nullptr, c.keyed);  // the answer comes in the stream's phase
        // Reading goes by the keys of the stream's own channel, so `keyed` can also read the
        // streams that `plain` opened.
        EXPECT_EQ(describe(run(keyed->receive(stream))), c.answer);
        // The host ends the stream after its one answer, whether that was a refusal or a pong.
        EXPECT_TRUE(run(keyed->at_end(stream)));
    }
    // None of these messages is the application's business, so no event may have been queued.
    EXPECT_FALSE(host->queue.receiver.try_receive().has_value());
}

TEST(HostSession, UnpairedKeyIsNotPaired) {
    // The open window lets the unknown key connect, but a session needs an admitted key. Otherwise
    // a device could skip pairing while the window is open.
    auto host = start_pairing_host();
    ScriptedDevice device;
    host->connect(device);
    EXPECT_EQ(describe(run(device.start_session())), "refused:not_paired");
}

// A ticket matters only to a host with a master: a good one adds a second key layer, and a bad one
// is refused even on loopback, where leaving it out is accepted.
TEST(HostSession, TicketRules) {
    struct Case {
        const char* name;
        bool master;
        TicketProofMode proof;
        uint8_t device_master_fill;
        const char* answer;
        // Zero marks the cases that end in a refusal, which leaves no session keys to look at.
        size_t layers;
    };
    const Case cases[] = {
        {"no master, no ticket", false, TicketProofMode::None, 1, "kem_reply", 1},
        {"no master, ticket ignored", false, TicketProofMode::Valid, 1, "kem_reply", 1},
        {"master, no ticket from loopback", true, TicketProofMode::None, 1, "kem_reply", 1},
        {"master, valid ticket", true, TicketProofMode::Valid, 1, "kem_reply", 2},
        {"master, proof of wrong value", true, TicketProofMode::WrongValue, 1, "refused:ticket", 0},
        {"master, proof not hex", true, TicketProofMode::NotHex, 1, "refused:ticket", 0},
        {"master, ticket of another master", true, TicketProofMode::Valid, 2, "refused:ticket", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        // The host's master is filled with 1, so a device master filled with 2 gives a well-formed
        // proof that does not match.
        auto host = start_host({device.key()}, c.master ? std::optional(test_master(1)) : std::nullopt);
        host->connect(device);
        const HostMessage answer = run(device.start_session(c.proof, test_master(c.device_master_fill)));
        EXPECT_EQ(describe(answer), c.answer);
        if (!c.layers) continue;
        ASSERT_TRUE(device.keys());
        EXPECT_EQ(device.keys()->layers(), c.layers);
        EXPECT_EQ(std::get<HostMessage::KemReply>(answer.value).ticket, c.layers == 2);
        // The ping shows that both sides derived the same keys, since a sealed message would not
        // be readable otherwise.
        const auto messages = run(device.request(DeviceMessage{DeviceMessage::Ping{}}));
        EXPECT_EQ(describe(messages.back()), "pong");
    }
}

// Names of 1 to 64 characters pass when made of lower-case letters, digits, dots and underscores.
// The cases at 64 and 65 pin the upper limit.
TEST(HostRequests, CallMethodNamesAreChecked) {
    struct Case {
        std::string method;
        bool valid;
    };
    const Case cases[] = {
        {"models.list", true}, {"a", true},       {std::string(64, 'x'), true}, {"snake_case.9", true},
        {"", false},           {"Models", false}, {"with-hyphen", false},       {std::string(65, 'x'), false},
    };
    auto host = start_host();
    auto device = session_device(*host);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto stream = run(device->send_sealed(call_message(c.method, "{\"q\":1}")));
        if (!c.valid) {
            // A refused name produces no event, so next_event() would block here.
            EXPECT_EQ(describe(run(device->receive(stream))), "refused:bad_request");
            continue;
        }
        // Keep the event alive as long as `call` is in use, since the pointer leads into it. Its
        // reply sender lives there too, and destroying it early would count as a dropped request.
        HostEvent event = host->next_event();
        auto* call = std::get_if<HostEvent::Call>(&event.value);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->method, c.method);
        EXPECT_EQ(call->body, "{\"q\":1}");
        EXPECT_EQ(call->device, device->key());
        EXPECT_TRUE(call->reply.send(RequestReply{201, "done"}));
        const HostMessage answer = run(device->receive(stream));
        EXPECT_EQ(std::get<HostMessage::CallReply>(answer.value), (HostMessage::CallReply{201, "done"}));
        EXPECT_TRUE(run(device->at_end(stream)));
    }
}

// Each event is destroyed unanswered at the end of its inner block, which destroys the reply
// sender. The device has to be told instead of waiting for an answer that cannot come.
TEST(HostRequests, DroppedReplyIsUnavailable) {
    auto host = start_host();
    auto device = session_device(*host);
    for (const DeviceMessage& message :
         {call_message("x"), chat_message("hi", false, false), chat_message("hi", true, true)}) {
        auto stream = run(device->send_sealed(message));
        { HostEvent dropped = host->next_event(); }
        EXPECT_EQ(describe(run(device->receive(stream))), "refused:unavailable");
    }
}

TEST(HostRequests, GoneEventReceiverIsUnavailable) {
    auto host = start_host();
    auto device = session_device(*host);
    // With the receiver gone the host cannot hand the request over, so the refusal comes without
    // the application taking part.
    host->queue.receiver = HostEventReceiver();
    for (const DeviceMessage& message : {call_message("x"), chat_message("hi", true, false)}) {
        EXPECT_EQ(describe(run(device->request(message)).back()), "refused:unavailable");
    }
}

TEST(HostRequests, ChatUpdatesReachTheDeviceInOrder) {
    auto host = start_host();
    auto device = session_device(*host);
    auto stream = run(device->send_sealed(chat_message("tell me", true, true)));
    HostEvent event = host->next_event();
    auto& chat = std::get<HostEvent::Chat>(event.value);
    EXPECT_EQ(chat.body, "tell me");
    EXPECT_TRUE(chat.stream);
    ASSERT_TRUE(chat.updates);

    // The position is sent and read before any text, so it cannot share a tick with the pieces
    // that follow.
    EXPECT_TRUE(chat.updates->send(RequestUpdate{"", "", 3}));
    EXPECT_EQ(std::get<HostMessage::Queued>(run(device->receive(stream)).value).position, 3u);
    for (int i = 0; i < 10; ++i) {
        // Only the first piece carries reasoning, so the collected reasoning must be "think" once.
        // A repeat would mean text was sent twice.
        EXPECT_TRUE(chat.updates->send(RequestUpdate{std::to_string(i), i == 0 ? "think" : "", std::nullopt}));
    }
    // However the pieces fall on the ticks, all of them arrive, in order, before the answer.
    std::string content;
    std::string reasoning;
    size_t partials = 0;
    // Ten one-digit pieces make ten characters, so the length tells when all have arrived.
    while (content.size() < 10) {
        const HostMessage message = run(device->receive(stream));
        const auto& partial = std::get<HostMessage::Partial>(message.value);
        content += partial.content;
        reasoning += partial.reasoning;
        ++partials;
    }
    EXPECT_EQ(content, "0123456789");
    EXPECT_EQ(reasoning, "think");
    // The pieces are sent back to back and joined between ticks, so even if a tick falls among
    // them, two messages are enough.
    EXPECT_LE(partials, 2u);
    EXPECT_TRUE(chat.reply.send(RequestReply{200, "final"}));
    EXPECT_EQ(std::get<HostMessage::Chat>(run(device->receive(stream)).value), (HostMessage::Chat{200, "final"}));
    EXPECT_TRUE(run(device->at_end(stream)));
    // Once the answer has gone out the handler is finished, and further updates are refused rather
    // than kept.
    EXPECT_FALSE(chat.updates->send(RequestUpdate{"late", "", std::nullopt}));
}

TEST(HostRequests, ChatGetsOnlyTheUpdatesItAskedFor) {
    struct Case {
        const char* name;
        bool stream;
        bool queue;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"neither", false, false, {"chat"}},
        {"queue only", false, true, {"queued", "chat"}},
        {"stream only", true, false, {"partial", "chat"}},
    };
    auto host = start_host();
    auto device = session_device(*host);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = run(device->send_sealed(chat_message("q", c.stream, c.queue)));
        HostEvent event = host->next_event();
        auto& chat = std::get<HostEvent::Chat>(event.value);
        // A chat that asked for neither kind gets no update sender.
        EXPECT_EQ(chat.updates.has_value(), c.stream || c.queue);
        std::vector<std::string> got;
        if (chat.updates) {
            // Both kinds are tried each time, and the result has to match the chat's flags: an
            // unwanted update is refused at send and does not reach the device.
            EXPECT_EQ(chat.updates->send(RequestUpdate{"", "", 1}), c.queue);
            EXPECT_EQ(chat.updates->send(RequestUpdate{"text", "", std::nullopt}), c.stream);
            // Wait for the update the chat wants, then answer.
            got.push_back(describe(run(device->receive(stream))));
        }
        EXPECT_TRUE(chat.reply.send(RequestReply{200, "a"}));
        got.push_back(describe(run(device->receive(stream))));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(HostRequests, ReplyBeforeTheTickDropsUnsentPartialText) {
    auto host = start_host();
    auto device = session_device(*host);
    auto stream = run(device->send_sealed(chat_message("q", true, false)));
    HostEvent event = host->next_event();
    auto& chat = std::get<HostEvent::Chat>(event.value);
    // Both arrive within one tick period in the common case; either way the final answer is last.
    chat.updates->send(RequestUpdate{"piece", "", std::nullopt});
    chat.reply.send(RequestReply{200, "whole"});
    HostMessage message = run(device->receive(stream));
    // One piece was sent, so at most one partial can come before the answer.
    if (std::holds_alternative<HostMessage::Partial>(message.value)) message = run(device->receive(stream));
    EXPECT_EQ(std::get<HostMessage::Chat>(message.value), (HostMessage::Chat{200, "whole"}));
}

TEST(HostRequests, ReplyTooLargeForTheDeviceBecomesAnError) {
    auto host = start_host();
    auto device = session_device(*host);
    for (const DeviceMessage& message : {call_message("big"), chat_message("big", false, false)}) {
        auto stream = run(device->send_sealed(message));
        HostEvent event = host->next_event();
        // The body alone fills the largest payload a device accepts, so there is no room left for
        // the message around it.
        std::string body(kDeviceAnswerMaxPayload, 'x');
        std::visit(
            [&](auto& value) {
                // Call and Chat events both have a reply member and share this branch. Event types
                // without one compile to nothing.
                if constexpr (requires { value.reply; }) value.reply.send(RequestReply{200, std::move(body)});
            },
            event.value);
        const HostMessage answer = run(device->receive(stream));
        const auto [status, text] = std::visit(
            [](const auto& value) -> std::pair<uint16_t, std::string> {
                // Messages without a status give 0, which fails the check below instead of
                // breaking the build.
                if constexpr (requires { value.status; }) return {value.status, value.body};
                return {0, ""};
            },
            answer.value);
        EXPECT_EQ(status, 500);
        EXPECT_EQ(text, R"({"error":"reply too large"})");
    }
}

// When the device disconnects, the application has to hear that nobody waits for its reply, so
// that it can stop slow work. This holds for calls and for chats with and without updates.
TEST(HostRequests, ClosedConnectionForgetsTheWaitingRequest) {
    auto host = start_host();
    auto device = session_device(*host);
    for (const DeviceMessage& message :
         {call_message("slow"), chat_message("slow", false, false), chat_message("slow", true, true)}) {
        auto stream = run(device->send_sealed(message));
        HostEvent event = host->next_event();
        ReplySender& reply = std::holds_alternative<HostEvent::Call>(event.value)
                                 ? std::get<HostEvent::Call>(event.value).reply
                                 : std::get<HostEvent::Chat>(event.value).reply;
        // The hook shares ownership of the promise, so it may still run after the test has given
        // up waiting.
        auto gone = std::make_shared<std::promise<void>>();
        reply.on_handler_gone([gone] { gone->set_value(); });
        device->close();
        // 20 seconds is an upper bound for a slow machine; the wait ends as soon as the hook runs.
        ASSERT_EQ(gone->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(reply.handler_gone());
        EXPECT_FALSE(reply.send(RequestReply{200, "too late"}));
        // The old connection is closed, so the next round needs a fresh device with its own
        // session.
        device = session_device(*host);
    }
}

TEST(HostServer, RemovedKeyIsDisconnectedAndNotListed) {
    auto host = start_host();
    auto first = session_device(*host);
    auto second = session_device(*host);
    EXPECT_EQ(host_online_devices(*host->server).size(), 2u);
    // This bypasses host.admitted, which still holds the first key. A later session_device call on
    // this host would admit it again.
    host_set_allowed(*host->server, {second->key()});
    const auto reason = wait_closed(*first);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, kCloseRemoved);
    EXPECT_EQ(reason->reason, "removed");
    const auto online = host_online_devices(*host->server);
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].device, second->key());
    // The remaining device must keep the connection it had, since replacing the set closes only
    // those whose key was left out.
    EXPECT_FALSE(second->connection().is_closed());
}

TEST(HostServer, OnlineDevicesListEachDeviceOnceNewestFirst) {
    auto host = start_host();
    auto a = session_device(*host);
    auto b = session_device(*host);
    // Same identity on a second connection. The sessions are then a, b, a from oldest to newest,
    // and the list has to come out as a, b.
    ScriptedDevice a_again(a->identity());
    host->connect(a_again);
    // The dial ends when the device's side of the handshake does, the host's may still run: an
    // answered request shows the host took the connection in.
    EXPECT_EQ(describe(run(a_again.start_session())), "kem_reply");
    auto online = host_online_devices(*host->server);
    ASSERT_EQ(online.size(), 2u);
    EXPECT_EQ(online[0].device, a->key());
    EXPECT_EQ(online[1].device, b->key());
    // Both of a's connections have to close, since either one would keep the device listed.
    a_again.close();
    a->close();
    // The host learns of the closes a moment later.
    test::wait_until([&] { return host_online_devices(*host->server).size() <= 1; });
    online = host_online_devices(*host->server);
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].device, b->key());
}

TEST(HostServer, ShutdownClosesWithByeAndReleasesThePort) {
    auto host = start_host();
    auto device = session_device(*host);
    // Read now, because the port can no longer be asked for after shutdown.
    const uint16_t port = host_local_port(*host->server);
    run(host_shutdown(host->server));
    const auto reason = wait_closed(*device);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, kCloseBye);
    EXPECT_EQ(reason->reason, "bye");
    try {
        host_local_port(*host->server);
        ADD_FAILURE() << "port after shutdown";
    } catch (const NetError& error) {
        EXPECT_EQ(error.text(), "connect:host stopped");
    }
    // The shared state outlives the endpoints, so the online list is empty after shutdown and does
    // not throw.
    EXPECT_TRUE(host_online_devices(*host->server).empty());
    run(host_shutdown(host->server));  // a second shutdown returns at once

    // Binding the same port straight away works only if the shutdown really let go of the socket.
    auto next = start_host({}, std::nullopt, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(host_local_port(*next->server), port);
}

TEST(HostRemote, RetryThenPerSourceBucketRefusesABurst) {
    // A master turns on the rate limiter and the address check; without one, neither would run.
    auto host = start_host({}, test_master(7));
    std::vector<std::unique_ptr<ScriptedDevice>> devices;
    std::vector<crypto::Ed25519PublicKey> keys;
    for (int i = 0; i < 10; ++i) {
        devices.push_back(std::make_unique<ScriptedDevice>());
        keys.push_back(devices.back()->key());
    }
    // Ten keys are more than kMaxPairedDevices, but that limit applies to pairing and not to
    // setting the list directly.
    host_set_allowed(*host->server, keys);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        host->connect(*devices[i]);
        // Each dial is first sent back to prove its address. The Retry comes before the rate
        // check, so the eight dials use up eight admissions and not sixteen.
        EXPECT_TRUE(devices[i]->saw_retry());
    }
    EXPECT_THROW(host->connect(*devices[8]), NetError);
    // Another source has its own bucket.
    run(devices[9]->connect(host->address(), host->key(), "127.0.0.2"));
    EXPECT_TRUE(devices[9]->saw_retry());
}

TEST(HostRemote, ListensOnIpv6WhenItCanAndFallsBackWhenItCannot) {
    // A port whose [::1] twin is taken, by a plain socket that is released at once when closed.
    const int taken = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    // Keeps the socket to IPv6, so the same port number stays free for the host on 127.0.0.1.
    const int one = 1;
    ::setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // The port is left at zero, so the system picks one, and getsockname reads it back.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin6_port);
    const quic::Address bind(asio::ip::make_address("127.0.0.1"), port);
    ASSERT_EQ(ipv6_listen_for(bind).size(), 1u);
    // A specific address other than loopback gets no IPv6 twin.
    EXPECT_TRUE(ipv6_listen_for(quic::Address(asio::ip::make_address("192.168.1.10"), port)).empty());

    // Built by hand because start_host leaves the IPv6 list empty.
    Host host;
    HostConfig config{host.identity, bind, {}, RemoteSettings{ipv6_listen_for(bind), test_master(3)}};
    // `config` is passed as a copy so that the second start can use the same settings, IPv6
    // address included.
    host.server = run(start_host_server_with_ipv6_fallback(net_runtime().executor(), config, host.queue.sender));
    EXPECT_EQ(host_local_port(*host.server), port);
    // The first attempt failed on the taken [::1] port, and the retry came up on IPv4 alone, with
    // no error for the caller.
    EXPECT_FALSE(host_ipv6_port(*host.server));
    // Shut down before the next start, which needs the same IPv4 port again.
    run(host_shutdown(host.server));
    ::close(taken);

    // With the blocking socket closed, the unchanged settings now give both endpoints on the same
    // port number.
    host.server = run(start_host_server_with_ipv6_fallback(net_runtime().executor(), config, host.queue.sender));
    EXPECT_EQ(host_ipv6_port(*host.server), port);
}

}  // namespace
}  // namespace vorblen::net
