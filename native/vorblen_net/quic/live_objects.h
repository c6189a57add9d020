// Counts of the transport's live objects and running internal tasks, so that a test can check at
// its end that nothing leaked: every endpoint and connection freed, every loop and timer finished.
// Process-wide; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorblen::net::quic {

struct LiveObjects {
    int64_t endpoints = 0;
    int64_t connections = 0;
    int64_t tasks = 0;  // receive loops, connection drivers, pending operations on a strand

    bool none() const { return endpoints == 0 && connections == 0 && tasks == 0; }
};

LiveObjects live_objects_for_testing();
// Blocks until every count is 0 or the limit passes; true when they reached 0.
bool wait_until_no_live_objects_for_testing(std::chrono::milliseconds limit);

// One live object of a kind for as long as the token exists.
class LiveToken {
public:
    enum class Kind { Endpoint, Connection, Task };
    explicit LiveToken(Kind kind);
    ~LiveToken();
    LiveToken(const LiveToken&) = delete;
    LiveToken& operator=(const LiveToken&) = delete;

private:
    Kind kind_;
};

}  // namespace vorblen::net::quic
