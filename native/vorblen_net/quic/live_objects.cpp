/*
 * Keeps one process-wide set of counters behind one mutex. A token adds one to the counter of its
 * kind when constructed and takes it off again when destroyed. Each destruction also wakes the
 * waiters, which then test again whether all the counters are 0.
 */
#include "vorblen_net/quic/live_objects.h"

#include <condition_variable>
#include <mutex>

namespace vorblen::net::quic {
namespace {

std::mutex& counts_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::condition_variable& counts_changed() {
    static std::condition_variable changed;
    return changed;
}

LiveObjects& counts() {
    static LiveObjects objects;
    return objects;
}

// The caller must hold counts_mutex() for as long as it uses the returned reference, which points
// into the shared counters.
int64_t& count_of(LiveObjects& objects, LiveToken::Kind kind) {
    switch (kind) {
        case LiveToken::Kind::Endpoint:
            return objects.endpoints;
        case LiveToken::Kind::Connection:
            return objects.connections;
        case LiveToken::Kind::Task:
            break;
    }
    return objects.tasks;
}

}  // namespace

LiveToken::LiveToken(Kind kind) : kind_(kind) {
    std::lock_guard lock(counts_mutex());
    ++count_of(counts(), kind_);
}

LiveToken::~LiveToken() {
    std::lock_guard lock(counts_mutex());
    --count_of(counts(), kind_);
    counts_changed().notify_all();
}

LiveObjects live_objects_for_testing() {
    std::lock_guard lock(counts_mutex());
    return counts();
}

bool wait_until_no_live_objects_for_testing(std::chrono::milliseconds limit) {
    std::unique_lock lock(counts_mutex());
    // Returns at once if the counts are already 0. While it sleeps the mutex is released, so
    // tokens can still be destroyed.
    return counts_changed().wait_for(lock, limit, [] { return counts().none(); });
}

}  // namespace vorblen::net::quic
