/*
 * Runs the peer program behind two pipes and pairs its JSON lines with requests by tag. Callers
 * write requests straight to the child's input, while one reader thread parses its output into a
 * queue and wakes the waiters; mutex_ guards the queue, the end flag and the tag counter. A line
 * stays queued until a call takes it, so answers can be collected in another order than they
 * arrive. The child has to end before the reader is joined, because the reader stops at the end of
 * the output.
 */
#include "tests/support/device_peer/device_peer_client.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/wait_until.h"

extern char** environ;

namespace vorblen::test {

DevicePeer::DevicePeer() {
    signal(SIGPIPE, SIG_IGN);  // a peer that died shows as a failed write, not a killed test
    int in[2], out[2];
    // Close-on-exec keeps the test's own pipe ends out of the child; the copies made by dup2 as 0
    // and 1 lose the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is what lets the destructor
    // signal -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    std::string program = VORBLEN_DEVICE_PEER;
    char* argv[] = {program.data(), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    // While this copy of the write end stayed open, the reader would never see the end of the
    // output.
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    reader_ = std::thread([this] { read_lines(); });
    const auto ready = wait(
        "ready", [](const nlohmann::json&) { return true; }, std::chrono::seconds(30));
    if (!ready) throw std::runtime_error("device peer did not start");
    key_ = ready->at("key").get<std::string>();
}

DevicePeer::~DevicePeer() {
    const std::string quit = "{\"op\":\"quit\"}\n";
    (void)!write(to_child_, quit.data(), quit.size());
    // The peer's input loop also ends when its input closes, so the quit line need not get
    // through.
    close(to_child_);
    int status = 0;
    // The peer quits at once; a hung one is killed with its group.
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(2))) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    reader_.join();
    // Closed only after the join, so the reader never reads a descriptor number that has been
    // reused.
    close(from_child_);
}

void DevicePeer::read_lines() {
    // Holds an unfinished line between reads; one read may also bring several lines.
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(from_child_, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            // Bad JSON becomes a discarded value instead of an exception, which would end the test
            // process from this thread.
            auto line = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
            arrived_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
}

std::string DevicePeer::send(nlohmann::json request) {
    std::string tag;
    {
        std::lock_guard lock(mutex_);
        tag = "t" + std::to_string(next_tag_++);
    }
    // Replaces any tag the caller put in; the first request goes out as "t1".
    request["tag"] = tag;
    const std::string line = request.dump() + "\n";
    if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ADD_FAILURE() << "cannot write to the device peer";
    }
    return tag;
}

std::optional<nlohmann::json> DevicePeer::wait(const std::string& tag,
                                               const std::function<bool(const nlohmann::json&)>& match,
                                               std::chrono::milliseconds deadline) {
    return wait_any({tag}, match, deadline);
}

std::optional<nlohmann::json> DevicePeer::wait_any(const std::vector<std::string>& tags,
                                                   const std::function<bool(const nlohmann::json&)>& match,
                                                   std::chrono::milliseconds deadline) {
    const auto tagged = [&tags](const nlohmann::json& line) {
        return line.is_object() && std::find(tags.begin(), tags.end(), line.value("tag", "")) != tags.end();
    };
    std::unique_lock lock(mutex_);
    // Fixed once, so lines of other tags wake the loop without extending the deadline.
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            // The match runs with mutex_ held, so it must not call back into this object.
            if (tagged(*it) && match(*it)) {
                nlohmann::json line = std::move(*it);
                lines_.erase(it);
                return line;
            }
        }
        // Checked after the scan, so lines queued before the peer ended are still found.
        if (ended_ || arrived_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    ADD_FAILURE() << "no matching line of " << nlohmann::json(tags).dump() << " from the device peer";
    return std::nullopt;
}

std::optional<nlohmann::json> DevicePeer::answer(const std::string& tag, std::chrono::milliseconds deadline) {
    // A dial sent as "t3" gets its conn and later its closed report under "t3"; an error line
    // counts as an answer too.
    return wait(
        tag, [](const nlohmann::json& line) { return !line.contains("closed"); }, deadline);
}

std::optional<nlohmann::json> DevicePeer::try_answer(const std::string& tag) {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->is_object() && it->value("tag", "") == tag && !it->contains("closed")) {
            nlohmann::json line = std::move(*it);
            lines_.erase(it);
            return line;
        }
    }
    return std::nullopt;
}

std::optional<nlohmann::json> DevicePeer::closed(const std::string& tag, std::chrono::milliseconds deadline) {
    return wait(
        tag, [](const nlohmann::json& line) { return line.contains("closed"); }, deadline);
}

// Looks without taking, so closed() can still collect the report afterwards.
bool DevicePeer::still_open(const std::string& tag) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (line.is_object() && line.value("tag", "") == tag && line.contains("closed")) return false;
    }
    return true;
}

nlohmann::json DevicePeer::request(nlohmann::json request, std::chrono::milliseconds deadline) {
    const auto answer_line = answer(send(std::move(request)), deadline);
    return answer_line ? *answer_line : nlohmann::json{{"error", "no answer"}};
}

}  // namespace vorblen::test
