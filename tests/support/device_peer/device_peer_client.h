// The test's end of a device_peer child process: starts the program in its own process group
// (killed with the test), writes request lines and collects the lines it writes back, each kept
// until a test takes it. Waits have deadlines; a deadline that passes fails the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace vorblen::test {

class DevicePeer {
public:
    // Starts the program and waits for its "ready" line.
    DevicePeer();
    ~DevicePeer();
    DevicePeer(const DevicePeer&) = delete;
    DevicePeer& operator=(const DevicePeer&) = delete;

    // The device's identity public key, hex.
    const std::string& key() const { return key_; }

    // Sends the request under a new tag and returns that tag.
    std::string send(nlohmann::json request);
    // The first line of `tag` that `match` accepts, taken out; nothing after the deadline.
    std::optional<nlohmann::json> wait(const std::string& tag, const std::function<bool(const nlohmann::json&)>& match,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // The first line of any of the tags that `match` accepts, taken out.
    std::optional<nlohmann::json> wait_any(const std::vector<std::string>& tags,
                                           const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // The first line of `tag` that is not a "closed" report.
    std::optional<nlohmann::json> answer(const std::string& tag,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // The first line of `tag` that is not a "closed" report, taken out if one has come in; never
    // waits and never fails, so a test can keep its own event loop turning meanwhile.
    std::optional<nlohmann::json> try_answer(const std::string& tag);
    // The "closed" report of a connection opened under `tag`.
    std::optional<nlohmann::json> closed(const std::string& tag,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // True when no "closed" report of `tag` has come in yet.
    bool still_open(const std::string& tag);

    // Sends and waits for the answer in one go.
    nlohmann::json request(nlohmann::json request, std::chrono::milliseconds deadline = std::chrono::seconds(20));

private:
    void read_lines();

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<nlohmann::json> lines_;
    bool ended_ = false;
    int next_tag_ = 1;
    std::string key_;
};

}  // namespace vorblen::test
