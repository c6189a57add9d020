// A peer script of tests/peers/ as a long-lived child that answers one JSON line per request
// line, for tests that keep one outside implementation running across many requests. The child
// leads its own process group so that it can be killed whole. Header-only.
#pragma once

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/peers.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace vorblen::test {

class LinePeer {
    using json = nlohmann::json;

public:
    // Starts `node <peers>/<script> args...` and waits for the script's first line, which says
    // it is ready. `what` names the peer in the errors thrown.
    LinePeer(const std::string& script, const std::vector<std::string>& args, std::string what)
        : what_(std::move(what)) {
        // A variable that is unset or set to an empty string falls back to plain "node", which
        // posix_spawnp then looks up in PATH.
        const char* node = std::getenv("VORBLEN_NODE");
        const std::string program = node != nullptr && *node != '\0' ? node : "node";
        std::vector<std::string> words = {program, (peers_dir() / script).string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv holds pointers into the strings of words, so words must be complete before this
        // loop and stay unchanged until the spawn has returned. posix_spawnp finds the end of the
        // list by the null pointer.
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int to_child[2], from_child[2];
        // Close-on-exec keeps the four original ends out of the child; the copies made on 0 and 1
        // below don't carry the flag. A child that inherited to_child[1] would hold its own input
        // open and never see it end when the destructor closes input_.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child's own pid its group id, which is why the destructor can signal
        // the group as -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
        const int failed = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
        if (failed != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
        ready_ = read_line(std::chrono::seconds(30));
    }

    ~LinePeer() {
        ::close(input_);  // the script ends its work and exits
        if (pid_ > 0) {
            int status = 0;
            // waitpid gives 0 while the child still runs, so any other result, an error included,
            // ends the wait. After 5 seconds the whole group is killed, and the blocking waitpid
            // then reaps the child.
            if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(5))) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        ::close(output_);
    }
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    // The script's first line.
    const json& ready() const { return ready_; }

    // Takes the next line as the answer without matching it to the request, so requests must go
    // one at a time. dump() without an indent puts the JSON on one line, and the added newline
    // ends it.
    json ask(const json& request) {
        const std::string line = request.dump() + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("the " + what_ + " is gone");
        }
        return read_line(std::chrono::seconds(30));
    }

private:
    // Returns one line and leaves what follows it for the next call: with {"a":1}, a newline and
    // {"b" in buffer_, end is 7, eight characters are erased and {"b" stays.
    json read_line(std::chrono::seconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return json::parse(line);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd fd{output_, POLLIN, 0};
            // The time left is worked out anew each round, so a line arriving in small pieces
            // can't stretch the timeout. It must be tested before poll, for which a negative
            // timeout means waiting without end.
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("the " + what_ + " did not answer");
            }
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("the " + what_ + " ended");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    std::string what_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    json ready_;
};

}  // namespace vorblen::test
