// Publishing and lookup against an independent DHT: eight bittorrent-dht nodes on 127.0.0.1
// that know only each other (tests/peers/dht_peer.mjs), and a client of that library that
// reads and writes items as any other DHT user would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "vorblen_ffi/api/dht/bootstrap.h"
#include "vorblen_ffi/api/dht/dht_service.h"
#include "vorblen_ffi/api/dht/scripted_dht_node.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

// The child gets this environment as it is, variables set for the test run included.
extern char** environ;

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::hex;
using test::signed_item;

// The peer script as a long-lived child that answers one JSON line per request line.
class PeerSwarm {
public:
    PeerSwarm() {
        const char* node = std::getenv("VORBLEN_NODE");
        // An empty VORBLEN_NODE counts as unset; the plain name "node" is then searched for on
        // PATH by posix_spawnp.
        const std::string program = node != nullptr && *node != '\0' ? node : "node";
        const std::string script = (test::peers_dir() / "dht_peer.mjs").string();
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Requests reach the script on its standard input and answers leave on its standard
        // output; standard error stays that of the test.
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(script.c_str()), nullptr};
        // The result is an error number, not errno, so it can wait until the spawn objects and the
        // child's pipe ends are released.
        const int failed = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(to_child[0]);
        close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
        if (failed != 0) throw std::runtime_error("cannot start " + program);
        const json ready = read_line(30s);
        for (const auto& port : ready.at("ports")) {
            nodes_.push_back("127.0.0.1:" + std::to_string(port.get<int>()));
        }
    }

    ~PeerSwarm() {
        close(input_);  // the script destroys its nodes and exits
        const auto until = std::chrono::steady_clock::now() + 5s;
        int status = 0;
        // Zero means the child is still running. It is asked every 10 ms for up to 5 seconds
        // before the group is killed.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(10'000);
        }
        // Closed last, so that whatever the script still prints while shutting down has a reader's
        // end to go to.
        close(output_);
    }

    const std::vector<std::string>& nodes() const { return nodes_; }

    json ask(const json& request) {
        const std::string line = request.dump() + "\n";
        // A partial write counts as a lost peer, since the script would be left with half a line.
        if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("peer gone");
        }
        return read_line(30s);
    }

    json put(uint8_t seed, int64_t sequence, const std::string& value) {
        return ask({{"op", "put"}, {"seed", hex(Bytes(32, seed))}, {"seq", sequence}, {"value", hex(as_bytes(value))}});
    }

    json get(const crypto::Ed25519PublicKey& key) { return ask({{"op", "get"}, {"key", hex(key)}}); }

private:
    json read_line(std::chrono::seconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return json::parse(line);
            }
            // Worked out afresh on each round, so the timeout covers the whole line and a peer
            // that sends it in small pieces cannot stretch it.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd fd{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("the peer did not answer");
            }
            char chunk[4096];
            const ssize_t n = read(output_, chunk, sizeof chunk);
            // Zero bytes is the end of the pipe: the script has exited or closed its output before
            // finishing a line.
            if (n <= 0) throw std::runtime_error("the peer ended");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::vector<std::string> nodes_;
};

// Folds both outcomes into one string a test can compare, such as "stored:8" for eight nodes or
// "dht:stale" for a refusal.
std::string publish(const MutableItem& item) {
    try {
        return "stored:" + std::to_string(test::finish_task(remote_runtime().spawn(dht_publish(item))));
    } catch (const NetError& error) {
        return error.text();
    }
}

// An empty result means that nothing was found; a NetError is not caught here and fails the test.
std::optional<MutableItem> lookup(const crypto::Ed25519PublicKey& key) {
    return test::finish_task(remote_runtime().spawn(dht_lookup(key)));
}

class DhtPeerTest : public testing::Test {
protected:
    void SetUp() override {
        dht_stop();
        DhtTimings timings;
        timings.query_timeout = 500ms;
        set_dht_timings_for_testing(timings);
        // Only two of the eight are given, so a publish that reaches four or more has to learn of
        // others from the swarm.
        set_dht_bootstrap_nodes({swarm_.nodes()[0], swarm_.nodes()[3]});
    }

    void TearDown() override {
        dht_stop();
        set_dht_bootstrap_nodes(bootstrap_nodes_owned());
        set_dht_timings_for_testing(DhtTimings{});
    }

    // Each test gets its own fixture and so a fresh swarm with no items from earlier tests. It is
    // destroyed after TearDown, when our node has already stopped.
    PeerSwarm swarm_;
};

TEST_F(DhtPeerTest, ThePeerReadsWhatWePublish) {
    const MutableItem item = signed_item(21, 1700000000, std::string(248, 'r'));
    const std::string stored = publish(item);
    ASSERT_EQ(stored.rfind("stored:", 0), 0u) << stored;
    // Skips the seven characters of "stored:" to read the count.
    EXPECT_GE(std::stoi(stored.substr(7)), 4) << "most of the eight nodes took it";

    const json found = swarm_.get(item.public_key);
    ASSERT_EQ(found.value("found", false), true) << found.dump();
    EXPECT_EQ(found["seq"], item.sequence);
    EXPECT_EQ(found["value"], hex(item.value));
    EXPECT_EQ(found["sig"], hex(item.signature));
    // The peer's own verdict on the item, beside the byte-for-byte comparison above.
    EXPECT_EQ(found["valid"], true);
}

TEST_F(DhtPeerTest, WeFindWhatThePeerPuts) {
    const json put = swarm_.put(22, 12, "an item signed by the peer");
    ASSERT_GE(put.value("stored", 0), 1) << put.dump();
    // Derived here from the seed the peer was given, so the lookup depends on both sides making
    // the same key from it.
    const auto key = crypto::ed25519_from_seed(Bytes(32, 22)).public_key;

    const auto found = lookup(key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->public_key, key);
    EXPECT_EQ(found->sequence, 12);
    EXPECT_EQ(as_text(found->value), "an item signed by the peer");
    EXPECT_TRUE(is_valid_mutable_item(*found));
    // Seed 23 is used by no put, and the answer must be an empty result rather than an error.
    EXPECT_FALSE(lookup(crypto::ed25519_from_seed(Bytes(32, 23)).public_key).has_value())
        << "nothing under a key nobody published";
}

TEST_F(DhtPeerTest, ANewerSequenceWinsAndAnOlderOneIsStale) {
    const uint8_t seed = 24;
    const auto key = crypto::ed25519_from_seed(Bytes(32, seed)).public_key;
    ASSERT_EQ(publish(signed_item(seed, 5, "five")).rfind("stored:", 0), 0u);
    ASSERT_EQ(publish(signed_item(seed, 6, "six")).rfind("stored:", 0), 0u);
    // Both publishes have finished by now, so the nodes had the chance to replace 5 with 6.
    const auto found = lookup(key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->sequence, 6);
    EXPECT_EQ(as_text(found->value), "six");
    EXPECT_EQ(swarm_.get(key)["seq"], 6);

    EXPECT_EQ(publish(signed_item(seed, 4, "four")), "dht:stale");
    // bittorrent-dht refuses an equal sequence with BEP 44's code 302; nothing newer is out
    // there, so the refusals are the outcome.
    EXPECT_EQ(publish(signed_item(seed, 6, "six")), "dht:rejected:302");
    // Neither refused publish changed what the peer finds.
    EXPECT_EQ(swarm_.get(key)["seq"], 6);
}

TEST_F(DhtPeerTest, TwoPutsOfOneKeyAtOnceGiveBusy) {
    // This lookup starts the node beforehand, so the two publishes that follow compete on a
    // running one.
    ASSERT_TRUE(lookup(crypto::ed25519_from_seed(Bytes(32, 26)).public_key) == std::nullopt) << "the node is up";
    // Spawned but not awaited, so it is still under way when the second publish for the same key
    // arrives.
    auto first = remote_runtime().spawn(dht_publish(signed_item(25, 1, "first")));
    const std::string second = publish(signed_item(25, 2, "second"));
    EXPECT_EQ(second, "dht:busy");
    EXPECT_GE(test::finish_task(std::move(first)), 1u);
    // Sequence 1 shows that the publish answered with busy left nothing behind, although its
    // number was higher.
    EXPECT_EQ(swarm_.get(crypto::ed25519_from_seed(Bytes(32, 25)).public_key)["seq"], 1);
}

}  // namespace
}  // namespace vorblen::net
