// Test helper: eight bittorrent-dht nodes on 127.0.0.1 that know only each other
// (tests/peers/dht_peer.mjs), run as a long-lived child, and a client node of that library that
// puts and gets items on request.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"

// Handed to the child unchanged, so the script sees the same environment as the test.
extern char** environ;

namespace vorblen::test {

// The peer script as a long-lived child that answers one JSON line per request line. Header-only:
// the tests that use it link no library of their own for it.
class PeerSwarm {
    using json = nlohmann::json;

public:
    // Returns only once the script has reported its ports, so nodes() is complete from then on.
    // Throws when the program cannot start or stays silent for 30 seconds.
    PeerSwarm() {
        const char* node = std::getenv("VORBLEN_NODE");
        const std::string program = node != nullptr && *node != '\0' ? node : "node";
        const std::string script = (peers_dir() / "dht_peer.mjs").string();
        int to_child[2], from_child[2];
        // Close-on-exec keeps the child from inheriting the raw pipe ends; the copies made by dup2
        // below lose the flag and stay open. A stray write end in the child would hide the end of
        // input that tells it to exit.
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Group 0 means a new group numbered like the child, so the destructor can signal the
        // whole group through -pid_.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(script.c_str()), nullptr};
        const int failed = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // With the child's ends closed here, reading output_ reports an end once the child is gone
        // instead of waiting on.
        close(to_child[0]);
        close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
        if (failed != 0) throw std::runtime_error("cannot start " + program);
        const json ready = read_line(std::chrono::seconds(30));
        for (const auto& port : ready.at("ports")) {
            nodes_.push_back("127.0.0.1:" + std::to_string(port.get<int>()));
        }
    }

    ~PeerSwarm() {
        close(input_);  // the script destroys its nodes and exits
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                // The negative number addresses the group, so processes the script may have
                // started go too; the waitpid after it reaps the child.
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(10'000);
        }
        close(output_);
    }

    const std::vector<std::string>& nodes() const { return nodes_; }

    // Replies carry no request number that is checked here, so one request must be answered before
    // the next is sent. dump() escapes line breaks inside strings, which keeps a request on one
    // line.
    json ask(const json& request) {
        const std::string line = request.dump() + "\n";
        if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("peer gone");
        }
        return read_line(std::chrono::seconds(30));
    }

    // The seed byte fills all 32 bytes, so a test gets the same key from
    // ed25519_from_seed(Bytes(32, seed)). The value travels as hex and may hold any bytes.
    json put(uint8_t seed, int64_t sequence, const std::string& value) {
        return ask({{"op", "put"},
                    {"seed", hex(net::Bytes(32, seed))},
                    {"seq", sequence},
                    {"value", hex(net::as_bytes(value))}});
    }

    json get(const net::crypto::Ed25519PublicKey& key) { return ask({{"op", "get"}, {"key", hex(key)}}); }

private:
    json read_line(std::chrono::seconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the pipe is polled, because one read may bring more
            // than one line; what follows the line break stays for the next call.
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return json::parse(line);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd fd{output_, POLLIN, 0};
            // The time left is checked first, since poll takes a negative timeout as waiting for
            // ever.
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("the peer did not answer");
            }
            char chunk[4096];
            const ssize_t n = read(output_, chunk, sizeof chunk);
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

}  // namespace vorblen::test
