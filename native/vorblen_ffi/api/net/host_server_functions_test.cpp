// The host server functions through the built libvorblen_ffi.so, over real QUIC on loopback:
// the host runs in the dlopened library, each device in a device_peer child process.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/built_library.h"
#include "tests/support/child_process.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/hex.h"
#include "tests/support/table_host.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"

namespace vorblen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 32 bytes is the length a start accepts for the master; ChecksArgumentsInOrder shows 31 bytes
// refused with "remote:ticket".
const net::Bytes kMaster(32, 0x5a);

// A UDP port held by the test, so that the library finds it busy.
class TakenPort {
public:
    explicit TakenPort(const char* ip, uint16_t port = 0) {
        const bool v6 = std::string(ip).find(':') != std::string::npos;
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            inet_pton(AF_INET6, ip, &a->sin6_addr);
            // Must be set before the bind. It keeps the socket to IPv6 alone, so holding a port on
            // ::1 does not claim the same number for IPv4.
            const int only = 1;
            setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, ip, &a->sin_addr);
            length = sizeof *a;
        }
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
        // Replaces the requested address with the one really bound, which is where a port chosen
        // by the kernel comes from. The port is in network byte order, hence the ntohs below.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~TakenPort() { release(); }
    // Can be called more than once: fd_ goes back to -1, so the destructor after an early release
    // does not close a descriptor number that may by then belong to something else. port_ and
    // bound_ keep their values, and tests go on using port() after the release.
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

// Connects the peer's session to the host; the tag is the one its close report comes under.
struct Connected {
    std::string tag;
    int conn = 0;
};

// Sends the operation, then waits for the answer under its tag. The checks are EXPECT because a
// function that returns a value cannot use ASSERT; after a failure conn is 0 and the test runs on.
// `op` is "dial" for a peer that is not admitted.
Connected connect(DevicePeer& peer, const TableHost& host, const std::string& op = "connect") {
    const std::string tag = peer.send({{"op", op}, {"address", host.address()}, {"host_key", host.public_key_hex()}});
    const auto answer = peer.answer(tag);
    EXPECT_TRUE(answer && answer->contains("conn")) << (answer ? answer->dump() : "nothing");
    return Connected{tag, answer && answer->contains("conn") ? answer->at("conn").get<int>() : 0};
}

// A host that admits the peer, with the peer connected and the notices stream open.
struct AdmittedPeer {
    // Declaration order matters: notices needs host.id(), so host is built first and, as members
    // go in reverse order, destroyed last.
    TableHost host{built_library()};
    Notices notices{built_library(), host.id()};
    DevicePeer peer;
    Connected link;

    AdmittedPeer() {
        // The key has to be on the admitted list before the peer connects below, otherwise the
        // host would meet it as a stranger.
        EXPECT_EQ(host.set_allowed({unhex(peer.key())}).action, kSuccess);
        EXPECT_EQ(notices.subscribed().action, kSuccess);
        link = connect(peer, host);
    }
    // Runs before any member is destroyed, so the server is stopped while its handle still exists.
    // The result is dropped because some tests have already shut the host down themselves.
    ~AdmittedPeer() { (void)host.shutdown(); }

    // Returns the tag at once without waiting for an answer. The test then plays the application:
    // it takes the notice, answers by the notice's id, and reads what the peer got under this tag.
    std::string chat(const std::string& body, bool stream) {
        return peer.send({{"op", "chat"}, {"conn", link.conn}, {"body", body}, {"stream", stream}});
    }
    std::string call(const std::string& method, const std::string& body) {
        return peer.send({{"op", "call"}, {"conn", link.conn}, {"method", method}, {"body", body}});
    }
    // A call on the admitted connection is still answered, and the connection stays open.
    void expect_still_answered() {
        const std::string tag = call("ping", "");
        // The request id is known to the host side through this notice alone, so it must be taken
        // before the reply can be sent.
        const HostNotice notice = notices.expect(kCall);
        EXPECT_EQ(host.reply(notice.id, 200, "pong").action, kSuccess);
        const auto answer = peer.answer(tag);
        // A failed ASSERT leaves just this method, not the test that called it, which is why
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("body", ""), "pong") << answer->dump();
        EXPECT_TRUE(peer.still_open(link.tag));
    }
    // Every chunk of the chat under `tag`, up to and including the last.
    std::vector<json> chunks_until_done(const std::string& tag) {
        // Stops at the chunk marked done, but also when no answer comes or a line has no chunk.
        // The result can therefore be empty or lack a last chunk, so callers check its size or its
        // final element before relying on it.
        std::vector<json> chunks;
        for (;;) {
            const auto line = peer.answer(tag);
            if (!line || !line->contains("chunk")) break;
            chunks.push_back(line->at("chunk"));
            if (chunks.back().at("done").get<bool>()) break;
        }
        return chunks;
    }
};

TEST(HostServerStart, ReportsPortKeyAndTheNetThreads) {
    // Made by the test rather than left to the default, so that the public key the host reports
    // can be compared with a known one.
    const Identity identity = generate_identity(built_library());
    TableHost::Options start;
    start.identity = identity;
    TableHost host(built_library(), start);
    ASSERT_TRUE(host.started());
    EXPECT_NE(host.port(), 0);
    EXPECT_EQ(host.public_key(), identity.public_key);
    EXPECT_EQ(threads_named("vorblen-net"), 2);
    EXPECT_FALSE(host.pairing_open());
    EXPECT_TRUE(host.online_devices().empty());
    EXPECT_FALSE(host.ipv6_port().has_value());
    EXPECT_EQ(host.shutdown().action, kSuccess);
}

// The checks run in the order bind, master, allowed keys, identity, and the first failure decides
// the text. The "before" rows prove it by breaking several arguments at once: "bind before master"
// has a bad bind, a 31-byte master, a 33-byte key and a bad identity, yet the answer is
// "address:nowhere".
TEST(HostServerStart, ChecksArgumentsInOrder) {
    const net::Bytes bad_key(33, 1), good_key(32, 2), short_master(31, 3);
    const net::Bytes bad_identity(83, 4);
    struct Case {
        const char* name;
        std::string bind;
        std::optional<net::Bytes> master;
        std::vector<net::Bytes> allowed;
        bool bad_identity;
        std::string error;  // empty: the start succeeds
    };
    // Two rows belong together: white space around a valid bind is accepted, but an address error
    // repeats the bind exactly as it was given, with its leading space and trailing tab. The "bad
    // identity" row expects the whole text to be "key:", with nothing after the colon, since the
    // texts are compared for equality.
    const Case cases[] = {
        {"white space around the bind", " 127.0.0.1:0 ", std::nullopt, {good_key}, false, ""},
        {"host name", "localhost:18251", std::nullopt, {}, false, "address:localhost:18251"},
        {"bind as given, untrimmed", " localhost:18251\t", std::nullopt, {}, false, "address: localhost:18251\t"},
        {"port missing", "127.0.0.1", std::nullopt, {}, false, "address:127.0.0.1"},
        {"31-byte master", "127.0.0.1:0", short_master, {good_key}, false, "remote:ticket"},
        {"33-byte key", "127.0.0.1:0", kMaster, {good_key, bad_key}, false, "key:public key must be 32 bytes"},
        {"bad identity", "127.0.0.1:0", kMaster, {good_key}, true, "key:"},
        {"bind before master", "nowhere", short_master, {bad_key}, true, "address:nowhere"},
        {"master before keys", "127.0.0.1:0", short_master, {bad_key}, true, "remote:ticket"},
        {"keys before identity", "127.0.0.1:0", kMaster, {bad_key}, true, "key:public key must be 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableHost::Options start;
        start.bind = c.bind;
        start.master = c.master;
        start.allowed = c.allowed;
        if (c.bad_identity) start.identity = Identity{bad_identity, {}};
        TableHost host(built_library(), start);
        if (c.error.empty()) {
            EXPECT_TRUE(host.started()) << host.start_answer().text();
        } else {
            EXPECT_FALSE(host.started());
            EXPECT_EQ(host.start_answer().action, kError);
            EXPECT_EQ(host.start_answer().text(), c.error);
        }
    }
}

TEST(HostServerStart, PortInUseFailsWithIoAndTheFailureLeavesNothingBound) {
    TakenPort taken("127.0.0.1");
    ASSERT_TRUE(taken.bound());
    TableHost::Options start;
    start.bind = "127.0.0.1:" + std::to_string(taken.port());
    {
        // The inner scope destroys the refused host before the port is released, so the second
        // start does not overlap with it.
        const TableHost refused(built_library(), start);
        EXPECT_EQ(refused.start_answer().action, kError);
        // rfind with position 0 is a prefix test. What follows "io:" is not pinned down, and is
        // printed if the check fails.
        EXPECT_EQ(refused.start_answer().text().rfind("io:", 0), 0u) << refused.start_answer().text();
    }
    // A UDP port is free as soon as its socket closes, so the same bind can be tried again
    // immediately and must now give exactly this port.
    taken.release();
    TableHost host(built_library(), start);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.port(), taken.port());
    EXPECT_EQ(host.shutdown().action, kSuccess);
}

TEST(HostServerStart, TakenDiscoveryPortDoesNotFailTheStart) {
    TakenPort discovery("127.0.0.1");
    ASSERT_TRUE(discovery.bound());
    TableHost::Options start;
    // Unlike a busy main port, a busy discovery port is tolerated: the start succeeds and the main
    // endpoint still gets its port.
    start.discovery_port = discovery.port();
    TableHost host(built_library(), start);
    ASSERT_TRUE(host.started());
    EXPECT_NE(host.port(), 0);
    EXPECT_EQ(host.shutdown().action, kSuccess);
}

TEST(HostServerStart, ExtraIpv6EndpointOnlyWithMasterAndLoopbackOrAnyBind) {
    struct Case {
        const char* name;
        std::string bind;
        bool master;
        bool ipv6;
    };
    // The rows change one thing at a time from the first. Moving the main bind to [::1] removes
    // the extra endpoint although a master is given, and so does leaving out the master on an IPv4
    // loopback bind.
    const Case cases[] = {
        {"IPv4 loopback with master", "127.0.0.1:0", true, true},
        {"IPv6 loopback with master", "[::1]:0", true, false},
        {"IPv4 loopback without master", "127.0.0.1:0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableHost::Options start;
        start.bind = c.bind;
        if (c.master) start.master = kMaster;
        TableHost host(built_library(), start);
        ASSERT_TRUE(host.started());
        const auto ipv6_port = host.ipv6_port();
        EXPECT_EQ(ipv6_port.has_value(), c.ipv6);
        // Reading an empty optional is undefined, so the port is looked at only in the row that
        // has one.
        if (ipv6_port) {
            EXPECT_NE(*ipv6_port, 0);
        }
        EXPECT_EQ(host.shutdown().action, kSuccess);
    }
}

TEST(HostServerStart, BusyIpv6EndpointFallsBackToTheSecondAttempt) {
    // The main endpoint binds in attempt 1 and must be free again for attempt 2.
    TakenPort free_v4("127.0.0.1");
    // Binding to port 0 and releasing is how the test finds a number P that is free on IPv4. P is
    // then taken on ::1, because the extra endpoint asks for the same port number as the main one.
    const uint16_t port = free_v4.port();
    free_v4.release();
    TakenPort taken_v6("::1", port);
    // Without an IPv6 loopback the bind fails, the clash cannot be staged, and the test has
    // nothing to show.
    if (!taken_v6.bound()) GTEST_SKIP() << "no IPv6 loopback here";
    TableHost::Options start;
    start.bind = "127.0.0.1:" + std::to_string(port);
    start.master = kMaster;
    TableHost host(built_library(), start);
    ASSERT_TRUE(host.started());
    // The fallback has to keep the port that was asked for. Had the first attempt still held its
    // main endpoint, the second could not bind P again.
    EXPECT_EQ(host.port(), port);
    EXPECT_FALSE(host.ipv6_port().has_value());
    EXPECT_EQ(host.shutdown().action, kSuccess);
}

// The half of NamespaceWithoutIpv6 that runs inside the namespace it makes.
TEST(ChildProcess, HostStartWithoutIpv6) {
    // The variable is set by the script in NamespaceWithoutIpv6, so an ordinary run of the whole
    // binary skips this test.
    if (std::getenv("VORBLEN_NO_IPV6_NAMESPACE") == nullptr) GTEST_SKIP() << "runs inside NamespaceWithoutIpv6";
    TableHost::Options start;
    start.master = kMaster;  // attempt 1 asks for [::1]:P, which cannot exist here
    TableHost host(built_library(), start);
    ASSERT_TRUE(host.started());
    EXPECT_NE(host.port(), 0);
    EXPECT_FALSE(host.ipv6_port().has_value());
    EXPECT_EQ(host.shutdown().action, kSuccess);
}

TEST(HostServerStart, NamespaceWithoutIpv6) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    // A new network namespace starts with its loopback down, so it is brought up before anything
    // can bind to 127.0.0.1. With `sh -c`, the argument after the script becomes $0, here the path
    // of this test binary. exec replaces the shell, so the exit code is that of the test run.
    const char* script =
        "ip link set lo up && sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.lo.disable_ipv6=1 && "
        "VORBLEN_NO_IPV6_NAMESPACE=1 exec \"$0\" --gtest_filter=ChildProcess.HostStartWithoutIpv6";
    // Resolved here, in the test process: inside the shell /proc/self/exe would name another
    // program.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto result = run_process({"unshare", "-n", "sh", "-c", script, self}, {}, 120s);
    // Separates a failed setup from a failed test. gtest prints "[ RUN" when a test begins; if
    // that is missing, unshare, ip or sysctl did not work and the test skips. If it is there, the
    // failure is real and the checks below report it.
    if (result.exit_code != 0 && result.out.find("[ RUN") == std::string::npos) {
        GTEST_SKIP() << "cannot make a network namespace without IPv6: " << result.err;
    }
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // Exit code 0 is not enough, since gtest also gives 0 when the inner test skips itself. One
    // passed test shows that it really ran.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

TEST(HostServerPairing, PeerPairsWithTheNormalizedCode) {
    TableHost host{built_library()};
    Notices notices(built_library(), host.id());
    ASSERT_EQ(notices.subscribed().action, kSuccess);
    // The host's code comes from mixed case with two spaces and the peer gives "amber falcon";
    // pairing succeeds only if both amount to the same code.
    host.open_pairing(normalized_code(built_library(), "Amber  FALCON"), 60);
    EXPECT_TRUE(host.pairing_open());
    DevicePeer peer;
    const json paired = peer.request(
        {{"op", "pair"}, {"address", host.address()}, {"code", "amber falcon"}, {"name", "Kitchen tablet"}}, 60s);
    EXPECT_EQ(paired.value("host_key", ""), host.public_key_hex()) << paired.dump();
    const HostNotice notice = notices.expect(kPaired);
    EXPECT_EQ(hex(notice.device_key), peer.key());
    EXPECT_EQ(notice.device_name, "Kitchen tablet");
    // Id 0 marks a notice that expects no reply. Chats and calls carry ids above 0.
    EXPECT_EQ(notice.id, 0);
    EXPECT_EQ(host.shutdown().action, kSuccess);
}

TEST(HostServerPairing, WrongCodeGivesPairingFailed) {
    TableHost host{built_library()};
    Notices notices(built_library(), host.id());
    host.open_pairing(normalized_code(built_library(), "amber-falcon"), 60);
    DevicePeer peer;
    const json refused =
        peer.request({{"op", "pair"}, {"address", host.address()}, {"code", "maple-otter"}, {"name", "phone"}}, 60s);
    EXPECT_EQ(refused.value("error", ""), "refused:wrong_code") << refused.dump();
    // Both sides learn of the refusal, the peer as "refused:wrong_code" and the application as a
    // notice with the bare reason. The notice leaves key and name empty even though the peer sent
    // the name "phone".
    const HostNotice notice = notices.expect(kPairingFailed);
    EXPECT_EQ(notice.detail, "wrong_code");
    EXPECT_TRUE(notice.device_key.empty());
    EXPECT_TRUE(notice.device_name.empty());
    EXPECT_EQ(notice.id, 0);
    EXPECT_EQ(host.shutdown().action, kSuccess);
}

TEST(HostServerPairing, OpenFlagFollowsOpenAndClose) {
    TableHost host{built_library()};
    EXPECT_FALSE(host.pairing_open());
    host.open_pairing("amber-falcon", 300);
    EXPECT_TRUE(host.pairing_open());
    host.close_pairing();
    EXPECT_FALSE(host.pairing_open());
    // Opened again so that the final check sees shutdown close the window, not the earlier
    // close_pairing.
    host.open_pairing("amber-falcon", 300);
    EXPECT_TRUE(host.pairing_open());
    EXPECT_EQ(host.shutdown().action, kSuccess);
    EXPECT_FALSE(host.pairing_open());
}

TEST(HostServerAnswers, StreamedChatGetsQueuedThenPartialsThenTheReply) {
    AdmittedPeer admitted;
    const std::string tag = admitted.chat("tell me", true);
    const HostNotice chat = admitted.notices.expect(kChat);
    EXPECT_GT(chat.id, 0);
    EXPECT_EQ(chat.body, "tell me");
    EXPECT_TRUE(chat.stream);
    EXPECT_EQ(hex(chat.device_key), admitted.peer.key());

    EXPECT_EQ(admitted.host.queued(chat.id, 2).action, kSuccess);
    // Waiting for the queue position before sending partials keeps the two kinds of update apart
    // in the checks that follow.
    const auto queued = admitted.peer.wait(tag, [](const json& l) { return l.contains("chunk"); });
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->at("chunk").value("queued", -1), 2) << queued->dump();

    EXPECT_EQ(admitted.host.partial(chat.id, "Hel", "").action, kSuccess);
    EXPECT_EQ(admitted.host.partial(chat.id, "lo", "hm").action, kSuccess);
    std::string content, reasoning;
    // Adds up the pieces instead of counting chunks, so the test does not depend on whether the
    // two partials arrive separately or merged: "Hel" + "lo" gives "Hello", and "" + "hm" gives
    // "hm". If the text never matches, the loop ends when wait returns nothing or a done chunk
    // turns up.
    while (content != "Hello" || reasoning != "hm") {
        const auto line = admitted.peer.wait(tag, [](const json& l) { return l.contains("chunk"); });
        ASSERT_TRUE(line);
        const json& chunk = line->at("chunk");
        ASSERT_FALSE(chunk.at("done").get<bool>()) << chunk.dump();
        EXPECT_FALSE(chunk.contains("queued"));
        content += chunk.at("content").get<std::string>();
        reasoning += chunk.at("reasoning").get<std::string>();
    }

    // The reply has a full stop that the partials lack, so "Hello." in the last chunk can come
    // only from the reply and not from the joined pieces.
    EXPECT_EQ(admitted.host.reply(chat.id, 200, "Hello.").action, kSuccess);
    const auto chunks = admitted.chunks_until_done(tag);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].at("done").get<bool>());
    EXPECT_EQ(chunks[0].at("status"), 200);
    EXPECT_EQ(chunks[0].at("text"), "Hello.");
    EXPECT_EQ(chunks[0].at("error"), "");
}

TEST(HostServerAnswers, UpdatesAfterTheReplyOrForAnUnstreamedChatDoNothing) {
    AdmittedPeer admitted;
    const std::string plain = admitted.chat("no stream", false);
    const HostNotice chat = admitted.notices.expect(kChat);
    EXPECT_FALSE(chat.stream);
    // The peer did not ask for a stream, so this update is accepted and dropped; the empty content
    // checked below shows that it did not reach the peer.
    EXPECT_EQ(admitted.host.partial(chat.id, "ignored", "ignored").action, kSuccess);
    EXPECT_EQ(admitted.host.reply(chat.id, 200, "whole answer").action, kSuccess);
    const auto plain_chunks = admitted.chunks_until_done(plain);
    ASSERT_EQ(plain_chunks.size(), 1u);
    EXPECT_EQ(plain_chunks[0].at("text"), "whole answer");
    EXPECT_EQ(plain_chunks[0].at("content"), "");

    // The streamed chat's updates end with its reply; a second chat proves nothing leaked into it.
    const std::string streamed = admitted.chat("stream", true);
    const HostNotice first = admitted.notices.expect(kChat);
    EXPECT_EQ(admitted.host.reply(first.id, 200, "first").action, kSuccess);
    EXPECT_EQ(admitted.chunks_until_done(streamed).size(), 1u);
    // The reply has ended this request, so all three calls below use an id with nothing left to
    // route to. They still report success, as does any call with an unknown id.
    EXPECT_EQ(admitted.host.partial(first.id, "late", "late").action, kSuccess);
    EXPECT_EQ(admitted.host.queued(first.id, 7).action, kSuccess);
    EXPECT_EQ(admitted.host.reply(first.id, 500, "second reply").action, kSuccess);

    const std::string next = admitted.chat("next", true);
    const HostNotice second = admitted.notices.expect(kChat);
    // Ids go up by one per request on this host, and the late calls above did not use any up.
    EXPECT_EQ(second.id, first.id + 1);
    EXPECT_EQ(admitted.host.reply(second.id, 201, "next answer").action, kSuccess);
    const auto next_chunks = admitted.chunks_until_done(next);
    ASSERT_EQ(next_chunks.size(), 1u);
    EXPECT_EQ(next_chunks[0].at("status"), 201);
}

TEST(HostServerAnswers, CallNoticeCarriesMethodAndBodyAndItsReplyReachesThePeer) {
    AdmittedPeer admitted;
    const std::string tag = admitted.call("models.list", R"({"all":true})");
    const HostNotice call = admitted.notices.expect(kCall);
    EXPECT_GT(call.id, 0);
    EXPECT_EQ(call.method, "models.list");
    EXPECT_EQ(call.body, R"({"all":true})");
    EXPECT_FALSE(call.stream);
    EXPECT_EQ(hex(call.device_key), admitted.peer.key());
    EXPECT_EQ(admitted.host.reply(call.id, 201, "[]").action, kSuccess);
    const auto answer = admitted.peer.answer(tag);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("status", 0), 201) << answer->dump();
    EXPECT_EQ(answer->value("body", ""), "[]");
}

TEST(HostServerAnswers, UnknownAnsweredOrLateIdsHaveNoEffect) {
    AdmittedPeer admitted;
    const std::string tag = admitted.call("ping", "");
    const HostNotice call = admitted.notices.expect(kCall);
    struct Case {
        const char* name;
        int64_t id;
    };
    // The test makes a single request, so call.id + 1000 has not been handed out, and 0 and -1 lie
    // outside the range of request ids.
    const Case unknown[] = {{"never given", call.id + 1000}, {"zero", 0}, {"negative", -1}};
    for (const auto& c : unknown) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(admitted.host.reply(c.id, 500, "wrong").action, kSuccess);
        EXPECT_EQ(admitted.host.partial(c.id, "x", "y").action, kSuccess);
        EXPECT_EQ(admitted.host.queued(c.id, 1).action, kSuccess);
    }
    EXPECT_EQ(admitted.host.reply(call.id, 200, "pong").action, kSuccess);
    // The first reply wins. This one succeeds as a call but finds no waiting request, so the peer
    // sees "pong" and not "again".
    EXPECT_EQ(admitted.host.reply(call.id, 500, "again").action, kSuccess);
    const auto answer = admitted.peer.answer(tag);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("body", ""), "pong") << answer->dump();

    // The same id is tried once more after the shutdown: answers to a stopped host are still no
    // error for the application.
    EXPECT_EQ(admitted.host.shutdown().action, kSuccess);
    EXPECT_EQ(admitted.host.reply(call.id, 200, "after").action, kSuccess);
    EXPECT_EQ(admitted.host.partial(call.id, "a", "b").action, kSuccess);
    EXPECT_EQ(admitted.host.queued(call.id, 3).action, kSuccess);
}

TEST(HostServerClosing, EmptyAdmittedListClosesThePeerAsRemoved) {
    AdmittedPeer admitted;
    // The new list applies to connections already open, not just to later ones: the peer's key is
    // no longer on it, so its session is closed with code 1.
    EXPECT_EQ(admitted.host.set_allowed({}).action, kSuccess);
    const auto closed = admitted.peer.closed(admitted.link.tag);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at("closed").at("code"), 1) << closed->dump();
    EXPECT_EQ(closed->at("closed").at("reason"), "removed");
    EXPECT_TRUE(closed->at("closed").at("by_peer").get<bool>());
}

TEST(HostServerClosing, ClosingPairingClosesOnlyUnadmittedPeers) {
    AdmittedPeer admitted;
    admitted.host.open_pairing("amber-falcon", 60);
    DevicePeer stranger;
    // The pairing window must be open before this, as it is what lets a peer that is not on the
    // admitted list hold a connection. "dial" connects without expecting admission.
    const Connected dialled = connect(stranger, admitted.host, "dial");
    admitted.host.close_pairing();
    const auto closed = stranger.closed(dialled.tag);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at("closed").at("code"), 3) << closed->dump();
    EXPECT_EQ(closed->at("closed").at("reason"), "pairing closed");

    // The admitted peer still gets answers on its connection.
    ASSERT_NO_FATAL_FAILURE(admitted.expect_still_answered());
}

TEST(HostServerClosing, AdmittedListWithOneBadKeyChangesNothing) {
    AdmittedPeer admitted;
    // The first key is valid and the second is one byte short. If the valid part had been applied,
    // the list would no longer hold the connected peer's key and the peer would be closed as
    // removed, which the checks below would notice.
    const Answer refused = admitted.host.set_allowed({net::Bytes(32, 9), net::Bytes(31, 9)});
    EXPECT_EQ(refused.action, kError);
    EXPECT_EQ(refused.text(), "key:public key must be 32 bytes");

    ASSERT_NO_FATAL_FAILURE(admitted.expect_still_answered());
    const auto online = admitted.host.online_devices();
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].key_hex, admitted.peer.key());
}

// Polls because the host may learn of a closed connection later than the peer does. Returns the
// last list read even if the count was not reached, so the caller still has to check it.
std::vector<Online> online_when(const TableHost& host, size_t count) {
    std::vector<Online> list;
    wait_until([&] { return (list = host.online_devices()).size() == count; });
    return list;
}

TEST(HostServerOnline, PeerConnectedTwiceIsListedOnceAndAClosedOneNever) {
    AdmittedPeer admitted;
    const Connected second = connect(admitted.peer, admitted.host);
    // The list goes by device key, not by connection, so two connections from one peer give one
    // entry.
    auto online = admitted.host.online_devices();
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].key_hex, admitted.peer.key());
    EXPECT_LT(online[0].rtt_ms, 10'000u);

    // With the newer connection closed, the older one still lists the peer.
    admitted.peer.request({{"op", "close"}, {"conn", second.conn}});
    // Waits for the close report before the list is read again, so that the check is made with the
    // older connection alone on the peer's side.
    ASSERT_TRUE(admitted.peer.closed(second.tag));
    online = admitted.host.online_devices();
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].key_hex, admitted.peer.key());

    admitted.peer.request({{"op", "close"}, {"conn", admitted.link.conn}});
    EXPECT_TRUE(online_when(admitted.host, 0).empty());
}

TEST(HostServerShutdown, EndsTheStreamAndTheWaitsAndFreesThePort) {
    AdmittedPeer admitted;
    // Read while the host runs, because asking for the port after the shutdown gives an error.
    const uint16_t port = admitted.host.port();
    // Neither this call nor the chat below gets a reply. Taking both notices first makes sure the
    // requests are waiting in the host when it shuts down.
    const std::string call_tag = admitted.call("slow", "");
    (void)admitted.notices.expect(kCall);
    const std::string chat_tag = admitted.chat("slow", true);
    (void)admitted.notices.expect(kChat);

    EXPECT_EQ(admitted.host.shutdown().action, kSuccess);
    EXPECT_FALSE(admitted.notices.next().has_value());
    // next() returning nothing could also mean that no notice came in time; ended() confirms that
    // the stream itself was closed.
    EXPECT_TRUE(admitted.notices.ended());
    // After a shutdown the port has no meaningful value and is refused with an error, whereas the
    // pairing flag and the device list still answer, with false and an empty list.
    const Answer port_after = admitted.host.port_answer();
    EXPECT_EQ(port_after.action, kError);
    EXPECT_EQ(port_after.text(), "connect:host stopped");
    EXPECT_FALSE(admitted.host.pairing_open());
    EXPECT_TRUE(admitted.host.online_devices().empty());

    const auto call_answer = admitted.peer.answer(call_tag);
    ASSERT_TRUE(call_answer);
    EXPECT_TRUE(call_answer->contains("error")) << call_answer->dump();
    // The two waits end differently: the call gets an answer with an error, while the streamed
    // chat gets a regular last chunk, marked done, whose error text is not empty.
    const auto chat_chunks = admitted.chunks_until_done(chat_tag);
    ASSERT_FALSE(chat_chunks.empty());
    EXPECT_TRUE(chat_chunks.back().at("done").get<bool>());
    EXPECT_NE(chat_chunks.back().at("error"), "") << chat_chunks.back().dump();

    TableHost::Options again;
    // Starting a second host on the very same port proves that the first one let go of it, while
    // the first host's handle still exists.
    again.bind = "127.0.0.1:" + std::to_string(port);
    TableHost restarted(built_library(), again);
    ASSERT_TRUE(restarted.started());
    EXPECT_EQ(restarted.port(), port);
    EXPECT_EQ(restarted.shutdown().action, kSuccess);
}

}  // namespace
}  // namespace vorblen::test
