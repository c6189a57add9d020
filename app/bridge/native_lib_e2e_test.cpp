// The typed client against the real library over real QUIC: a host and a device in this process,
// the app's host against a device in a process of its own, the remote route's tickets, host
// discovery in a network namespace, and an exit with live handles and streams.
//
// Every test binds 127.0.0.1:0 (or 0.0.0.0:0 inside the namespace) and reads its ports back.
// When this process may make a network namespace it enters one before anything loads the
// library, so nothing any test sends leaves it; the discovery test needs it and skips without.
// Each case runs in a process of its own (ctest).
#include <QByteArray>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/bridge/native_exception.h"
#include "app/bridge/native_handles.h"
#include "app/bridge/native_lib.h"
#include "app/bridge/net.h"
#include "app/bridge/remote.h"
#include "app/bridge/wire_reader.h"
#include "app/bridge/wire_writer.h"
#include "app/core/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/network_lab.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_native_lib.h"
#include "tests/support/task_failure.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::lab_problem;  // SKIP_WITHOUT_LAB names it unqualified

class LabEnvironment : public testing::Environment {
public:
    // Only this thread moves; the library's threads are made from it later and follow.
    void SetUp() override { test::lab_problem() = test::enter_network_lab(); }
};

const auto* const kLab = testing::AddGlobalTestEnvironment(new LabEnvironment);

std::string hexOf(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

std::string bytesOfHex(const std::string& hex) {
    return QByteArray::fromHex(QByteArray::fromStdString(hex)).toStdString();
}

// The native text of a task's failure ("refused:ticket"), another failure's text form, or "no error".
template <typename T>
std::string linkFailureOf(QCoro::Task<T> task) {
    const std::exception_ptr failure = test::failureOf(std::move(task));
    if (const auto native = test::errorAs<NativeException>(failure)) return native->message().toStdString();
    return test::failureText(failure);
}

std::string loopback(HostServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

std::optional<HostNotice> nextNotice(Stream<HostNotice>& notices) {
    return test::runTask(notices.next());
}

std::optional<ChatChunk> nextChunk(Stream<ChatChunk>& chat) {
    return test::runTask(chat.next());
}

// A started host with its notices, and a device identity it admits (or none).
struct Host {
    IdentityKeys identity = generateIdentity();
    std::shared_ptr<HostServer> server;
    std::optional<Stream<HostNotice>> notices;

    explicit Host(std::vector<std::string> allowed = {}, std::optional<std::string> master = std::nullopt) {
        const HostServerStartArgs args{
            .identity = identity.secret,
            .bind = "127.0.0.1:0",
            .allowed = allowed,
            .discoveryPort = 0,
            .remoteMaster = master ? std::optional<std::string_view>(*master) : std::nullopt};
        server = test::runTask(HostServer::start(args));
        notices.emplace(server->notices());
    }
};

TEST(NativeLink, AHostAndADevicePairConnectCallAndChatThroughTheTypedClient) {
    test::initRealNativeLib();
    Host host;
    const IdentityKeys device = generateIdentity();
    const std::string address = loopback(*host.server);

    const std::string code = normalizePairingCode("  Amber FALCON ");
    EXPECT_EQ(code, "amber-falcon");
    host.server->openPairing(code, 60);
    const std::string hostKey = test::runTask(
        pairWithHost({.identity = device.secret, .address = address, .code = "amber, falcon", .deviceName = "Pixel"}));
    EXPECT_EQ(hostKey, host.server->publicKey());
    const std::optional<HostNotice> paired = nextNotice(*host.notices);
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->kind, HostNoticeKind::paired);
    EXPECT_EQ(paired->deviceName, "Pixel");
    EXPECT_EQ(paired->deviceKey, device.publicKey);
    EXPECT_EQ(paired->id, 0);

    const std::vector<std::string> admitted = {device.publicKey};
    host.server->setAllowed(admitted);
    host.server->closePairing();
    const std::shared_ptr<DeviceConnection> connection =
        test::runTask(DeviceConnection::connect({.identity = device.secret, .address = address, .hostKey = hostKey}));
    DeviceConnection& channel = *connection;
    EXPECT_EQ(channel.layers(), 2);
    EXPECT_EQ(channel.address(), address);
    EXPECT_FALSE(channel.isClosed());
    EXPECT_TRUE(test::spinUntil([&] { return host.server->onlineDevices().size() == 1; }));

    // A call, answered through the host's reply.
    QCoro::Task<ChatAnswer> calling = channel.call({.method = "host.info", .body = "{}"});
    const std::optional<HostNotice> call = nextNotice(*host.notices);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->kind, HostNoticeKind::call);
    EXPECT_EQ(call->method, "host.info");
    EXPECT_EQ(call->body, "{}");
    EXPECT_EQ(call->deviceKey, device.publicKey);
    EXPECT_GT(call->id, 0);
    host.server->reply({.id = call->id, .status = 200, .body = "{\"name\":\"desk\"}"});
    EXPECT_EQ(test::runTask(std::move(calling)), (ChatAnswer{200, "{\"name\":\"desk\"}"}));

    // A streamed chat: a queue position, two partials, a final 503; then the end.
    const std::string body = "{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}";
    Stream<ChatChunk> chat = channel.chatStream(body, true);
    const std::optional<HostNotice> asked = nextNotice(*host.notices);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->kind, HostNoticeKind::chat);
    EXPECT_EQ(asked->body, body);
    EXPECT_TRUE(asked->stream);
    host.server->queued({.id = asked->id, .position = 1});
    ASSERT_EQ(nextChunk(chat), (ChatChunk{.queued = 1u}));
    host.server->partial({.id = asked->id, .content = "Hel", .reasoning = ""});
    ASSERT_EQ(nextChunk(chat), (ChatChunk{.content = "Hel"}));
    host.server->partial({.id = asked->id, .content = "lo", .reasoning = "short"});
    ASSERT_EQ(nextChunk(chat), (ChatChunk{.content = "lo", .reasoning = "short"}));
    host.server->reply({.id = asked->id, .status = 503, .body = "{\"error\":\"busy\"}"});
    EXPECT_EQ(nextChunk(chat), (ChatChunk{.done = true, .status = 503, .text = "{\"error\":\"busy\"}"}));
    EXPECT_EQ(nextChunk(chat), std::nullopt);

    // The host goes: the channel reads closed by itself, and closing it still succeeds, twice.
    test::runTask(host.server->shutdown());
    EXPECT_EQ(nextNotice(*host.notices), std::nullopt) << "the notices end with the server";
    EXPECT_TRUE(test::spinUntil([&] { return channel.isClosed(); }));
    test::runTask(channel.close());
    test::runTask(channel.close());
    EXPECT_TRUE(channel.isClosed());
    EXPECT_EQ(linkFailureOf(channel.call({.method = "host.info", .body = "{}"})).rfind("connection:", 0), 0u)
        << "a call on a closed connection fails as the connection does";
}

// Pairs a new device through the host's pairing window and answers its notice on `notices`.
std::optional<HostNotice> pairAndNotice(Host& host, Stream<HostNotice>& notices, const char* code,
                                        const char* deviceName) {
    const IdentityKeys device = generateIdentity();
    host.server->openPairing(normalizePairingCode(code), 60);
    test::runTask(pairWithHost(
        {.identity = device.secret, .address = loopback(*host.server), .code = code, .deviceName = deviceName}));
    return nextNotice(notices);
}

TEST(NativeLink, ASecondNoticesSubscriptionFailsToTheSinkAndEndsWhileTheFirstGoesOn) {
    test::initRealNativeLib();
    test::UnhandledErrorCapture unhandled;
    Host host;
    // The two subscriptions go to the library's worker pool, which may serve them in either
    // order: the first is known to hold the notices once it has delivered one.
    const std::optional<HostNotice> first = pairAndNotice(host, *host.notices, "maple otter", "Tab");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->deviceName, "Tab");

    Stream<HostNotice> second = host.server->notices();
    EXPECT_EQ(test::runTask(second.next()), std::nullopt) << "the second stream ends without items";
    ASSERT_TRUE(test::spinUntil([&] { return !unhandled.errors().empty(); }));
    ASSERT_EQ(unhandled.errors().size(), 1u);
    EXPECT_EQ(unhandled.errors()[0].context, QStringLiteral("HostServer.notices"));
    EXPECT_EQ(unhandled.errors()[0].text, QStringLiteral("NativeException(internal:already subscribed)"));

    const std::optional<HostNotice> paired = pairAndNotice(host, *host.notices, "amber falcon", "Pad");
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->deviceName, "Pad");
    test::runTask(host.server->shutdown());
}

TEST(NativeLink, TheAppsHostServesADeviceInAProcessOfItsOwnAndRefusesAtOnceAfterItStopsListening) {
    test::initRealNativeLib();
    Host host;
    test::DevicePeer peer;
    const std::string address = loopback(*host.server);

    host.server->openPairing(normalizePairingCode("Amber Falcon"), 60);
    const json pairedLine =
        peer.request({{"op", "pair"}, {"address", address}, {"code", "amber falcon"}, {"name", "Peer"}});
    ASSERT_TRUE(pairedLine.contains("host_key")) << pairedLine.dump();
    EXPECT_EQ(bytesOfHex(pairedLine.at("host_key").get<std::string>()), host.server->publicKey());
    const std::optional<HostNotice> paired = nextNotice(*host.notices);
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->deviceName, "Peer");
    EXPECT_EQ(hexOf(paired->deviceKey), peer.key());
    const std::vector<std::string> admitted = {paired->deviceKey};
    host.server->setAllowed(admitted);

    const json connected =
        peer.request({{"op", "connect"}, {"address", address}, {"host_key", hexOf(host.server->publicKey())}});
    ASSERT_TRUE(connected.contains("conn")) << connected.dump();
    const int conn = connected.at("conn").get<int>();

    const std::string calling = peer.send({{"op", "call"}, {"conn", conn}, {"method", "host.info"}, {"body", "{}"}});
    const std::optional<HostNotice> call = nextNotice(*host.notices);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->method, "host.info");
    host.server->reply({.id = call->id, .status = 200, .body = "{\"ok\":true}"});
    const auto answered = peer.answer(calling);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->value("status", 0), 200);
    EXPECT_EQ(answered->value("body", ""), "{\"ok\":true}");

    const std::string chatting =
        peer.send({{"op", "chat"}, {"conn", conn}, {"body", "{\"messages\":[]}"}, {"stream", true}});
    const std::optional<HostNotice> chat = nextNotice(*host.notices);
    ASSERT_TRUE(chat.has_value());
    EXPECT_EQ(chat->kind, HostNoticeKind::chat);
    host.server->partial({.id = chat->id, .content = "Hi", .reasoning = ""});
    const auto piece = peer.answer(chatting);
    ASSERT_TRUE(piece.has_value());
    EXPECT_EQ(piece->at("chunk").value("content", ""), "Hi");
    host.server->reply({.id = chat->id, .status = 200, .body = "{\"done\":1}"});
    const auto last = peer.answer(chatting);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(last->at("chunk").value("done", false));
    EXPECT_EQ(last->at("chunk").value("text", ""), "{\"done\":1}");

    // Nobody listens any more: the next request is refused, not left waiting for an answer.
    host.notices->cancel();
    const std::string unheard = peer.send({{"op", "call"}, {"conn", conn}, {"method", "host.info"}, {"body", "{}"}});
    const auto refused = peer.answer(unheard, 10s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->value("error", ""), "refused:unavailable");
    test::runTask(host.server->shutdown());
}

// A host with a master checks every ticket it is shown, at home too; one without a master (remote
// access off) ignores a ticket, so the device's connection at home goes on with two layers.
TEST(NativeLink, TicketsOfTheHostsMasterAddTheThirdLayerAndTheRemoteRouteNeedsOne) {
    test::initRealNativeLib();
    const IdentityKeys device = generateIdentity();
    const IdentityKeys sibling = generateIdentity();
    const std::string master = remoteNewMaster();
    const std::vector<std::string> admitted = {device.publicKey, sibling.publicKey};
    Host host(admitted, master);
    const std::string hostKey = host.server->publicKey();
    const std::string address = loopback(*host.server);
    const std::string ticket = remoteTicket({.master = master, .hostKey = hostKey, .deviceKey = device.publicKey});
    const std::string foreignTicket =
        remoteTicket({.master = remoteNewMaster(), .hostKey = hostKey, .deviceKey = device.publicKey});
    // A ticket the host knows, but another device's: it opens the veil, not the session.
    const std::string siblingTicket =
        remoteTicket({.master = master, .hostKey = hostKey, .deviceKey = sibling.publicKey});
    ASSERT_EQ(ticket.size(), 32u);

    const auto withTicket = test::runTask(DeviceConnection::connect(
        {.identity = device.secret, .address = address, .hostKey = hostKey, .ticket = std::string_view(ticket)}));
    EXPECT_EQ(withTicket->layers(), 3);
    const auto plain =
        test::runTask(DeviceConnection::connect({.identity = device.secret, .address = address, .hostKey = hostKey}));
    EXPECT_EQ(plain->layers(), 2) << "no ticket from a loopback address";
    EXPECT_EQ(linkFailureOf(DeviceConnection::connect({.identity = device.secret,
                                                       .address = address,
                                                       .hostKey = hostKey,
                                                       .ticket = std::string_view(foreignTicket)})),
              "refused:ticket");

    const std::vector<std::string> candidates = {"x", address};
    const auto first = test::runTask(DeviceConnection::connectFirst(
        {.identity = device.secret, .addresses = candidates, .hostKey = hostKey, .ticket = ticket}));
    EXPECT_EQ(first->address(), address);
    EXPECT_EQ(first->layers(), 3);
    EXPECT_EQ(linkFailureOf(DeviceConnection::connectFirst(
                  {.identity = device.secret, .addresses = candidates, .hostKey = hostKey, .ticket = siblingTicket})),
              "refused:ticket");

    // Expecting another host's key, neither route connects.
    const std::string otherKey = generateIdentity().publicKey;
    EXPECT_NE(
        linkFailureOf(DeviceConnection::connect({.identity = device.secret, .address = address, .hostKey = otherKey})),
        "no error");
    EXPECT_NE(linkFailureOf(DeviceConnection::connectFirst(
                  {.identity = device.secret, .addresses = candidates, .hostKey = otherKey, .ticket = ticket})),
              "no error");

    // Remote access off: the ticket is ignored.
    Host home(admitted);
    const std::string homeAddress = loopback(*home.server);
    const std::string homeKey = home.server->publicKey();
    const auto atHome = test::runTask(DeviceConnection::connect(
        {.identity = device.secret, .address = homeAddress, .hostKey = homeKey, .ticket = std::string_view(ticket)}));
    EXPECT_EQ(atHome->layers(), 2);

    for (const auto& connection : {withTicket, plain, first, atHome}) test::runTask(connection->close());
    test::runTask(host.server->shutdown());
    test::runTask(home.server->shutdown());
}

// Answers a raw call of `id` with the handle id alone, taking no reference for it.
ResultAction rawCall(int32_t id, uint64_t handle, std::string& text) {
    NativeBinding& binding = NativeLib::instance().binding();
    WireWriter args;
    args.u64(handle);
    uint8_t* buffer = binding.vecU8New()(16);
    std::memcpy(buffer, args.message().data(), args.message().size());
    const VorblenSyncResult result =
        binding.dispatchSync()(id, buffer, 16, static_cast<int32_t>(args.message().size()));
    const ResultMessage message =
        readResultMessage(std::string_view(reinterpret_cast<const char*>(result.ptr), static_cast<size_t>(result.len)));
    text = message.action == ResultAction::success ? std::string() : decodePayload<&WireReader::text>(message.payload);
    const ResultAction action = message.action;
    binding.freeSyncResult()(result);
    return action;
}

TEST(NativeLink, TheHandlesOwnReferenceGoesAfterTheLastOwnerAndTheLastCall) {
    test::initRealNativeLib();
    const IdentityKeys device = generateIdentity();
    const std::vector<std::string> admitted = {device.publicKey};
    Host host(admitted);
    std::shared_ptr<DeviceConnection> connection = test::runTask(DeviceConnection::connect(
        {.identity = device.secret, .address = loopback(*host.server), .hostKey = host.server->publicKey()}));
    const uint64_t id = dynamic_cast<DeviceConnectionImpl&>(*connection).handleId();

    QCoro::Task<ChatAnswer> one = connection->call({.method = "a", .body = "{}"});
    QCoro::Task<ChatAnswer> two = connection->call({.method = "b", .body = "{}"});
    EXPECT_FALSE(connection->isClosed());
    std::shared_ptr<DeviceConnection> second = connection;
    connection.reset();
    second.reset();  // the last owner: the calls in flight still hold the native object

    for (int i = 0; i < 2; ++i) {
        const std::optional<HostNotice> call = nextNotice(*host.notices);
        ASSERT_TRUE(call.has_value());
        host.server->reply({.id = call->id, .status = 200, .body = "\"" + call->method + "\""});
    }
    EXPECT_EQ(test::runTask(std::move(one)), (ChatAnswer{200, "\"a\""}));
    EXPECT_EQ(test::runTask(std::move(two)), (ChatAnswer{200, "\"b\""}));

    std::string text;
    EXPECT_EQ(rawCall(7, id, text), ResultAction::panic);
    EXPECT_NE(text.find("unknown DeviceConnection handle " + std::to_string(id)), std::string::npos) << text;
    test::runTask(host.server->shutdown());
}

TEST(NativeLink, FindHostAnswersTheMovedHostsAddressInsideTheLab) {
    SKIP_WITHOUT_LAB();
    test::initRealNativeLib();
    const IdentityKeys identity = generateIdentity();
    constexpr uint16_t kDiscoveryPort = 18253;  // the namespace's own
    const std::shared_ptr<HostServer> server = test::runTask(
        HostServer::start({.identity = identity.secret, .bind = "0.0.0.0:0", .discoveryPort = kDiscoveryPort}));
    const std::string last = std::string(test::kLabLanAddress) + ":1";
    const std::optional<std::string> found =
        test::runTask(findHost({.hostKey = server->publicKey(), .lastAddress = last, .discoveryPort = kDiscoveryPort}));
    EXPECT_EQ(found, std::string(test::kLabLanAddress) + ":" + std::to_string(server->port()));
    test::runTask(server->shutdown());
}

// ---------------------------------------------------------------------------------------------
// An exit with live handles and streams, run in a child process of this executable.

constexpr char kExitChildVariable[] = "VORBLEN_EXIT_CHILD";

// What the child leaves alive: released as the process ends, after the library stopped posting.
struct Held {
    std::shared_ptr<HostServer> server;
    std::shared_ptr<DeviceConnection> connection;
    std::optional<Stream<HostNotice>> notices;
    std::optional<Stream<ChatChunk>> chat;
};

TEST(NativeLinkExit, ChildLeavesHandlesAndStreamsAlive) {
    if (!std::getenv(kExitChildVariable)) GTEST_SKIP() << "run by the exit test";
    test::initRealNativeLib();
    static auto held = std::make_unique<Held>();
    const IdentityKeys device = generateIdentity();
    const std::vector<std::string> admitted = {device.publicKey};
    Host host(admitted);
    held->server = host.server;
    held->notices.emplace(std::move(*host.notices));
    held->connection = test::runTask(DeviceConnection::connect(
        {.identity = device.secret, .address = loopback(*host.server), .hostKey = host.server->publicKey()}));
    held->chat.emplace(held->connection->chatStream("{\"messages\":[]}", true));
    const std::optional<HostNotice> chat = nextNotice(*held->notices);
    ASSERT_TRUE(chat.has_value());
    host.server->partial({.id = chat->id, .content = "unread", .reasoning = ""});
    // The chat waits for an answer that never comes; the process ends with everything open.
}

TEST(NativeLinkExit, AnExitWithLiveHandlesAndStreamsIsClean) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const test::ProcessResult child =
        test::run_process({"/usr/bin/env", std::string(kExitChildVariable) + "=1", std::string(self, size_t(length)),
                           "--gtest_filter=NativeLinkExit.ChildLeavesHandlesAndStreamsAlive"},
                          {}, 60s);
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    EXPECT_EQ(child.err.find("Sanitizer"), std::string::npos) << child.err;
}

}  // namespace
}  // namespace vorblen
