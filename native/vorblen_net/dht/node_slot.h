// The one place per process where the shared DHT node lives, with its generation, its number of
// users and its two times. Only bookkeeping under a mutex held for a moment: the caller passes
// the time in, and shutting a node down only asks it to stop (Node::shutdown must not block).
//
// A release or idle check that names another generation than the slot's changes nothing, so a
// call or watcher of a node that has been replaced cannot touch its successor.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vorblen::net {

template <typename Node>
class NodeSlot {
public:
    using Clock = std::chrono::steady_clock;
    struct Lease {
        std::shared_ptr<Node> node;
        uint64_t generation = 0;
    };

    // The node with one more user; nothing when the slot is empty, or when the node has no user
    // and is max_age old or older: then it is shut down and the slot emptied.
    std::optional<Lease> acquire(Clock::time_point now, Clock::duration max_age) {
        std::lock_guard lock(mutex_);
        if (!entry_) return std::nullopt;
        if (entry_->users == 0 && now - entry_->started >= max_age) {
            empty_locked();
            return std::nullopt;
        }
        ++entry_->users;
        return Lease{entry_->node, entry_->generation};
    }

    void release(uint64_t generation, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (!entry_ || entry_->generation != generation) return;
        if (entry_->users > 0) --entry_->users;
        entry_->last_released = now;
    }

    // Registers a fresh node with no users under the next generation, shutting down any other.
    uint64_t install(std::shared_ptr<Node> node, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        empty_locked();
        const uint64_t generation = next_generation_++;
        entry_ = Entry{std::move(node), generation, 0, now, now};
        return generation;
    }

    // The idle watcher's check: true when its watch is over, because the slot holds no node or
    // another one, or because this node had no user for max_idle and has been stopped now.
    bool stop_if_idle(uint64_t generation, Clock::time_point now, Clock::duration max_idle) {
        std::lock_guard lock(mutex_);
        if (!entry_ || entry_->generation != generation) return true;
        if (entry_->users != 0 || now - entry_->last_released < max_idle) return false;
        empty_locked();
        return true;
    }

    void stop() {
        std::lock_guard lock(mutex_);
        empty_locked();
    }

    bool running() const {
        std::lock_guard lock(mutex_);
        return entry_.has_value();
    }

    std::optional<uint64_t> generation() const {
        std::lock_guard lock(mutex_);
        if (!entry_) return std::nullopt;
        return entry_->generation;
    }

private:
    struct Entry {
        std::shared_ptr<Node> node;
        uint64_t generation = 0;
        uint64_t users = 0;
        Clock::time_point started;
        Clock::time_point last_released;  // the start until the first release
    };

    void empty_locked() {
        if (entry_) entry_->node->shutdown();
        entry_.reset();
    }

    mutable std::mutex mutex_;
    std::optional<Entry> entry_;
    uint64_t next_generation_ = 1;
};

}  // namespace vorblen::net
