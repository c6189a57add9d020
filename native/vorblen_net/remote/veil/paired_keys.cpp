/*
 * Every change is made under the exclusive lock and raises the generation before the lock is
 * released, so a reader holding the shared lock sees a set and a generation that belong together.
 */
#include "vorblen_net/remote/veil/paired_keys.h"

#include <mutex>

namespace vorblen::net {

PairedKeys::PairedKeys(std::span<const Key> keys) : keys_(keys.begin(), keys.end()) {}

void PairedKeys::replace(std::span<const Key> keys) {
    // Built before the lock is taken, and declared before it too, so the old set swapped into it
    // is freed only after the lock is released.
    std::set<Key> next(keys.begin(), keys.end());
    std::unique_lock lock(mutex_);
    keys_.swap(next);
    generation_.fetch_add(1, std::memory_order_release);
}

bool PairedKeys::insert(const Key& key) {
    std::unique_lock lock(mutex_);
    // A duplicate returns before the generation moves, so caches built from the set stay current.
    if (!keys_.insert(key).second) return false;
    generation_.fetch_add(1, std::memory_order_release);
    return true;
}

bool PairedKeys::contains(const Key& key) const {
    std::shared_lock lock(mutex_);
    return keys_.count(key) != 0;
}

size_t PairedKeys::size() const {
    std::shared_lock lock(mutex_);
    return keys_.size();
}

}  // namespace vorblen::net
