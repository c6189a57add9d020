/*
 * Polls a predicate every 5 ms on the calling thread, against the steady clock so that a change of
 * system time cannot move the deadline.
 */
#include "tests/support/wait_until.h"

#include <thread>

namespace vorblen::test {

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= until) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vorblen::test
